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
