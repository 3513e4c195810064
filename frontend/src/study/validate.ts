// The study data areas, their default values and the rules a value must meet before the store
// keeps it, sends it or takes it from the backend.
import { parseIsoTime } from '../iso-time';
import { isPlainObject } from './json';

export const STUDY_AREAS = ['grades', 'ects', 'exam', 'wishlist'] as const;
export type StudyArea = (typeof STUDY_AREAS)[number];

export const MAX_AREA_BYTES = 262_144;

export function isStudyArea(value: unknown): value is StudyArea {
  return (STUDY_AREAS as readonly unknown[]).includes(value);
}

export function defaultAreaValue(area: StudyArea): Record<string, unknown> {
  switch (area) {
    case 'grades':
      return { records: [], positiveOnly: true };
    case 'ects':
      return { current: 0, target: 180 };
    case 'exam':
      return { date: '', name: '', imports: {} };
    case 'wishlist':
      return {};
  }
}

// A key of exam import sources and of wish-list universities.
export const SOURCE_KEY = /^[a-z][a-z0-9_-]{0,39}$/;

function length(text: string): number {
  return [...text].length;
}

function isText(value: unknown, min: number, max: number): value is string {
  return typeof value === 'string' && length(value) >= min && length(value) <= max;
}

function isNumberIn(value: unknown, min: number, max: number): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value >= min && value <= max;
}

function onlyMembers(value: Record<string, unknown>, allowed: readonly string[]): boolean {
  return Object.keys(value).every((k) => allowed.includes(k));
}

function has(value: Record<string, unknown>, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(value, key);
}

const GRADE_MEMBERS = ['name', 'grade', 'ects', 'sst', 'type', 'date', 'grade_text', 'semester', 'key'];

function isGradeRecord(value: unknown): boolean {
  if (!isPlainObject(value) || !onlyMembers(value, GRADE_MEMBERS)) return false;
  if (!isText(value.name, 1, 500)) return false;
  if (typeof value.grade !== 'number' || !Number.isInteger(value.grade) || value.grade < 0 || value.grade > 5) {
    return false;
  }
  if (has(value, 'ects') && !isNumberIn(value.ects, 0, 60)) return false;
  if (has(value, 'sst') && !isNumberIn(value.sst, 0, 100)) return false;
  for (const k of ['type', 'date', 'grade_text', 'semester']) {
    if (has(value, k) && !isText(value[k], 0, 100)) return false;
  }
  return !has(value, 'key') || isText(value.key, 0, 600);
}

function isGrades(value: Record<string, unknown>): boolean {
  if (!onlyMembers(value, ['records', 'positiveOnly']) || typeof value.positiveOnly !== 'boolean') return false;
  const records = value.records;
  return Array.isArray(records) && records.length <= 500 && records.every(isGradeRecord);
}

function isEcts(value: Record<string, unknown>): boolean {
  return (
    onlyMembers(value, ['current', 'target']) &&
    isNumberIn(value.current, 0, 100_000) &&
    (value.target === 120 || value.target === 180 || value.target === 240)
  );
}

// A time with an explicit offset ("Z" or "+01:00"), as the exam import gives them.
function offsetTime(value: unknown): number | null {
  const t = parseIsoTime(value);
  return t && t.hasTime && t.zoned ? t.epochMs : null;
}

function isImportedExam(value: unknown): boolean {
  if (!isPlainObject(value) || !onlyMembers(value, ['name', 'study', 'ects', 'startsAt', 'endsAt'])) return false;
  if (!isText(value.name, 1, 500) || !isText(value.study, 0, 200)) return false;
  if (has(value, 'ects') && !isNumberIn(value.ects, 0, 60)) return false;
  const start = offsetTime(value.startsAt);
  const end = offsetTime(value.endsAt);
  return start !== null && end !== null && end > start;
}

function isExam(value: Record<string, unknown>): boolean {
  if (!onlyMembers(value, ['date', 'name', 'imports'])) return false;
  if (typeof value.date !== 'string') return false;
  if (value.date !== '' && (length(value.date) > 40 || parseIsoTime(value.date) === null)) return false;
  if (!isText(value.name, 0, 500)) return false;
  const imports = value.imports;
  if (!isPlainObject(imports)) return false;
  const keys = Object.keys(imports);
  if (keys.length > 30) return false;
  return keys.every((k) => {
    const list = imports[k];
    return SOURCE_KEY.test(k) && Array.isArray(list) && list.length <= 500 && list.every(isImportedExam);
  });
}

// "WS 2026/27" (the next year's last two digits), "SS 2027" or "SU".
export function isStoredSemester(value: unknown): boolean {
  if (typeof value !== 'string' || value.length > 10) return false;
  if (value === 'SU' || /^SS \d{4}$/.test(value)) return true;
  const m = /^WS (\d{4})\/(\d{2})$/.exec(value);
  return !!m && Number(m[2]) === (Number(m[1]) + 1) % 100;
}

function isCourseEcts(value: unknown): boolean {
  return isNumberIn(value, 0, 1000) && /^\d+(\.\d{1,2})?$/.test(String(value));
}

function isCourse(value: unknown, insideBackup: boolean): boolean {
  const members = ['number', 'semester', 'title', 'type', 'ects', ...(insideBackup ? [] : ['fallback'])];
  if (!isPlainObject(value) || !onlyMembers(value, members)) return false;
  if (typeof value.number !== 'string' || !/^\d{4}$/.test(value.number)) return false;
  if (!isStoredSemester(value.semester) || !isText(value.title, 1, 500)) return false;
  if (has(value, 'type') && !isText(value.type, 0, 40)) return false;
  if (has(value, 'ects') && !isCourseEcts(value.ects)) return false;
  if (has(value, 'fallback')) {
    const fallback = value.fallback;
    if (!isCourse(fallback, true) || (fallback as Record<string, unknown>).number === value.number) return false;
  }
  return true;
}

function isWishlist(value: Record<string, unknown>): boolean {
  const keys = Object.keys(value);
  if (keys.length > 30) return false;
  return keys.every((k) => {
    const list = value[k];
    if (!SOURCE_KEY.test(k) || !isPlainObject(list) || !onlyMembers(list, ['version', 'courses'])) return false;
    const courses = list.courses;
    return list.version === 3 && Array.isArray(courses) && courses.length <= 100 && courses.every((c) => isCourse(c, false));
  });
}

// Size of the value written as JSON, in UTF-8 bytes.
export function areaValueBytes(value: unknown): number {
  return new TextEncoder().encode(JSON.stringify(value)).length;
}

// True when `value` may be kept as the whole value of `area`.
export function isValidArea(area: unknown, value: unknown): boolean {
  if (!isStudyArea(area) || !isPlainObject(value)) return false;
  let ok: boolean;
  switch (area) {
    case 'grades':
      ok = isGrades(value);
      break;
    case 'ects':
      ok = isEcts(value);
      break;
    case 'exam':
      ok = isExam(value);
      break;
    case 'wishlist':
      ok = isWishlist(value);
      break;
  }
  return ok && areaValueBytes(value) <= MAX_AREA_BYTES;
}
