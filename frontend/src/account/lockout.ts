// Password sign-in lockout after failed attempts. Times are milliseconds since the epoch.

export const ATTEMPT_WINDOW_MS = 15 * 60_000;
export const BURST_WINDOW_MS = 5_000;
export const BURST_ATTEMPTS = 5;
export const BURST_LOCKOUT_MS = 5 * 60_000;
export const COUNT_ATTEMPTS = 10;
export const COUNT_LOCKOUT_MS = 60_000;

export type LockoutReason = 'burst' | 'count';

export interface FailedSignInResult {
  // The attempt list to store after this failure (emptied by a lockout).
  attempts: number[];
  // The time until which password sign-in is refused, or null.
  lockoutUntil: number | null;
  reason: LockoutReason | null;
}

// Text keys of the lockout messages.
export const LOCKOUT_TEXT_KEYS: Readonly<Record<LockoutReason, string>> = {
  burst: 'login_lockout_burst',
  count: 'login_lockout_count',
};
// Text key of the refusal while a lockout lasts ({seconds}: lockoutSecondsLeft).
export const LOCKOUT_WAIT_TEXT_KEY = 'login_lockout_wait';

// Records a failed password sign-in at `now`. Earlier entries older than 15 minutes are dropped,
// and so are entries that are no time at all or lie ahead of `now` (a clock set back would
// otherwise keep them counting as recent). Five attempts within the last 5 seconds lock for 5
// minutes; else ten attempts lock for 60 seconds.
export function recordFailedSignIn(attempts: readonly unknown[], now: number): FailedSignInResult {
  const kept = (Array.isArray(attempts) ? attempts : []).filter(
    (t): t is number => typeof t === 'number' && Number.isFinite(t) && t <= now && now - t <= ATTEMPT_WINDOW_MS,
  );
  kept.push(now);
  const recent = kept.filter((t) => now - t <= BURST_WINDOW_MS).length;
  if (recent >= BURST_ATTEMPTS) return { attempts: [], lockoutUntil: now + BURST_LOCKOUT_MS, reason: 'burst' };
  if (kept.length >= COUNT_ATTEMPTS) return { attempts: [], lockoutUntil: now + COUNT_LOCKOUT_MS, reason: 'count' };
  return { attempts: kept, lockoutUntil: null, reason: null };
}

// The stored attempt list ("tavolenda_login_attempts"); anything unreadable counts as empty.
export function parseAttemptList(text: string | null): number[] {
  if (!text) return [];
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value.filter((t): t is number => typeof t === 'number' && Number.isFinite(t)) : [];
  } catch {
    return [];
  }
}

// Whole seconds (rounded up) until password sign-in is allowed again; 0 when it is allowed.
export function lockoutSecondsLeft(lockoutUntil: number | null, now: number): number {
  if (lockoutUntil === null || !Number.isFinite(lockoutUntil) || lockoutUntil <= now) return 0;
  return Math.ceil((lockoutUntil - now) / 1000);
}
