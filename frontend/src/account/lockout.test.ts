import { describe, expect, it } from 'vitest';
import { lockoutSecondsLeft, parseAttemptList, recordFailedSignIn } from './lockout';

const T = 1_800_000_000_000;
const S = 1000;
const MIN = 60 * S;

// Replays failures one after another from an empty list; returns the last result.
function replay(times: number[]) {
  let attempts: number[] = [];
  let last = recordFailedSignIn([], times[0]);
  for (const t of times) {
    last = recordFailedSignIn(attempts, t);
    attempts = last.attempts;
  }
  return last;
}

describe('recordFailedSignIn', () => {
  it.each([
    ['one failure', [T], null, null, 1],
    ['four quick failures', [T, T + S, T + 2 * S, T + 3 * S], null, null, 4],
    ['five within 5 seconds', [T, T + S, T + 2 * S, T + 3 * S, T + 5 * S], 'burst', T + 5 * S + 5 * MIN, 0],
    ['five over 5.1 seconds', [T, T + S, T + 2 * S, T + 3 * S, T + 5100], null, null, 5],
    ['ten slow ones', Array.from({ length: 10 }, (_, i) => T + i * MIN), 'count', T + 9 * MIN + MIN, 0],
    ['ten over more than 15 minutes', Array.from({ length: 10 }, (_, i) => T + i * 2 * MIN), null, null, 8],
  ] as const)('%s', (_name, times, reason, lockoutUntil, kept) => {
    const r = replay([...times]);
    expect(r.reason).toBe(reason);
    expect(r.lockoutUntil).toBe(lockoutUntil);
    expect(r.attempts).toHaveLength(kept);
  });

  it('drops old, future and non-numeric entries before counting', () => {
    const r = recordFailedSignIn([T - 16 * MIN, T + 10 * MIN, 'x', null, NaN, T - 14 * MIN], T);
    expect(r).toEqual({ attempts: [T - 14 * MIN, T], lockoutUntil: null, reason: null });
  });

  it('does not change the list it was given', () => {
    const given = [T - S];
    recordFailedSignIn(given, T);
    expect(given).toEqual([T - S]);
  });

  it('a burst wins over the count rule', () => {
    const earlier = Array.from({ length: 5 }, (_, i) => T - 10 * MIN + i * MIN);
    const quick = [T - 4 * S, T - 3 * S, T - 2 * S, T - S];
    expect(recordFailedSignIn([...earlier, ...quick], T).reason).toBe('burst');
  });
});

describe('stored lockout state', () => {
  it.each([
    [null, []],
    ['', []],
    ['not json', []],
    ['{"a":1}', []],
    ['[1, "2", null, 3]', [1, 3]],
  ])('parseAttemptList(%j)', (text, want) => {
    expect(parseAttemptList(text)).toEqual(want);
  });

  it.each([
    [null, 0],
    [T, 0],
    [T - S, 0],
    [T + 1, 1],
    [T + 1000, 1],
    [T + 1001, 2],
    [T + 5 * MIN, 300],
  ])('lockoutSecondsLeft(%s)', (until, want) => {
    expect(lockoutSecondsLeft(until, T)).toBe(want);
  });
});
