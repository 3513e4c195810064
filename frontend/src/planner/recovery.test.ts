import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createRecovery, RECOVERY_MAX_RETRIES, RECOVERY_RETRY_MS, type RecoveryDeps } from './recovery';

type Answer = { value: unknown } | { error: string };

function setup(answers: () => Answer, token: string | null = 'tok') {
  const calls: string[] = [];
  let updates = 0;
  let inFlight = 0;
  let maxInFlight = 0;
  const deps: RecoveryDeps = {
    recover: (t) => {
      calls.push(t);
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      const a = answers();
      return new Promise((resolve, reject) =>
        setTimeout(() => {
          inFlight -= 1;
          if ('error' in a) reject(new Error(a.error));
          else resolve(a.value);
        }, 10),
      );
    },
    token: async () => token,
    plansUpdated: () => void (updates += 1),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  };
  return { deps, calls, updates: () => updates, maxInFlight: () => maxInFlight };
}

describe('plan recovery', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('retries every minute while plans are pending, then stops after a clean answer', async () => {
    let pending = 2;
    const s = setup(() => ({ value: { resolved: 0, Pending: pending-- } }));
    const r = createRecovery(s.deps);
    r.request();
    await vi.advanceTimersByTimeAsync(20);
    expect(s.calls).toEqual(['tok']);
    expect(s.updates()).toBe(1);
    await vi.advanceTimersByTimeAsync(RECOVERY_RETRY_MS);
    expect(s.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(RECOVERY_RETRY_MS + 20);
    expect(s.calls).toHaveLength(3);
    expect(r.retries()).toBe(0);
    await vi.advanceTimersByTimeAsync(RECOVERY_RETRY_MS * 3);
    expect(s.calls).toHaveLength(3);
  });

  it('gives up after 30 failed calls in a row and never overlaps', async () => {
    const s = setup(() => ({ error: 'down' }));
    const r = createRecovery(s.deps);
    r.request();
    r.request();
    await vi.advanceTimersByTimeAsync(RECOVERY_RETRY_MS * (RECOVERY_MAX_RETRIES + 5));
    // the first call, the one asked for during it, then 29 more retries up to the limit
    expect(s.calls.length).toBe(1 + 1 + RECOVERY_MAX_RETRIES - 1);
    expect(s.maxInFlight()).toBe(1);
    expect(s.updates()).toBe(0);
  });

  it('stops retrying on sign-out and does nothing without a session', async () => {
    const s = setup(() => ({ value: { pending: 1 } }));
    const r = createRecovery(s.deps);
    r.request();
    await vi.advanceTimersByTimeAsync(20);
    r.stop();
    await vi.advanceTimersByTimeAsync(RECOVERY_RETRY_MS * 3);
    expect(s.calls).toHaveLength(1);
    const none = setup(() => ({ value: { pending: 0 } }), null);
    createRecovery(none.deps).request();
    await vi.advanceTimersByTimeAsync(100);
    expect(none.calls).toEqual([]);
  });
});
