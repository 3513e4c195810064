// The course wish list as stored (per university in the study data store): version 3, at most
// 100 packages of a course and an optional backup course, one per semester and number.
import { normaliseSemester, type WishEntry } from './courses';

export const WISHLIST_VERSION = 3;
export const WISHLIST_MAX = 100;

export interface Wishlist {
  version: 3;
  courses: WishEntry[];
}

export const emptyWishlist = (): Wishlist => ({ version: WISHLIST_VERSION, courses: [] });

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

// One entry (with `withBackup`, its optional backup too), or null when it is not valid.
export function readWishEntry(value: unknown, withBackup = true, semesterDefault?: string): WishEntry | null {
  if (!isObject(value)) return null;
  const number = value.number;
  if (typeof number !== 'string' || !/^\d{4}$/.test(number)) return null;
  const semester = normaliseSemester(value.semester ?? semesterDefault);
  if (!semester) return null;
  const title = typeof value.title === 'string' ? value.title.trim() : '';
  if (title.length < 1 || title.length > 500) return null;
  const type = value.type === undefined || value.type === null ? '' : value.type;
  if (typeof type !== 'string' || type.trim().length > 40) return null;
  const entry: WishEntry = { number, semester, title, type: type.trim() };
  if (value.ects !== undefined && value.ects !== null) {
    const e = value.ects;
    if (typeof e !== 'number' || !Number.isFinite(e) || e < 0 || e > 1000 || Math.abs(Math.round(e * 100) - e * 100) > 1e-9) {
      return null;
    }
    entry.ects = e;
  }
  if (value.fallback !== undefined && value.fallback !== null) {
    if (!withBackup) return null;
    const backup = readWishEntry(value.fallback, false, semesterDefault);
    if (!backup || backup.number === number) return null;
    entry.fallback = backup;
  }
  return entry;
}

const keyOf = (e: WishEntry) => `${e.semester}\u0000${e.number}`;

// A stored list; older versions are read as the rules for them say. Null when unreadable.
export function readWishlist(value: unknown): Wishlist | null {
  if (value === undefined || value === null) return emptyWishlist();
  if (!isObject(value)) return null;
  const version = value.version;
  if (version === undefined || version === 1) {
    // The first lists held only a semester and a count; they carry no courses.
    const count = value.count;
    const ok = normaliseSemester(value.semester) && typeof count === 'number' && Number.isInteger(count) && count >= 1 && count <= 30;
    return ok ? emptyWishlist() : null;
  }
  if (version !== 2 && version !== WISHLIST_VERSION) return null;
  let semesterDefault: string | undefined;
  if (version === 2) {
    const s = normaliseSemester(value.semester);
    if (!s) return null;
    semesterDefault = s;
  }
  const courses = value.courses ?? [];
  if (!Array.isArray(courses) || courses.length > WISHLIST_MAX) return null;
  const out: WishEntry[] = [];
  const seen = new Set<string>();
  for (const raw of courses) {
    const entry = readWishEntry(raw, true, semesterDefault);
    if (!entry || seen.has(keyOf(entry))) return null;
    seen.add(keyOf(entry));
    out.push(entry);
  }
  return { version: WISHLIST_VERSION, courses: out };
}

export type WishChange = { ok: true; list: Wishlist } | { ok: false; reason: 'full' | 'duplicate' | 'invalid' | 'missing' };

// Adds a course (without backup); refused at 100 entries.
export function addWish(list: Wishlist, value: unknown): WishChange {
  const entry = readWishEntry(value, false);
  if (!entry) return { ok: false, reason: 'invalid' };
  if (list.courses.some((c) => keyOf(c) === keyOf(entry))) return { ok: false, reason: 'duplicate' };
  if (list.courses.length >= WISHLIST_MAX) return { ok: false, reason: 'full' };
  return { ok: true, list: { version: WISHLIST_VERSION, courses: [...list.courses, entry] } };
}

export function removeWish(list: Wishlist, number: string, semester: string): WishChange {
  const courses = list.courses.filter((c) => !(c.number === number && c.semester === semester));
  if (courses.length === list.courses.length) return { ok: false, reason: 'missing' };
  return { ok: true, list: { version: WISHLIST_VERSION, courses } };
}

// Sets (or with null removes) the backup of one package.
export function setWishBackup(list: Wishlist, number: string, semester: string, backup: unknown): WishChange {
  const at = list.courses.findIndex((c) => c.number === number && c.semester === semester);
  if (at < 0) return { ok: false, reason: 'missing' };
  const entry = { ...list.courses[at] };
  if (backup === null) delete entry.fallback;
  else {
    const b = readWishEntry(backup, false);
    if (!b || b.number === number) return { ok: false, reason: 'invalid' };
    entry.fallback = b;
  }
  const courses = [...list.courses];
  courses[at] = entry;
  return { ok: true, list: { version: WISHLIST_VERSION, courses } };
}
