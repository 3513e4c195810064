// Start-up of the page: environment check, title, modules, texts, first screen.
import { initActivityLog, logActivity } from './activity-log';
import { callNativeIfAvailable, openExternal, hasNativeShell } from './bridge';
import { frontendProfile, isStaging, pageTitle } from './config';
import { ensureNativeEnvironment } from './environment';
import { applyTranslations, initLanguage, setLanguage, translate, onLanguageChange, currentLanguage, type Language } from './i18n';
import { setMascotState } from './mascot';
import { initAccount } from './account';
import { initSettings } from './account/settings';
import { initModal } from './modal';
import { initUniversityAccess } from './portal';
import { initPlanner } from './planner';
import { isScreenVisible, showInitMessage, showScreen } from './screens';
import { initUpdates } from './update';
import { initMaintenance } from './maintenance';
import { attachStartDatePicker } from './date-picker';
import { initNotifyCard } from './notify';

export const INIT_TIMEOUT_MS = 15_000;
export const CONFIG_MISMATCH_TEXT =
  'Die App-Konfiguration stimmt nicht mit dem Backend überein. Bitte installiere die passende Version.';
export const START_FAILED_TEXT = 'Die App konnte nicht vollständig gestartet werden. Bitte starte sie erneut.';

function showLoginError(text: string): void {
  const error = document.getElementById('login-error');
  if (error) {
    error.textContent = text;
    error.hidden = false;
  }
}

// Links to web addresses open in the system browser, not inside the application window.
function routeExternalLinks(): void {
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || !hasNativeShell()) return;
    const target = event.target instanceof Element ? event.target.closest('a[href]') : null;
    const href = target?.getAttribute('href') ?? '';
    if (!/^https?:\/\//i.test(href)) return;
    event.preventDefault();
    openExternal(href);
  });
}

function wireLanguageSwitch(): void {
  const sync = () =>
    document.querySelectorAll<HTMLButtonElement>('[data-lang]').forEach((b) => {
      b.setAttribute('aria-pressed', String(b.dataset.lang === currentLanguage()));
    });
  document.querySelectorAll<HTMLButtonElement>('[data-lang]').forEach((button) =>
    button.addEventListener('click', () => setLanguage(button.dataset.lang as Language)),
  );
  onLanguageChange(sync);
  sync();
}

function markStaging(): void {
  if (!isStaging()) return;
  document.title = pageTitle(document.title);
  document.body.classList.add('is-staging');
  document.querySelectorAll<HTMLElement>('.staging-badge').forEach((b) => (b.hidden = false));
}

export async function startApp(): Promise<void> {
  initLanguage();
  applyTranslations();
  const initTimer = setTimeout(() => {
    if (!isScreenVisible('init-screen')) return;
    void showScreen('login-screen');
    showLoginError(translate('err_legal_timeout'));
  }, INIT_TIMEOUT_MS);

  try {
    await ensureNativeEnvironment();
  } catch (err) {
    clearTimeout(initTimer);
    console.error('environment check failed', err);
    showInitMessage(CONFIG_MISMATCH_TEXT);
    return;
  }

  markStaging();
  callNativeIfAvailable('SetUserAgent', navigator.userAgent).catch((err) =>
    console.warn('SetUserAgent failed', err),
  );
  setMascotState('sleep');

  try {
    initActivityLog();
    initModal();
    initUpdates();
    initMaintenance();
    initUniversityAccess();
    initNotifyCard();
    initAccount();
    initSettings();
    initPlanner();
    wireLanguageSwitch();
    routeExternalLinks();
    applyTranslations();
  } catch (err) {
    clearTimeout(initTimer);
    console.error('start-up failed', err);
    await showScreen('login-screen');
    showLoginError(START_FAILED_TEXT);
    return;
  }

  // After the page's load event: the date picker on the start date, when the field is there.
  const attachPicker = () => {
    try {
      attachStartDatePicker();
    } catch (err) {
      console.error('date picker failed', err);
    }
  };
  if (document.readyState === 'complete') attachPicker();
  else window.addEventListener('load', attachPicker, { once: true });

  logActivity({ code: 'ready' }, 'success');
  document.body.dataset.profile = frontendProfile().name;
  // The account's first state change leaves the init screen; the timer above covers an account
  // state that never becomes known.
}
