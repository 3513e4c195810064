// @vitest-environment jsdom
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { initActivityLog, logActivity, looksTechnical, renderMessage } from './activity-log';
import { setLanguage } from './i18n';
import { loadIndexBody } from './test-dom';

describe('looksTechnical', () => {
  it.each([
    ['', true],
    ['   ', true],
    ['TypeError: Failed to fetch', true],
    ['fetch failed', true],
    ['NetworkError when attempting to fetch resource.', true],
    ['Network request failed', true],
    ['Load failed', true],
    ['request timeout', true],
    ['the portal timed out', true],
    ['AbortError: signal is aborted', true],
    ['PGRST116', true],
    ['SQLSTATE 42P01', true],
    ['HTTP 503', true],
    ['HTTP   404 returned', true],
    ['Unexpected token < in JSON at position 0', true],
    ['JSON.parse: bad', false],
    ['JSON parse error', true],
    ['JSON Parsing failed', true],
    ["Cannot read properties of undefined (reading 'x')", true],
    ['connect ECONNREFUSED 127.0.0.1', true],
    ['getaddrinfo ENOTFOUND lpis', true],
    ['Connection refused', true],
    ['Die Anmeldung war erfolgreich.', false],
    ['HTTP/2 is fine', false],
  ])('%j -> %s', (text, want) => {
    expect(looksTechnical(text)).toBe(want);
  });
});

describe('logActivity', () => {
  beforeAll(() => {
    loadIndexBody();
    const listeners = new Map<string, (p: unknown) => void>();
    window.tavolenda = {
      runtime: {
        EventsOn: (name, cb) => {
          listeners.set(name, cb);
          return () => listeners.delete(name);
        },
        EventsEmit: () => null,
        BrowserOpenURL: () => null,
      },
    };
    (window as unknown as { emitNative: (n: string, p: unknown) => void }).emitNative = (n, p) => listeners.get(n)?.(p);
    initActivityLog();
  });
  beforeEach(() => {
    document.getElementById('status-log')!.replaceChildren();
    setLanguage('de');
  });

  const lines = () =>
    Array.from(document.querySelectorAll('#status-log .log-line')).map((li) => ({
      cls: li.className.replace(' is-entering', ''),
      label: li.querySelector('.log-label')!.textContent,
      text: li.querySelector('.log-text')!.textContent,
    }));

  it('labels each type in both languages and re-renders on a language change', () => {
    logActivity({ code: 'ready' }, 'success');
    logActivity('Kurs gefunden', 'info');
    logActivity('Achtung!', 'warning');
    logActivity('Nope', 'error');
    expect(lines().map((l) => l.label)).toEqual(['Erledigt', 'Hinweis', 'Achtung', 'Nicht geklappt']);
    expect(lines()[0].text).toBe('Die App ist bereit.');
    setLanguage('en');
    expect(lines().map((l) => l.label)).toEqual(['Done', 'Update', 'Attention', 'Needs action']);
    expect(lines()[0].text).toBe('The app is ready.');
    expect(lines()[1].text).toBe('Kurs gefunden');
    expect(lines().map((l) => l.cls)).toEqual(['log-line log-success', 'log-line log-info', 'log-line log-warning', 'log-line log-error']);
  });

  it('replaces technical texts and never renders markup', () => {
    logActivity('Server answered HTTP 503', 'error');
    logActivity('<img src=x onerror=alert(1)>', 'info');
    expect(lines()[0].text).toBe('Das hat gerade nicht funktioniert. Prüfe deine Verbindung und versuche es erneut.');
    expect(lines()[1].text).toBe('<img src=x onerror=alert(1)>');
    expect(document.querySelector('#status-log img')).toBeNull();
    expect(renderMessage('')).toBe('Das hat gerade nicht funktioniert. Prüfe deine Verbindung und versuche es erneut.');
  });

  it('is fed by the native "log" event', () => {
    const emit = (window as unknown as { emitNative: (n: string, p: unknown) => void }).emitNative;
    emit('log', { type: 'success', message: 'Platz gesichert' });
    emit('log', { type: 'bogus', message: 'Unbekannter Typ' });
    emit('log', 'not a record');
    expect(lines()).toEqual([
      { cls: 'log-line log-success', label: 'Erledigt', text: 'Platz gesichert' },
      { cls: 'log-line log-info', label: 'Hinweis', text: 'Unbekannter Typ' },
    ]);
  });
});
