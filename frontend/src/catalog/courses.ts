// Course records of the catalog as the page reads them: search, opening times, eligible backups,
// the "current" rule and resolving a wish-list package against the catalog.
import { viennaDate, viennaWallTime, type WallTime } from './vienna-time';

export interface Course {
  number: string;
  type?: string;
  title?: string;
  semester?: string;
  status?: string;
  opens_at?: string;
  closes_at?: string;
  free_seats?: number | null;
  total_seats?: number | null;
  target_url?: string;
  ects?: number | null;
}

export interface WishEntry {
  number: string;
  semester: string;
  title: string;
  type: string;
  ects?: number;
  fallback?: WishEntry;
}

const STATUS_RANK: Record<string, number> = { upcoming: 0, open: 1, full: 3, closed: 4 };
const UNKNOWN_RANK = 2;

export function statusRank(status: unknown): number {
  return typeof status === 'string' && status in STATUS_RANK ? STATUS_RANK[status] : UNKNOWN_RANK;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// The instant of an ISO time with offset, or null.
export function parseIsoInstant(value: unknown): number | null {
  const s = text(value).trim();
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/i.test(s)) return null;
  const ms = Date.parse(s);
  return Number.isNaN(ms) ? null : ms;
}

// The opening of the registration as a Vienna date and minute (seconds "00"), or null.
export function openingDateTime(course: Course): WallTime | null {
  const at = parseIsoInstant(course.opens_at);
  if (at === null) return null;
  const wall = viennaWallTime(at);
  return { date: wall.date, time: `${wall.time.slice(0, 5)}:00` };
}

// Semester labels: "SU", or winter/summer with a year ("WS 2026/27", "SS 2027"); null when invalid.
export function normaliseSemester(label: unknown): string | null {
  const s = text(label).trim().toUpperCase();
  if (s === 'SU') return 'SU';
  const m = /^(WS|WISE|SS|SOSE)\s*(20\d\d)(?:\s*\/\s*(\d\d))?$/.exec(s);
  if (!m) return null;
  const year = Number(m[2]);
  const winter = m[1] === 'WS' || m[1] === 'WISE';
  const next = String((year + 1) % 100).padStart(2, '0');
  if (winter) {
    if (m[3] !== undefined && m[3] !== next) return null;
    return `WS ${year}/${next}`;
  }
  if (m[3] !== undefined) return null;
  return `SS ${year}`;
}

// The course as a wish-list entry (without backup), or null when it is not a valid one.
export function wishEntryOf(course: Course): WishEntry | null {
  if (!course || !/^\d{4}$/.test(text(course.number))) return null;
  const semester = normaliseSemester(course.semester);
  const title = text(course.title).trim();
  const type = text(course.type).trim();
  if (!semester || title.length < 1 || title.length > 500 || type.length > 40) return null;
  const entry: WishEntry = { number: course.number, semester, title, type };
  if (course.ects !== undefined && course.ects !== null) {
    const e = course.ects;
    if (typeof e !== 'number' || !Number.isFinite(e) || e < 0 || e > 1000) return null;
    if (Math.abs(Math.round(e * 100) - e * 100) > 1e-9) return null;
    entry.ects = e;
  }
  return entry;
}

// True while the course can still be planned: a valid entry, not closed, its closing ahead and
// its semester not over (Vienna dates).
export function isCurrentCourse(course: Course, now: number): boolean {
  const entry = wishEntryOf(course);
  if (!entry || course.status === 'closed') return false;
  const closes = parseIsoInstant(course.closes_at);
  if (closes !== null && closes <= now) return false;
  const today = viennaDate(now);
  if (entry.semester === 'SU') {
    if (closes !== null && closes > now) return true;
    const opening = openingDateTime(course);
    return opening !== null && opening.date >= today;
  }
  const year = Number(entry.semester.slice(3, 7));
  const end = entry.semester.startsWith('WS') ? `${year + 1}-03-01` : `${year}-10-01`;
  return today < end;
}

const sameMinute = (a: WallTime | null, b: WallTime | null) => !!a && !!b && a.date === b.date && a.time === b.time;

// Other courses that can serve as backup: upcoming, on the same registration page, opening at the
// same date and minute, with another number.
export function eligibleBackups(course: Course, courses: readonly Course[]): Course[] {
  const opening = openingDateTime(course);
  const page = text(course.target_url);
  if (!opening || !page) return [];
  return courses.filter(
    (c) =>
      c !== course &&
      text(c.number) !== text(course.number) &&
      c.status === 'upcoming' &&
      text(c.target_url) === page &&
      sameMinute(openingDateTime(c), opening),
  );
}

function score(c: Course): number {
  return (
    (text(c.target_url) ? 100 : 0) +
    (5 - statusRank(c.status)) * 10 +
    (parseIsoInstant(c.opens_at) !== null ? 2 : 0) +
    (text(c.title) ? 1 : 0)
  );
}

const lower = (s: string) => s.toLocaleLowerCase('de');

// Courses matching the query (a number prefix, or every word in number, type and title), one
// record per number and semester, best first, at most `limit`.
export function searchCourses(courses: readonly Course[], query: string, limit: number, allowEmpty = false): Course[] {
  const q = lower(text(query).trim());
  if (!q && !allowEmpty) return [];
  const digits = /^\d+$/.test(q);
  const words = q.split(/\s+/).filter(Boolean);
  const matches = courses.filter((c) => {
    if (!c || typeof c !== 'object') return false;
    if (!q) return true;
    if (digits) return text(c.number).startsWith(q);
    const hay = lower(`${text(c.number)} ${text(c.type)} ${text(c.title)}`);
    return words.every((w) => hay.includes(w));
  });
  const best = new Map<string, Course>();
  for (const c of matches) {
    const key = `${lower(text(c.number))}\u0000${lower(text(c.semester))}`;
    const held = best.get(key);
    if (!held || score(c) > score(held)) best.set(key, c);
  }
  const kept = matches.filter((c) => best.get(`${lower(text(c.number))}\u0000${lower(text(c.semester))}`) === c);
  return rankCourses(kept, q).slice(0, Math.max(0, limit));
}

// Search order: a number equal to the query first, then by status, then by number.
function rankCourses(courses: readonly Course[], q: string): Course[] {
  const order = (c: Course) => [text(c.number) === q ? 0 : 1, statusRank(c.status), Number.parseInt(text(c.number), 10) || 0];
  return courses
    .map((c, i) => ({ c, i, k: order(c) }))
    .sort((a, b) => a.k[0] - b.k[0] || a.k[1] - b.k[1] || a.k[2] - b.k[2] || a.i - b.i)
    .map((x) => x.c);
}

export type ResolvedPackage =
  | { ok: true; course: Course; backup: Course | null }
  | { ok: false; problem: 'course' | 'fallback' };

const sameEntry = (c: Course, number: string, semester: string) =>
  text(c.number) === number && normaliseSemester(c.semester) === semester;

// Finds a wish-list package (course and optional backup) among the current catalog courses.
export function resolvePackage(entry: WishEntry, courses: readonly Course[], now: number): ResolvedPackage {
  const current = courses.filter((c) => c && isCurrentCourse(c, now));
  const candidates = rankCourses(
    current.filter((c) => sameEntry(c, entry.number, entry.semester)),
    '',
  );
  if (candidates.length === 0) return { ok: false, problem: 'course' };
  const fallback = entry.fallback;
  if (!fallback) return { ok: true, course: candidates[0], backup: null };
  for (const candidate of candidates) {
    const backups = eligibleBackups(candidate, current).filter((b) => sameEntry(b, fallback.number, fallback.semester));
    const found = rankCourses(backups, '')[0];
    if (found) return { ok: true, course: candidate, backup: found };
  }
  return { ok: false, problem: 'fallback' };
}
