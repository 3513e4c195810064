import { describe, expect, it, vi } from 'vitest';
import { matchingRows, nextTabIndex, updateStatusBusy, updateStatusKey } from './settings-nav';
import { builtTextKeys } from '../i18n';
import { createConsentKeeper, readConsent, storeConsent, type ConsentResult } from './consent';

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

describe('consent keeper', () => {
  const record = (diagnostics: boolean) => ({ ok: true as const, record: { analytics: diagnostics, diagnostics, replay: false, decided: true, revision: 1 } });

  function setup(answers: Array<ReturnType<typeof record> | { ok: false }>) {
    const timers: Array<{ fn: () => void; ms: number }> = [];
    const sync = vi.fn(async () => true);
    const keeper = createConsentKeeper({
      fetch: vi.fn(async (): Promise<ConsentResult> => answers.shift() ?? { ok: false }),
      token: async () => 'access-token',
      sync,
      schedule: (fn, ms) => {
        const t = { fn, ms };
        timers.push(t);
        return () => timers.splice(timers.indexOf(t), 1);
      },
    });
    const flush = () => new Promise((r) => setTimeout(r, 0));
    return { keeper, timers, sync, flush };
  }

  it('passes the token while diagnostics are allowed and re-reads every 240 seconds', async () => {
    const { keeper, timers, sync, flush } = setup([record(true), record(false)]);
    keeper.start();
    await flush();
    expect(sync).toHaveBeenLastCalledWith('access-token');
    expect(timers.map((t) => t.ms)).toEqual([240_000]);
    timers.shift()!.fn();
    await flush();
    expect(sync).toHaveBeenLastCalledWith('');
  });

  it('failures retry after 2 seconds, doubling up to 30', async () => {
    const { keeper, timers, flush } = setup([]);
    keeper.start();
    const seen: number[] = [];
    for (let i = 0; i < 6; i++) {
      await flush();
      const t = timers.shift()!;
      seen.push(t.ms);
      t.fn();
    }
    expect(seen).toEqual([2_000, 4_000, 8_000, 16_000, 30_000, 30_000]);
  });

  it('stop switches diagnostics off and drops a read still under way', async () => {
    const { keeper, timers, sync, flush } = setup([record(true)]);
    keeper.start();
    keeper.stop();
    await flush();
    expect(sync).toHaveBeenCalledTimes(1);
    expect(sync).toHaveBeenCalledWith('');
    expect(timers).toEqual([]);
  });
});

describe('update status words', () => {
  it.each([
    ['checking', 'update_status_checking', true],
    ['not-published', 'update_status_not_published', false],
    ['download-error', 'update_status_download_error', false],
    ['installing', 'update_status_installing', true],
    ['idle', null, false],
    ['surprise', 'update_status_check_error', false],
    [42, 'update_status_check_error', false],
  ])('%s', (word, key, busy) => {
    expect(updateStatusKey(word)).toBe(key);
    expect(updateStatusBusy(word)).toBe(busy);
    if (key) expect(builtTextKeys('en')).toContain(key);
  });
});
