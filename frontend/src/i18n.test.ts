// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applyTranslations,
  currentLanguage,
  detectLanguage,
  extendDictionaries,
  initLanguage,
  onLanguageChange,
  setLanguage,
  translate,
} from './i18n';

describe('translate', () => {
  beforeEach(() => {
    extendDictionaries(
      { only_german: 'Nur deutsch', greet: 'Hallo {name}, {name}! {missing}' },
      { greet: 'Hello {name}, {name}! {missing}' },
    );
    setLanguage('en');
  });

  it('falls back to German, then to the key', () => {
    expect(translate('ready')).toBe('The app is ready.');
    expect(translate('only_german')).toBe('Nur deutsch');
    expect(translate('no_such_key')).toBe('no_such_key');
  });

  it('replaces every placeholder and leaves unknown ones', () => {
    expect(translate('greet', { name: 'Mia' })).toBe('Hello Mia, Mia! {missing}');
    setLanguage('de');
    expect(translate('greet', { name: 3 })).toBe('Hallo 3, 3! {missing}');
  });
});

describe('language choice', () => {
  it.each([
    ['de', 'en-US', 'de'],
    ['en', 'de-AT', 'en'],
    [null, 'de-AT', 'de'],
    [null, 'DE', 'de'],
    [null, 'fr-FR', 'en'],
    ['fr', 'de-CH', 'de'],
    [null, undefined, 'en'],
  ] as const)('stored %s, browser %s -> %s', (stored, browser, want) => {
    expect(detectLanguage(stored, browser)).toBe(want);
  });

  it('reads, stores and applies the choice (storage key of the build profile)', () => {
    localStorage.clear();
    document.body.innerHTML = `<p data-i18n="ready"></p><input data-i18n-placeholder="close">
      <button data-i18n-title="settings" data-i18n-aria-label="community"></button>`;
    const ok = vi.fn();
    const offFailing = onLanguageChange(() => {
      throw new Error('broken module');
    });
    const offOk = onLanguageChange(ok);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});

    setLanguage('de');
    expect(document.documentElement.lang).toBe('de');
    expect(document.querySelector('p')!.textContent).toBe('Die App ist bereit.');
    expect(document.querySelector('input')!.getAttribute('placeholder')).toBe('Schließen');
    expect(document.querySelector('button')!.getAttribute('title')).toBe('Einstellungen');
    expect(document.querySelector('button')!.getAttribute('aria-label')).toBe('Community');
    expect(ok).toHaveBeenCalledTimes(1); // the failing handler was skipped, not fatal
    expect(error).toHaveBeenCalled();

    setLanguage('en');
    const stored = Object.keys(localStorage).filter((k) => k.endsWith('tavolenda_lang'));
    expect(stored.map((k) => localStorage.getItem(k))).toEqual(['en']);
    expect(initLanguage()).toBe('en');
    expect(currentLanguage()).toBe('en');
    applyTranslations();
    expect(document.querySelector('p')!.textContent).toBe('The app is ready.');
    offFailing();
    offOk();
    error.mockRestore();
  });
});
