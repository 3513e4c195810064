import { describe, expect, it } from 'vitest';
import { textIn } from '../i18n';

// Texts the product's own wording fixes (German and English where both are given).
describe('quoted texts', () => {
  it.each([
    ['update_required_restart_hint', 'Schließe Tavolenda vollständig und öffne die App erneut. Bestätige den Update-Hinweis; er kann nach etwa 30 Sekunden erscheinen.', null],
    ['update_notes_fallback', 'Bereit für das Nächste.', 'Ready for what’s next.'],
    ['update_recommended', 'Update empfohlen', 'Update recommended'],
    ['update_later', 'Später', null],
    ['update_now', 'Jetzt aktualisieren', 'Update now'],
    ['update_start_failed', 'Das Update konnte nicht starten. Bitte erneut versuchen.', 'The update could not start. Please try again.'],
    ['update_status_not_published', 'Für Linux ist noch kein Update bereitgestellt. Deine aktuelle Version bleibt erhalten.', null],
    ['maintenance_active_title', 'Tavolenda wird gerade gewartet', 'Tavolenda is under maintenance'],
    ['settings_tour', 'Einführung wiederholen', null],
    ['settings_tab_university', 'Uni-Zugang', 'University access'],
    ['settings_university_auto', 'Automatische Anmeldung verfügbar', null],
    ['settings_university_no_auto', 'Automatische Anmeldung noch nicht verfügbar', null],
    ['settings_university_connected', 'Verbunden', null],
    ['settings_university_not_connected', 'Nicht verbunden', null],
    ['settings_lpis_reachable_no_session', 'Die WU ist erreichbar, aber du musst dich erneut anmelden.', null],
    ['settings_lpis_unreachable', 'Die Verbindung konnte nicht hergestellt werden.', null],
    ['settings_lpis_check_failed', 'Die Prüfung ist fehlgeschlagen. Bitte versuche es erneut.', null],
    ['settings_data_request_subject', 'Datenauskunft zu meinem Tavolenda-Konto', null],
    ['settings_support_subject', 'Hilfe mit Tavolenda', null],
    ['notify_button', 'Benachrichtige mich, wenn meine Universität unterstützt wird', null],
  ])('%s', (key, de, en) => {
    expect(textIn('de', key)).toBe(de);
    if (en) expect(textIn('en', key)).toBe(en);
    else expect(textIn('en', key)?.trim()).toBeTruthy();
  });
});
