// Exam countdown: the card's label, the flip counters, the selectable days and the merge of
// imported exam dates.
import { textIn } from '../i18n';
import { parseZonedTime } from '../iso-time';
import { addDays, daysInMonth, parseDate, viennaDate, viennaDayEnd, weekday } from './vienna-day';

export type Lang = 'de' | 'en';

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export interface ExamRecord {
  name: string;
  study: string;
  ects?: number;
  startsAt: string;
  endsAt: string;
}

// The stored target as an instant, or null when empty or unreadable.
export function examTarget(date: unknown): number | null {
  return parseZonedTime(date);
}

export type Countdown =
  | { kind: 'not_set' }
  | { kind: 'today' }
  | { kind: 'ahead'; days: number; hours: number; minutes: number; seconds: number };

// Where the countdown stands: ahead of the target, on the target's Vienna day once it is reached
// (until that day ends), or not set (also once that day is over).
export function countdown(date: unknown, now: number): Countdown {
  const target = examTarget(date);
  if (target === null) return { kind: 'not_set' };
  if (now >= target) return now < viennaDayEnd(target) ? { kind: 'today' } : { kind: 'not_set' };
  const left = target - now;
  return {
    kind: 'ahead',
    days: Math.floor(left / DAY),
    hours: Math.floor((left % DAY) / HOUR),
    minutes: Math.floor((left % HOUR) / MINUTE),
    seconds: Math.floor((left % MINUTE) / 1000),
  };
}

// The card's text: "<days>d <hours>h", "Heute!" or "Nicht gesetzt".
export function countdownLabel(date: unknown, now: number, lang: Lang): string {
  const c = countdown(date, now);
  if (c.kind === 'ahead') return `${c.days}d ${c.hours}h`;
  return textIn(lang, c.kind === 'today' ? 'campus_exam_today' : 'campus_exam_not_set') ?? '';
}

// The same calendar day one year later; a day that year lacks (29 February) becomes the last day
// of that month.
export function oneYearLater(date: string): string {
  const d = parseDate(date);
  if (!d) throw new RangeError(`invalid date ${date}`);
  const day = Math.min(d.day, daysInMonth(d.year + 1, d.month));
  return `${String(d.year + 1).padStart(4, '0')}-${String(d.month).padStart(2, '0')}-${String(day).padStart(2, '0')}`;
}

// The selectable days: today's Vienna date up to one year later.
export function selectableRange(now: number): { first: string; last: string } {
  const first = viennaDate(now);
  return { first, last: oneYearLater(first) };
}

// A countdown target must lie in the future and on a Vienna date at most one year ahead.
export function isValidTarget(target: number, now: number): boolean {
  return target > now && viennaDate(target) <= selectableRange(now).last;
}

// The Monday of the week holding a date.
export function weekStart(date: string): string {
  return addDays(date, -weekday(date));
}

// The seven days of the week starting `weekOffset` weeks after the week of `date`.
export function weekDays(date: string, weekOffset = 0): string[] {
  const monday = addDays(weekStart(date), weekOffset * 7);
  return Array.from({ length: 7 }, (_, i) => addDays(monday, i));
}

// Whether the week strip may move one week back or forward from the week starting `monday`.
export function weekNavigation(monday: string, now: number): { earlier: boolean; later: boolean } {
  const { first, last } = selectableRange(now);
  return { earlier: addDays(monday, -1) >= first, later: addDays(monday, 7) <= last };
}

const START_PATTERN = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:Z|[+-]\d{2}:\d{2})$/;

// An exam record from the native import or the store, or null when any member is wrong.
export function readExamRecord(value: unknown): ExamRecord | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.name !== 'string' || v.name.trim() === '' || v.name.length > 500) return null;
  if (v.study !== undefined && typeof v.study !== 'string') return null;
  if (typeof v.startsAt !== 'string' || typeof v.endsAt !== 'string') return null;
  if (!START_PATTERN.test(v.startsAt)) return null;
  const start = parseZonedTime(v.startsAt);
  const end = parseZonedTime(v.endsAt);
  if (start === null || end === null || end <= start) return null;
  const out: ExamRecord = { name: v.name, study: typeof v.study === 'string' ? v.study : '', startsAt: v.startsAt, endsAt: v.endsAt };
  if (v.ects !== undefined) {
    if (typeof v.ects !== 'number' || !Number.isFinite(v.ects) || v.ects < 0) return null;
    out.ects = v.ects;
  }
  return out;
}

// The import's answer: a list of valid exam records, or null when the answer is not one (then
// nothing is stored).
export function readExamAnswer(value: unknown): ExamRecord[] | null {
  if (!Array.isArray(value)) return null;
  const out: ExamRecord[] = [];
  for (const item of value) {
    const r = readExamRecord(item);
    if (!r) return null;
    out.push(r);
  }
  return out;
}

// Stored imports of a university merged with a new import: same study, trimmed name and start
// count once (the later one stays), sorted by start.
export function mergeExamImports(stored: readonly ExamRecord[], imported: readonly ExamRecord[]): ExamRecord[] {
  const byKey = new Map<string, ExamRecord>();
  for (const r of [...stored, ...imported]) {
    const start = parseZonedTime(r.startsAt);
    byKey.delete(`${r.study}\u0000${r.name.trim()}\u0000${start}`);
    byKey.set(`${r.study}\u0000${r.name.trim()}\u0000${start}`, r);
  }
  return [...byKey.values()].sort((a, b) => (parseZonedTime(a.startsAt) ?? 0) - (parseZonedTime(b.startsAt) ?? 0));
}

// The first imported exam still ahead, or null.
export function firstFutureExam(exams: readonly ExamRecord[], now: number): ExamRecord | null {
  let best: ExamRecord | null = null;
  let bestAt = Infinity;
  for (const e of exams) {
    const at = parseZonedTime(e.startsAt);
    if (at !== null && at > now && at < bestAt) {
      best = e;
      bestAt = at;
    }
  }
  return best;
}

// The stops of the previous / next buttons: future exams within one year and the current
// target, by time, without repeats of the same moment and name.
export function examStops(
  exams: readonly ExamRecord[],
  target: { date: string; name: string } | null,
  now: number,
): Array<{ at: number; name: string }> {
  const stops: Array<{ at: number; name: string }> = [];
  const seen = new Set<string>();
  const add = (at: number | null, name: string) => {
    if (at === null) return;
    const key = `${at}\u0000${name.trim()}`;
    if (seen.has(key)) return;
    seen.add(key);
    stops.push({ at, name });
  };
  for (const e of exams) {
    const at = parseZonedTime(e.startsAt);
    if (at !== null && isValidTarget(at, now)) add(at, e.name);
  }
  if (target) add(examTarget(target.date), target.name);
  return stops.sort((a, b) => a.at - b.at);
}
