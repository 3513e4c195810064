import { describe, expect, it } from 'vitest';
import { LOCKOUT_TEXT_KEYS, LOCKOUT_WAIT_TEXT_KEY } from './account/lockout';
import { PASSWORD_RULE_TEXT_KEY } from './account/password';
import { builtTextKeys, textIn } from './i18n';
import { PANEL_TEXT_KEYS } from './portal/panel';
import { SIGN_IN_TEXTS } from './portal/session';

const placeholders = (text: string) => (text.match(/\{[A-Za-z0-9_]+\}/g) ?? []).sort();

describe('dictionaries', () => {
  it('German and English have the same keys', () => {
    expect([...builtTextKeys('en')].sort()).toEqual([...builtTextKeys('de')].sort());
  });

  it('every text is non-empty and has the same placeholders in both languages', () => {
    for (const key of builtTextKeys('de')) {
      const de = textIn('de', key)!;
      const en = textIn('en', key)!;
      expect(de.trim(), key).not.toBe('');
      expect(en.trim(), key).not.toBe('');
      expect(placeholders(en), key).toEqual(placeholders(de));
    }
  });

  it('holds the texts the account and study modules name', () => {
    const keys = [
      ...Object.values(LOCKOUT_TEXT_KEYS),
      LOCKOUT_WAIT_TEXT_KEY,
      PASSWORD_RULE_TEXT_KEY,
      'study_save_stale',
      'study_save_failed',
      'study_legacy_unreadable',
      'study_changed_again',
      'study_import_failed',
      ...PANEL_TEXT_KEYS,
      ...Object.values(SIGN_IN_TEXTS),
    ];
    for (const key of keys) expect(builtTextKeys('de'), key).toContain(key);
    expect(textIn('de', 'login_lockout_burst')).toBe('Verdächtige Aktivität. Login für 5 Minuten gesperrt.');
    expect(textIn('en', 'portal_check_failed')).toBe('The university page could not be checked. Please try again.');
    expect(textIn('de', 'login_lockout_wait')).toBe('Zu viele Versuche. Bitte warte {seconds} Sekunden.');
  });
});

describe('account texts', () => {
  it('every text key the account screens name exists in both languages, quoted texts verbatim', async () => {
    const { ACCOUNT_TEXTS_DE, ACCOUNT_TEXTS_EN } = await import('./account/texts');
    expect(Object.keys(ACCOUNT_TEXTS_EN).sort()).toEqual(Object.keys(ACCOUNT_TEXTS_DE).sort());
    const named = [
      'err_legal_timeout', 'terms_unavailable', 'session_expired', 'error_generic', 'auth_rate_limited', 'auth_offline',
      'login_invalid_credentials', 'login_unverified', 'signup_email_in_use', 'password_rule', 'auth_send_unknown',
      'auth_verify_unknown', 'code_invalid', 'code_send_failed', 'recovery_verify_unknown', 'recovery_update_unknown',
      'recovery_update_failed', 'account_action_busy', 'account_deletion_pending', 'deletion_failed', 'deletion_done',
      'deletion_email_mismatch', 'deletion_wrong_password', 'login_profile_missing', 'code_resend_wait',
    ];
    for (const key of named) {
      expect(builtTextKeys('de'), key).toContain(key);
      expect(builtTextKeys('en'), key).toContain(key);
    }
    expect(textIn('de', 'auth_send_unknown')).toBe(
      'Die Antwort fehlt. Eine E-Mail kann bereits unterwegs sein. Prüfe dein Postfach und gib einen erhaltenen Code ein. Warte vor einem erneuten Versand eine Minute.',
    );
    expect(textIn('en', 'account_action_busy')).toBe('An account action is already running. Please wait.');
  });
});
