// Texts in German and English, the current language and the text attributes of static elements.
import { ACCOUNT_TEXTS_DE, ACCOUNT_TEXTS_EN } from './account/texts';
import { CAMPUS_TEXTS_DE, CAMPUS_TEXTS_EN } from './campus/texts';
import { GUIDANCE_TEXTS_DE, GUIDANCE_TEXTS_EN } from './guidance/texts';
import { CALENDAR_TEXTS_DE, CALENDAR_TEXTS_EN } from './calendar/texts';
import { PLANNER_TEXTS_DE, PLANNER_TEXTS_EN } from './planner/texts';
import { CATALOG_TEXTS_DE, CATALOG_TEXTS_EN } from './catalog/texts';
import { storageKey } from './config';
import { MAINTENANCE_TEXTS_DE, MAINTENANCE_TEXTS_EN } from './maintenance/texts';
import { NOTIFY_TEXTS_DE, NOTIFY_TEXTS_EN } from './notify/texts';
import { SETTINGS_ROWS_TEXTS_DE, SETTINGS_ROWS_TEXTS_EN } from './settings-rows/texts';
import { TOUR_TEXTS_DE, TOUR_TEXTS_EN } from './tour/texts';
import { UPDATE_TEXTS_DE, UPDATE_TEXTS_EN } from './update/texts';

export type Language = 'de' | 'en';
export type TextParams = Record<string, string | number>;
type Dictionary = Record<string, string>;

const de: Dictionary = {
  ...ACCOUNT_TEXTS_DE,
  ...UPDATE_TEXTS_DE,
  ...TOUR_TEXTS_DE,
  ...MAINTENANCE_TEXTS_DE,
  ...SETTINGS_ROWS_TEXTS_DE,
  ...NOTIFY_TEXTS_DE,
  ...CAMPUS_TEXTS_DE,
  ...GUIDANCE_TEXTS_DE,
  ...CALENDAR_TEXTS_DE,
  ...PLANNER_TEXTS_DE,
  ...CATALOG_TEXTS_DE,
  brand_tagline: 'Dein Semester, entspannt geplant.',
  init_loading: 'Tavolenda startet …',
  welcome_eyebrow: 'Schön, dass du da bist',
  welcome_title: 'Willkommen bei Tavolenda',
  welcome_subtitle: 'Vom Wunschkurs bis zur Note: Tavolenda nimmt dir den Stress rund um die Kursanmeldung ab.',
  feature_enroll_title: 'Pünktlich angemeldet',
  feature_enroll_text: 'Tavolenda meldet dich genau zum Anmeldestart an – mit Ausweichkurs und Warteliste als Plan B.',
  feature_plan_title: 'Semester planen',
  feature_plan_text: 'Sammle Kurse aus dem Vorlesungsverzeichnis in deiner Wunschliste und plane in Ruhe.',
  feature_grades_title: 'Noten im Blick',
  feature_grades_text: 'ECTS-Fortschritt, Noten und Prüfungstermine an einem Ort.',
  language_label: 'Sprache',
  language_de: 'Deutsch',
  language_en: 'English',
  staging_badge: 'Testumgebung',
  close: 'Schließen',
  settings: 'Einstellungen',
  community: 'Community',
  activity_title: 'Aktivitäten',
  activity_clear: 'Leeren',
  activity_empty: 'Hier erscheint, was Tavolenda für dich erledigt.',
  mascot_label: 'Tavolenda-Maskottchen',
  log_type_info: 'Hinweis',
  log_type_success: 'Erledigt',
  log_type_warning: 'Achtung',
  log_type_error: 'Nicht geklappt',
  log_generic_connection: 'Das hat gerade nicht funktioniert. Prüfe deine Verbindung und versuche es erneut.',
  ready: 'Die App ist bereit.',
  err_legal_timeout: 'Die Anfrage dauert zu lange. Bitte prüfe deine Verbindung und versuche es erneut.',
  login_lockout_burst: 'Verdächtige Aktivität. Login für 5 Minuten gesperrt.',
  login_lockout_count: 'Zu viele fehlgeschlagene Versuche (10x). Login für 60 Sekunden gesperrt.',
  login_lockout_wait: 'Zu viele Versuche. Bitte warte {seconds} Sekunden.',
  password_rule: 'Passwort muss mind. 8 Zeichen, Groß-/Kleinbuchstaben, eine Zahl und ein Sonderzeichen enthalten.',
  study_save_stale:
    'Dieser Bereich wurde inzwischen geändert. Deine Eingaben sind noch hier; kopiere sie bei Bedarf vor dem erneuten Öffnen.',
  study_save_failed: 'Speichern fehlgeschlagen. Deine Eingaben sind noch hier. Bitte versuche es erneut.',
  study_legacy_unreadable: 'Ältere Daten konnten nicht sicher gelesen werden.',
  study_changed_again: 'Der Stand wurde inzwischen geändert. Bitte öffne den Vergleich erneut.',
  study_import_failed: 'Speichern fehlgeschlagen. Deine bisherigen Daten bleiben erhalten.',
  portal_heading: 'Uni-Verbindung',
  portal_sign_in_wu: 'Bei WU Wien anmelden',
  portal_connecting: 'Verbinde...',
  portal_navigating: 'Navigiere...',
  portal_check_button: 'Verbindung prüfen',
  portal_other_university: 'Andere Universität?',
  portal_auto_enrollment: 'Automatische Anmeldung',
  portal_only_wu: 'Nur für WU Wien verfügbar',
  portal_only_wu_text:
    'Die automatische Anmeldung ist derzeit nur für Studierende der WU Wien verfügbar. Alle anderen Funktionen funktionieren weiterhin einwandfrei.',
  portal_back_to_wu: 'Zur WU-Anmeldung',
  portal_open_official: 'Offizielles Portal von {name} öffnen ↗',
  portal_university_label: 'Deine Universität',
  portal_university_choose: 'Universität wählen',
  portal_unreachable: 'Verbindung fehlgeschlagen: Uni-Website antwortet nicht. Ist der Link korrekt?',
  portal_check_failed: 'Die Uni-Seite konnte nicht geprüft werden. Bitte erneut versuchen.',
  portal_badge_checking: 'Prüfe...',
  portal_badge_connected: 'Verbunden',
  portal_badge_not_connected: 'Uni: Nicht verbunden',
  portal_badge_unreachable: 'Nicht erreichbar',
  portal_banner_title: 'Uni-Verbindung prüfen',
  portal_banner_text:
    'Deine Uni-Anmeldung konnte nicht bestätigt werden. Öffne das Uni-Portal und kehre anschließend zur App zurück.',
  portal_banner_button: 'Uni-Portal öffnen',
};

const en: Dictionary = {
  ...ACCOUNT_TEXTS_EN,
  ...UPDATE_TEXTS_EN,
  ...TOUR_TEXTS_EN,
  ...MAINTENANCE_TEXTS_EN,
  ...SETTINGS_ROWS_TEXTS_EN,
  ...NOTIFY_TEXTS_EN,
  ...CAMPUS_TEXTS_EN,
  ...GUIDANCE_TEXTS_EN,
  ...CALENDAR_TEXTS_EN,
  ...PLANNER_TEXTS_EN,
  ...CATALOG_TEXTS_EN,
  brand_tagline: 'Your semester, planned with ease.',
  init_loading: 'Starting Tavolenda …',
  welcome_eyebrow: 'Great to have you here',
  welcome_title: 'Welcome to Tavolenda',
  welcome_subtitle: 'From wish-list course to final grade: Tavolenda takes the stress out of course registration.',
  feature_enroll_title: 'Registered right on time',
  feature_enroll_text: 'Tavolenda registers you the moment registration opens – with a backup course and the waiting list as plan B.',
  feature_plan_title: 'Plan your semester',
  feature_plan_text: 'Collect courses from the catalog in your wish list and plan at your own pace.',
  feature_grades_title: 'Grades at a glance',
  feature_grades_text: 'ECTS progress, grades and exam dates in one place.',
  language_label: 'Language',
  language_de: 'Deutsch',
  language_en: 'English',
  staging_badge: 'Test environment',
  close: 'Close',
  settings: 'Settings',
  community: 'Community',
  activity_title: 'Activity',
  activity_clear: 'Clear',
  activity_empty: 'This is where you will see what Tavolenda does for you.',
  mascot_label: 'Tavolenda mascot',
  log_type_info: 'Update',
  log_type_success: 'Done',
  log_type_warning: 'Attention',
  log_type_error: 'Needs action',
  log_generic_connection: 'That did not work right now. Check your connection and try again.',
  ready: 'The app is ready.',
  err_legal_timeout: 'The request is taking too long. Check your connection and try again.',
  login_lockout_burst: 'Suspicious activity. Sign-in is locked for 5 minutes.',
  login_lockout_count: 'Too many failed attempts (10x). Sign-in is locked for 60 seconds.',
  login_lockout_wait: 'Too many attempts. Please wait {seconds} seconds.',
  password_rule:
    'The password needs at least 8 characters, upper- and lower-case letters, a digit and a special character.',
  study_save_stale:
    'This section changed in the meantime. Your inputs are still here; copy them if needed before reopening it.',
  study_save_failed: 'Could not save. Your inputs are still here. Please try again.',
  study_legacy_unreadable: 'Cannot safely read older data.',
  study_changed_again: 'The data changed again. Please reopen the comparison.',
  study_import_failed: 'Could not save. Your existing data remains preserved.',
  portal_heading: 'University connection',
  portal_sign_in_wu: 'Sign in to WU Wien',
  portal_connecting: 'Connecting...',
  portal_navigating: 'Navigating...',
  portal_check_button: 'Check connection',
  portal_other_university: 'Another university?',
  portal_auto_enrollment: 'Automatic enrollment',
  portal_only_wu: 'Only available for WU Wien',
  portal_only_wu_text:
    'Automatic enrollment is currently only available to WU Wien students. All other features continue to work as usual.',
  portal_back_to_wu: 'Back to WU sign-in',
  portal_open_official: 'Open {name} official portal ↗',
  portal_university_label: 'Your university',
  portal_university_choose: 'Choose a university',
  portal_unreachable: 'Connection failed: University website is not responding. Is the link correct?',
  portal_check_failed: 'The university page could not be checked. Please try again.',
  portal_badge_checking: 'Checking...',
  portal_badge_connected: 'Connected',
  portal_badge_not_connected: 'Uni: Not connected',
  portal_badge_unreachable: 'Not reachable',
  portal_banner_title: 'Check university connection',
  portal_banner_text: 'Your university sign-in could not be confirmed. Open the university portal, then return to the app.',
  portal_banner_button: 'Open university portal',
};

const dictionaries: Record<Language, Dictionary> = { de, en };
let language: Language = 'de';
const handlers = new Set<() => void>();

export const LANGUAGE_KEY = 'tavolenda_lang';

// Adds texts of a feature module to both dictionaries.
export function extendDictionaries(extraDe: Dictionary, extraEn: Dictionary): void {
  Object.assign(de, extraDe);
  Object.assign(en, extraEn);
}

// The keys of one dictionary as built (before any module extended it).
const BUILT_KEYS: Readonly<Record<Language, readonly string[]>> = { de: Object.keys(de), en: Object.keys(en) };
export function builtTextKeys(lang: Language): readonly string[] {
  return BUILT_KEYS[lang];
}

// The text of `key` in one language, or undefined.
export function textIn(lang: Language, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(dictionaries[lang], key) ? dictionaries[lang][key] : undefined;
}

export function currentLanguage(): Language {
  return language;
}

// The text of `key` in the current language, else German, else the key; every {name} is replaced
// by the parameter of that name.
export function translate(key: string, params?: TextParams): string {
  const text = dictionaries[language][key] ?? dictionaries.de[key] ?? key;
  if (!params) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

// The stored choice when it is "de" or "en"; otherwise German for a German browser, else English.
export function detectLanguage(stored: string | null | undefined, browserLanguage: string | null | undefined): Language {
  if (stored === 'de' || stored === 'en') return stored;
  const primary = (browserLanguage ?? '').split('-')[0].toLowerCase();
  return primary === 'de' ? 'de' : 'en';
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function initLanguage(): Language {
  let stored: string | null = null;
  try {
    stored = safeStorage()?.getItem(storageKey(LANGUAGE_KEY)) ?? null;
  } catch {
    stored = null;
  }
  language = detectLanguage(stored, typeof navigator !== 'undefined' ? navigator.language : undefined);
  document.documentElement.lang = language;
  return language;
}

const ATTRIBUTES: Array<[string, (el: Element, text: string) => void]> = [
  ['data-i18n', (el, text) => { el.textContent = text; }],
  ['data-i18n-placeholder', (el, text) => { el.setAttribute('placeholder', text); }],
  ['data-i18n-title', (el, text) => { el.setAttribute('title', text); }],
  ['data-i18n-aria-label', (el, text) => { el.setAttribute('aria-label', text); }],
];

// Fills every element below `root` that names its text with a text attribute.
export function applyTranslations(root: ParentNode = document): void {
  for (const [attr, apply] of ATTRIBUTES) {
    root.querySelectorAll(`[${attr}]`).forEach((el) => {
      const key = el.getAttribute(attr);
      if (key) apply(el, translate(key));
    });
  }
}

// Registers a handler called after every language change; returns its unregister function.
export function onLanguageChange(handler: () => void): () => void {
  handlers.add(handler);
  return () => handlers.delete(handler);
}

// Switches the language, stores the choice, re-applies all texts and tells every handler.
export function setLanguage(next: Language): void {
  if (next !== 'de' && next !== 'en') return;
  language = next;
  try {
    safeStorage()?.setItem(storageKey(LANGUAGE_KEY), next);
  } catch {
    // storage unavailable: the choice lasts for this page only
  }
  document.documentElement.lang = next;
  applyTranslations(document);
  for (const handler of Array.from(handlers)) {
    try {
      handler();
    } catch (err) {
      console.error('language change handler failed', err);
    }
  }
}
