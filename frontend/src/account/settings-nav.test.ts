import { describe, expect, it } from 'vitest';
import { matchingRows, nextTabIndex } from './settings-nav';
import { readConsent, storeConsent } from './consent';

describe('tab keys', () => {
  it.each([
    [0, 'ArrowRight', 1],
    [3, 'ArrowRight', 0],
    [0, 'ArrowLeft', 3],
    [2, 'ArrowUp', 1],
    [2, 'Home', 0],
    [1, 'End', 3],
    [1, 'a', null],
  ])('tab %d, %s → %s', (index, key, expected) => {
    expect(nextTabIndex(index, key, 4)).toBe(expected);
  });
});

describe('settings search', () => {
  const rows = [
    { panel: 'Allgemein', text: 'Sprache Deutsch English' },
    { panel: 'Konto', text: 'Dieses Gerät Abmelden' },
    { panel: 'Datenschutz', text: 'Nutzungsanalyse und Fehlerdiagnose' },
  ];
  it.each([
    ['', [0, 1, 2]],
    ['konto', [1]],
    ['SPRACHE', [0]],
    ['konto abmelden', [1]],
    ['xyz', []],
  ])('"%s"', (q, expected) => {
    expect(matchingRows(rows, q)).toEqual(expected);
  });
});

describe('consent answers', () => {
  const good = { analytics: true, diagnostics: true, replay: false, decided: true, revision: 3, notice_version: 'x' };
  it.each([
    ['a record', good, true],
    ['a one-row list', [good], true],
    ['a missing flag', { ...good, replay: undefined }, false],
    ['a negative revision', { ...good, revision: -1 }, false],
    ['text', 'true', false],
  ])('%s', (_l, value, ok) => {
    expect(readConsent(value) !== null).toBe(ok);
  });

  it('a malformed write answer is a failure', async () => {
    const rpc = async () => ({ data: { ok: 1 }, error: null });
    expect(await storeConsent(rpc, true, 3)).toEqual({ ok: false });
  });
});
