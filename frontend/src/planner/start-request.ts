// The plan form's checks and the start request sent to the native side.
import { openingDateTime, type Course } from '../catalog/courses';
import { parseWallTime, viennaInstants } from '../catalog/vienna-time';

export type CourseError = 'missingCourse' | 'invalidCourse';
export type FallbackError = 'invalidFallback';
export type TimingError = 'invalidTiming';

export interface PlanForm {
  // What the course and backup fields show and their hidden page addresses.
  courseText: string;
  courseUrl: string;
  course: Course | null;
  backupText: string;
  backupUrl: string;
  backup: Course | null;
  date: string;
  time: string;
  // The student changed the filled date or time (only then do the fields decide the start).
  timingChanged: boolean;
}

export interface PlanFormErrors {
  course?: CourseError;
  fallback?: FallbackError;
  timing?: TimingError;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

// True when the fields name a real moment in Vienna (not inside the spring gap).
export function isRealViennaMoment(date: string, time: string): boolean {
  const wall = parseWallTime(date.trim(), time.trim());
  return !!wall && viennaInstants(wall).length > 0;
}

// The form's errors; an empty object when it may be started.
export function validatePlanForm(form: PlanForm): PlanFormErrors {
  const errors: PlanFormErrors = {};
  const typed = form.courseText.trim();
  if (!typed) errors.course = 'missingCourse';
  else if (!form.course || typed !== text(form.course.number) || form.courseUrl !== text(form.course.target_url)) {
    errors.course = 'invalidCourse';
  }
  const backupTyped = form.backupText.trim();
  if (
    backupTyped &&
    (!form.backup || backupTyped !== text(form.backup.number) || form.backupUrl !== text(form.backup.target_url))
  ) {
    errors.fallback = 'invalidFallback';
  }
  if (form.timingChanged && !isRealViennaMoment(form.date, form.time)) errors.timing = 'invalidTiming';
  return errors;
}

export interface FilledTiming {
  date: string;
  time: string;
}

// True when the student changed the date or time the page filled in (a second counts); with
// nothing filled in, any entry counts.
export function timingChanged(filled: FilledTiming | null, date: string, time: string): boolean {
  const d = date.trim();
  const t = time.trim();
  if (!filled) return d !== '' || t !== '';
  const now = parseWallTime(d, t);
  const before = parseWallTime(filled.date, filled.time);
  if (now && before) return now.date !== before.date || now.time !== before.time;
  return d !== filled.date || t !== filled.time;
}

export interface StartPlanRequest {
  access_token: string;
  target_url: string;
  start_time: string;
  target_lv: string;
  fallback_url: string;
  fallback_lv: string;
  plan_id: string;
}

export interface StartInput {
  planId: string;
  accessToken: string;
  course: Course;
  backup: Course | null;
  date: string;
  time: string;
  // The student changed the filled date or time.
  changed: boolean;
}

export type BuiltRequest = { ok: true; request: StartPlanRequest } | { ok: false; code: 'invalid_course' };

// The start request: the entered moment when changed, else the course's opening, else "now" for a
// course that is open or full.
export function buildStartRequest(input: StartInput): BuiltRequest {
  const { course, backup } = input;
  const number = text(course?.number).trim();
  const page = text(course?.target_url).trim();
  if (!number || !page) return { ok: false, code: 'invalid_course' };
  let start: string | null = null;
  const entered = input.changed ? parseWallTime(input.date.trim(), input.time.trim()) : null;
  if (entered) start = `${entered.date} ${entered.time}`;
  else {
    const opening = openingDateTime(course);
    if (opening) start = `${opening.date} ${opening.time}`;
    else if (course.status === 'open' || course.status === 'full') start = 'now';
  }
  if (!start) return { ok: false, code: 'invalid_course' };
  return {
    ok: true,
    request: {
      access_token: input.accessToken,
      target_url: page,
      start_time: start,
      target_lv: number,
      fallback_url: backup ? text(backup.target_url) : '',
      fallback_lv: backup ? text(backup.number) : '',
      plan_id: input.planId,
    },
  };
}
