// The calendar card's synchronisation: when to send the selected openings (350 ms after a change,
// 10 ms after each opening or reminder moment), one calendar operation at a time, late answers of
// an earlier account dropped, and the one-off file export.
import { callNative, hasNativeMethod } from '../bridge';
import { buildCalendarText, calendarFileName, eventUid, normaliseAlarms, type CalendarEntry } from './ics';

export const SYNC_DEBOUNCE_MS = 350;
export const MOMENT_DELAY_MS = 10;
const MAX_DELAY_MS = 2_147_000_000;

export interface SyncTarget {
  token: string;
  provider: string;
  accountId: string;
  calendar: string;
}

export interface SyncAnswer {
  complete: boolean;
  imported: number;
  history: Array<{ text: string; at: string }>;
  confirmed: string[];
  error?: string;
}

export function readSyncAnswer(value: unknown): SyncAnswer | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.complete !== 'boolean') return null;
  const history = Array.isArray(v.history)
    ? v.history
        .filter((h): h is { text: string; at: string } => !!h && typeof h === 'object' && typeof (h as { text?: unknown }).text === 'string' && typeof (h as { at?: unknown }).at === 'string')
        .slice(0, 20)
    : [];
  const confirmed = Array.isArray(v.confirmed) ? v.confirmed.filter((u): u is string => typeof u === 'string').slice(0, 200) : [];
  return {
    complete: v.complete,
    imported: typeof v.imported === 'number' && Number.isFinite(v.imported) ? v.imported : 0,
    history,
    confirmed,
    error: typeof v.error === 'string' && v.error !== '' ? v.error : undefined,
  };
}

export type SyncOutcome =
  | { kind: 'synced'; confirmed: string[]; history: SyncAnswer['history'] }
  | { kind: 'paused'; error: string; confirmed: string[]; history: SyncAnswer['history']; imported: number }
  | { kind: 'failed'; error: string };

export interface SyncControllerDeps {
  // The selected entries and the account's target, or null when no account is signed in.
  selection(): { entries: CalendarEntry[]; alarmMinutes: number[]; target: SyncTarget | null; uidDomain: string; lang: 'de' | 'en' };
  active(): boolean;
  // The account the selection belongs to changes this value; answers for an older one are dropped.
  generation(): number;
  onOutcome(outcome: SyncOutcome): void;
  now?: () => number;
}

// Moments at which the calendar text changes by itself: each opening and each reminder.
export function calendarMoments(entries: readonly CalendarEntry[], alarmMinutes: readonly number[]): number[] {
  const out: number[] = [];
  for (const e of entries) {
    out.push(e.opensAt);
    for (const m of normaliseAlarms(alarmMinutes)) out.push(e.opensAt - m * 60_000);
  }
  return out;
}

export function createSyncController(deps: SyncControllerDeps) {
  const now = deps.now ?? Date.now;
  let debounce: ReturnType<typeof setTimeout> | null = null;
  let momentTimer: ReturnType<typeof setTimeout> | null = null;
  let running = false;
  let again = false;

  const run = async (): Promise<void> => {
    if (running) {
      again = true;
      return;
    }
    if (!deps.active()) return;
    running = true;
    const generation = deps.generation();
    const sel = deps.selection();
    try {
      let outcome: SyncOutcome;
      if (!sel.target) outcome = { kind: 'failed', error: 'calendar_sign_in_required' };
      else if (!hasNativeMethod('SyncEnrollmentCalendar')) outcome = { kind: 'failed', error: 'calendar_native_required' };
      else {
        const at = now();
        const text = buildCalendarText(sel.entries, { now: at, uidDomain: sel.uidDomain, lang: sel.lang, alarmMinutes: sel.alarmMinutes });
        const t = sel.target;
        try {
          const answer = readSyncAnswer(await callNative('SyncEnrollmentCalendar', t.token, t.provider, t.accountId, t.calendar, text, false));
          if (!answer) outcome = { kind: 'failed', error: 'calendar_response_invalid' };
          else if (answer.complete) {
            const uids = sel.entries.filter((e) => e.opensAt > at).map((e) => eventUid(e, sel.uidDomain));
            outcome = { kind: 'synced', confirmed: uids, history: answer.history };
          } else {
            outcome = { kind: 'paused', error: answer.error ?? 'calendar_sync_failed', confirmed: answer.confirmed, history: answer.history, imported: answer.imported };
          }
        } catch (err) {
          outcome = { kind: 'failed', error: err instanceof Error ? err.message : String(err) };
        }
      }
      if (generation === deps.generation()) deps.onOutcome(outcome);
    } finally {
      running = false;
      scheduleMoments();
      if (again) {
        again = false;
        void run();
      }
    }
  };

  // The next opening or reminder moment ahead, plus 10 ms.
  const scheduleMoments = () => {
    if (momentTimer) clearTimeout(momentTimer);
    momentTimer = null;
    if (!deps.active()) return;
    const sel = deps.selection();
    const at = now();
    const next = calendarMoments(sel.entries, sel.alarmMinutes).filter((m) => m > at);
    if (next.length === 0) return;
    const delay = Math.min(MAX_DELAY_MS, Math.min(...next) - at + MOMENT_DELAY_MS);
    momentTimer = setTimeout(() => void run(), delay);
  };

  return {
    // A change of the selection, provider, calendar or reminders.
    changed(): void {
      if (debounce) clearTimeout(debounce);
      debounce = setTimeout(() => {
        debounce = null;
        void run();
      }, SYNC_DEBOUNCE_MS);
    },
    syncNow: run,
    scheduleMoments,
    dispose(): void {
      if (debounce) clearTimeout(debounce);
      if (momentTimer) clearTimeout(momentTimer);
    },
  };
}

export type ExportResult = 'saved' | 'cancelled' | 'failed';

// The one-off export of the selected openings under the several-courses file name: "saved",
// "cancelled" or "failed" (also when the method is missing or nothing is selected).
export async function exportCalendarFile(
  entries: readonly CalendarEntry[],
  options: { now: number; uidDomain: string; lang: 'de' | 'en'; alarmMinutes: readonly number[] },
): Promise<ExportResult> {
  const text = buildCalendarText(entries, options);
  if (text === '' || !hasNativeMethod('SaveEnrollmentCalendar')) return 'failed';
  try {
    // The export always carries the several-courses name.
    const answer = (await callNative('SaveEnrollmentCalendar', text, calendarFileName([], options.now))) as {
      saved?: unknown;
      cancelled?: unknown;
    } | null;
    if (answer?.saved === true) return 'saved';
    if (answer?.cancelled === true) return 'cancelled';
    return 'failed';
  } catch {
    return 'failed';
  }
}

