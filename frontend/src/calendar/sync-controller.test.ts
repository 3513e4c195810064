// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { calendarMoments, createSyncController, exportCalendarFile, type SyncOutcome } from './sync-controller';
import type { CalendarEntry } from './ics';

const T0 = Date.parse('2026-02-01T09:00:00Z');
let clock = T0;
const entry = (number: string, opensAt: number): CalendarEntry => ({ course: { number, title: 'Kurs', semester: 'SS 2026' }, opensAt });
let entries: CalendarEntry[];
let generation = 1;
let calls: unknown[][];
let answers: Array<(v: unknown) => void>;

function controller(outcomes: SyncOutcome[], signedIn = true) {
  return createSyncController({
    selection: () => ({
      entries,
      alarmMinutes: [15],
      target: signedIn ? { token: 'tok', provider: 'google', accountId: 'acc', calendar: 'cal' } : null,
      uidDomain: 'cal.test',
      lang: 'de',
    }),
    active: () => true,
    generation: () => generation,
    onOutcome: (o) => outcomes.push(o),
    now: () => clock,
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  clock = T0;
  generation = 1;
  entries = [entry('5141', T0 + 60 * 60_000)];
  calls = [];
  answers = [];
  window.tavolenda = {
    App: {
      SyncEnrollmentCalendar: (...args: unknown[]) => {
        calls.push(args);
        return new Promise((resolve) => answers.push(resolve));
      },
    },
  };
});
afterEach(() => {
  delete window.tavolenda;
  vi.useRealTimers();
});

describe('calendar sync controller', () => {
  it('sends 350 ms after the last change, one call at a time, then once more', async () => {
    const outcomes: SyncOutcome[] = [];
    const c = controller(outcomes);
    c.changed();
    vi.advanceTimersByTime(200);
    c.changed();
    vi.advanceTimersByTime(349);
    expect(calls).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(calls).toHaveLength(1);
    expect(calls[0].slice(0, 4)).toEqual(['tok', 'google', 'acc', 'cal']);
    expect(calls[0][5]).toBe(false);
    expect(String(calls[0][4])).toContain('UID:lv-5141-20260201T100000Z@cal.test');
    c.changed();
    vi.advanceTimersByTime(350); // while the first runs: remembered
    expect(calls).toHaveLength(1);
    answers[0]({ complete: true, imported: 1, removed: 0, history: [{ text: 'x', at: '2026-02-01T09:00:00Z' }], confirmed: [] });
    await vi.advanceTimersByTimeAsync(0);
    expect(outcomes[0]).toEqual({ kind: 'synced', confirmed: ['lv-5141-20260201T100000Z@cal.test'], history: [{ text: 'x', at: '2026-02-01T09:00:00Z' }] });
    expect(calls).toHaveLength(2);
    c.dispose();
  });

  it('runs again 10 ms after the next reminder moment', async () => {
    const c = controller([]);
    c.scheduleMoments();
    clock = T0 + 45 * 60_000; // the 15-minute reminder
    vi.advanceTimersByTime(45 * 60_000 + 9);
    expect(calls).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(calls).toHaveLength(1);
    expect(calendarMoments(entries, [15, 1440])).toEqual([T0 + 60 * 60_000, T0 + 60 * 60_000 - 1440 * 60_000, T0 + 45 * 60_000]);
    c.dispose();
  });

  it.each([
    ['an incomplete answer pauses', { complete: false, imported: 2, history: [], confirmed: ['a', 'b'], error: 'calendar_reconnect_required' }, { kind: 'paused', error: 'calendar_reconnect_required', confirmed: ['a', 'b'], history: [], imported: 2 }],
    ['a malformed answer fails', 'nope', { kind: 'failed', error: 'calendar_response_invalid' }],
  ])('%s', async (_l, answer, outcome) => {
    const outcomes: SyncOutcome[] = [];
    const c = controller(outcomes);
    const done = c.syncNow();
    answers[0](answer);
    await done;
    expect(outcomes).toEqual([outcome]);
    c.dispose();
  });

  it('drops the answer of an earlier account; refuses without account or method', async () => {
    const outcomes: SyncOutcome[] = [];
    const c = controller(outcomes);
    const done = c.syncNow();
    generation = 2;
    answers[0]({ complete: true, history: [], confirmed: [] });
    await done;
    expect(outcomes).toEqual([]);
    await controller(outcomes, false).syncNow();
    window.tavolenda = { App: {} };
    await controller(outcomes).syncNow();
    expect(outcomes).toEqual([
      { kind: 'failed', error: 'calendar_sign_in_required' },
      { kind: 'failed', error: 'calendar_native_required' },
    ]);
    c.dispose();
  });
});

describe('calendar export', () => {
  const opts = { now: T0, uidDomain: 'cal.test', lang: 'de' as const, alarmMinutes: [15] };
  it.each([
    ['saved', () => ({ saved: true, cancelled: false }), 'saved'],
    ['cancelled', () => ({ saved: false, cancelled: true }), 'cancelled'],
    ['refused', () => Promise.reject(new Error('invalid enrollment calendar')), 'failed'],
  ])('%s', async (_l, answer, result) => {
    const seen: unknown[][] = [];
    window.tavolenda = { App: { SaveEnrollmentCalendar: async (...args: unknown[]) => (seen.push(args), answer()) } };
    expect(await exportCalendarFile([entry('5141', T0 + 3_600_000)], opts)).toBe(result);
    expect(seen[0][1]).toBe('tavolenda-lvs-20260201T090000Z.ics');
  });

  it('fails without the method or without a selection', async () => {
    window.tavolenda = { App: {} };
    expect(await exportCalendarFile([entry('5141', T0 + 3_600_000)], opts)).toBe('failed');
    window.tavolenda = { App: { SaveEnrollmentCalendar: async () => ({ saved: true }) } };
    expect(await exportCalendarFile([], opts)).toBe('failed');
  });
});
