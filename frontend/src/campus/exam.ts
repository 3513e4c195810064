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

export const MANUAL_SOURCE = 'manual';
const MANUAL_LENGTH_MS = 60 * 60_000;

export interface ExamArea {
  date: string;
  name: string;
  imports: Record<string, ExamRecord[]>;
}

export function readExamArea(value: Record<string, unknown>): ExamArea {
  const imports: Record<string, ExamRecord[]> = {};
  if (value.imports && typeof value.imports === 'object' && !Array.isArray(value.imports)) {
    for (const [source, list] of Object.entries(value.imports as Record<string, unknown>)) {
      if (!Array.isArray(list)) continue;
      imports[source] = list.map(readExamRecord).filter((r): r is ExamRecord => r !== null);
    }
  }
  return {
    date: typeof value.date === 'string' ? value.date : '',
    name: typeof value.name === 'string' ? value.name : '',
    imports,
  };
}

// Imported exams of every source except the student's own.
export function importedExams(area: ExamArea): ExamRecord[] {
  return Object.entries(area.imports)
    .filter(([source]) => source !== MANUAL_SOURCE)
    .flatMap(([, list]) => list);
}

function sameMoment(a: string, b: string): boolean {
  const x = parseZonedTime(a);
  return x !== null && x === parseZonedTime(b);
}

export type DayChoice = { ok: true; area: ExamArea } | { ok: false; reason: 'range' };

// Choosing a day: a future imported exam on that Vienna date is taken when the name field is
// empty or names an imported exam; otherwise the day at the entered time (default 08:00) with the
// typed name. A target that is not an imported exam is kept as a manual exam of one hour, and a
// manual exam the old target stood for is replaced.
export function chooseDay(
  area: ExamArea,
  day: string,
  nameField: string,
  timeField: string,
  now: number,
  toInstants: (day: string, time: string) => number[],
  toIso: (ms: number) => string,
): DayChoice {
  const imported = importedExams(area);
  const typed = nameField.trim();
  const importedNames = new Set(imported.map((e) => e.name.trim()));
  const onDay = imported
    .filter((e) => {
      const at = parseZonedTime(e.startsAt);
      return at !== null && at > now && viennaDate(at) === day;
    })
    .sort((a, b) => (parseZonedTime(a.startsAt) ?? 0) - (parseZonedTime(b.startsAt) ?? 0));
  let date: string;
  let name: string;
  let manual = false;
  if (onDay.length > 0 && (typed === '' || importedNames.has(typed))) {
    const pick = onDay.find((e) => e.name.trim() === typed) ?? onDay[0];
    date = pick.startsAt;
    name = pick.name;
  } else {
    const time = /^\d{2}:\d{2}$/.test(timeField.trim()) ? timeField.trim() : '08:00';
    const at = toInstants(day, time)[0];
    if (at === undefined || !isValidTarget(at, now)) return { ok: false, reason: 'range' };
    date = toIso(at);
    name = nameField.slice(0, 500);
    manual = true;
  }
  const target = parseZonedTime(date);
  if (target === null || !isValidTarget(target, now)) return { ok: false, reason: 'range' };
  const next = replaceTarget(area, date, name, manual, toIso);
  return { ok: true, area: next };
}

function replaceTarget(area: ExamArea, date: string, name: string, manual: boolean, toIso: (ms: number) => string): ExamArea {
  let own = [...(area.imports[MANUAL_SOURCE] ?? [])];
  if (area.date) own = own.filter((e) => !(sameMoment(e.startsAt, area.date) && e.name === area.name));
  // A manual exam needs a name; an unnamed target is a countdown only.
  if (manual && name.trim() !== '') {
    own = own.filter((e) => !(sameMoment(e.startsAt, date) && e.name === name));
    own.push({ name, study: '', startsAt: date, endsAt: toIso(parseZonedTime(date)! + MANUAL_LENGTH_MS) });
  }
  const imports = { ...area.imports };
  if (own.length > 0) imports[MANUAL_SOURCE] = own;
  else delete imports[MANUAL_SOURCE];
  return { date, name, imports };
}

// Removing the countdown: target and name cleared, the manual exams stay.
export function clearTarget(area: ExamArea): ExamArea {
  return { ...area, date: '', name: '' };
}

// Merging an import of one university: stored imports of that source merged with the new list;
// without a countdown the first future imported exam becomes the target.
export function applyExamImport(area: ExamArea, source: string, imported: readonly ExamRecord[], now: number): ExamArea {
  const imports = { ...area.imports, [source]: mergeExamImports(area.imports[source] ?? [], imported) };
  let { date, name } = area;
  if (examTarget(date) === null || date === '') {
    const first = firstFutureExam(imports[source], now);
    if (first) {
      date = first.startsAt;
      name = first.name;
    }
  }
  return { date, name, imports };
}
