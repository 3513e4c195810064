// The start-on-time guide's decision: which notice (if any) to show now and when to look again.
import { viennaDate, viennaDayStart, viennaInstants } from '../campus/vienna-day';

const MINUTE = 60_000;
const BEFORE = 2 * MINUTE;
const AFTER = 5 * MINUTE;
const SOON = 15 * MINUTE;

export interface GuideAcks {
  welcome: boolean;
  days: string[]; // Vienna dates YYYY-MM-DD, at most the last 32
  soon: number[]; // opening times, at most the last 256
}

export type GuideNotice = { kind: 'soon'; opening: number } | { kind: 'day'; date: string } | { kind: 'welcome' };

export interface GuideDecision {
  notice: GuideNotice | null;
  // The next moment to decide again, or null when nothing lies ahead.
  nextLook: number | null;
}

export const EMPTY_ACKS: GuideAcks = Object.freeze({ welcome: false, days: [], soon: [] }) as GuideAcks;

export function guideDecision(
  now: number,
  openings: readonly number[],
  quietTimes: readonly number[],
  acks: GuideAcks,
): GuideDecision {
  const all = [...openings, ...quietTimes].filter(Number.isFinite);
  // 1. Around an opening or the planned start: stay out of the way.
  const near = all.filter((t) => t - BEFORE <= now && now < t + AFTER);
  if (near.length > 0) return { notice: null, nextLook: Math.max(...near) + AFTER };

  // 2. The notice due now.
  const ahead = openings.filter((t) => Number.isFinite(t) && t - now > BEFORE).sort((a, b) => a - b);
  const today = viennaDate(now);
  let notice: GuideNotice | null = null;
  const soon = ahead.find((t) => t - now <= SOON && !acks.soon.includes(t));
  if (soon !== undefined) notice = { kind: 'soon', opening: soon };
  else if (ahead.some((t) => viennaDate(t) === today) && !acks.days.includes(today)) notice = { kind: 'day', date: today };
  else if (!acks.welcome) notice = { kind: 'welcome' };

  // 3. The next moment anything can change.
  const moments: number[] = [];
  for (const t of openings) {
    if (!Number.isFinite(t)) continue;
    moments.push(viennaDayStart(viennaDate(t)), t - SOON);
  }
  for (const t of all) moments.push(t - BEFORE, t + AFTER);
  const future = moments.filter((m) => m > now);
  return { notice, nextLook: future.length > 0 ? Math.min(...future) : null };
}

// The acknowledgements after skipping a notice.
export function acknowledge(acks: GuideAcks, notice: GuideNotice): GuideAcks {
  const next: GuideAcks = { welcome: true, days: [...acks.days], soon: [...acks.soon] };
  if (notice.kind === 'day' && !next.days.includes(notice.date)) next.days.push(notice.date);
  if (notice.kind === 'soon' && !next.soon.includes(notice.opening)) next.soon.push(notice.opening);
  next.days = next.days.slice(-32);
  next.soon = next.soon.slice(-256);
  return next;
}

// Reads stored acknowledgements; anything unreadable, or a text over 32,000 characters, counts
// as none.
export function readAcks(text: string | null): GuideAcks {
  const none: GuideAcks = { welcome: false, days: [], soon: [] };
  if (typeof text !== 'string' || text.length > 32_000) return none;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return none;
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return none;
  const v = value as Record<string, unknown>;
  const days = Array.isArray(v.days) ? v.days.filter((d): d is string => typeof d === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(d)) : [];
  const soon = Array.isArray(v.soon) ? v.soon.filter((t): t is number => typeof t === 'number' && Number.isFinite(t)) : [];
  return { welcome: v.welcome === true, days: days.slice(-32), soon: soon.slice(-256) };
}

export function guideStorageKey(profile: string, accountId: string): string {
  return `tavolenda:enrollment-guide:v1:${profile}:${accountId}`;
}

// The planned start in the date and time fields, read as Vienna time: none when the fields do
// not name a real moment, both readings of a time that occurs twice.
export function quietTimesFromFields(date: string, time: string): number[] {
  const d = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date.trim());
  const t = /^(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(time.trim());
  if (!d || !t) return [];
  const hour = Number(t[1]);
  const minute = Number(t[2]);
  const second = t[3] === undefined ? 0 : Number(t[3]);
  if (hour > 23 || minute > 59 || second > 59) return [];
  return viennaInstants({ year: Number(d[1]), month: Number(d[2]), day: Number(d[3]), hour, minute, second });
}
