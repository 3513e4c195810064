// ECTS tracker arithmetic and the message under the dial.
import { textIn } from '../i18n';

export type Lang = 'de' | 'en';

export const PROGRAMMES: ReadonlyArray<{ target: number; semesters: number; textKey: string }> = [
  { target: 180, semesters: 8, textKey: 'campus_programme_180' },
  { target: 120, semesters: 6, textKey: 'campus_programme_120' },
  { target: 240, semesters: 10, textKey: 'campus_programme_240' },
];

// Semesters of a programme: the named ones, else round(target / 22.5), at least 1.
export function semesterCount(target: number): number {
  const known = PROGRAMMES.find((p) => p.target === target);
  if (known) return known.semesters;
  return Math.max(1, Math.round(target / 22.5));
}

export function perSemester(target: number): number {
  return target / semesterCount(target);
}

// Whole semesters done, capped at the count. Computed as current * n / target so that exact
// multiples are not lost to rounding.
export function doneSemesters(current: number, target: number): number {
  if (target <= 0) return 0;
  const n = semesterCount(target);
  return Math.min(n, Math.max(0, Math.floor((current * n) / target)));
}

// A shown value: rounded to a whole number and clamped to 0..target.
export function clampEcts(value: number, target: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(Math.max(0, Math.round(value)), Math.max(0, target));
}

export type EctsEntryCheck = { ok: true; value: number } | { ok: false; reason: 'not_whole' | 'above_target' };

// A value typed or imported for `current`: a whole number from 0 and not above the target.
export function checkEctsEntry(value: number, target: number): EctsEntryCheck {
  if (!Number.isFinite(value) || !Number.isInteger(value) || value < 0) return { ok: false, reason: 'not_whole' };
  if (value > target) return { ok: false, reason: 'above_target' };
  return { ok: true, value };
}

function fill(lang: Lang, key: string, params: Record<string, string | number>): string {
  const text = textIn(lang, key) ?? key;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

function number(value: number, lang: Lang): string {
  return new Intl.NumberFormat(lang === 'de' ? 'de-AT' : 'en-GB', { maximumFractionDigits: 1 }).format(value);
}

export interface EctsMessage {
  text: string;
  // Set when the target is reached: the goal banner's title and text.
  goal?: { title: string; text: string };
}

// The message under the dial for a current value and target.
export function ectsMessage(current: number, target: number, lang: Lang): EctsMessage {
  const n = semesterCount(target);
  const per = target / n;
  if (current >= target) {
    return {
      text: fill(lang, 'campus_ects_done', { target }),
      goal: {
        title: fill(lang, 'campus_ects_goal_title', {}),
        text: fill(lang, 'campus_ects_goal_text', { target }),
      },
    };
  }
  if (current <= 0) {
    return { text: fill(lang, 'campus_ects_start', { perSemester: number(per, lang), semesters: n }) };
  }
  const remaining = target - current;
  if (remaining <= per) {
    return { text: fill(lang, 'campus_ects_almost', { remaining: number(remaining, lang) }) };
  }
  const lead = fill(lang, current * 2 >= target ? 'campus_ects_half' : 'campus_ects_underway', {});
  const semesters = Math.ceil((remaining * n) / target);
  return { text: `${lead} ${fill(lang, 'campus_ects_left', { remaining: number(remaining, lang), semesters })}` };
}

// The card's bar: current / target in percent, 0..100.
export function ectsPercent(current: number, target: number): number {
  if (!(target > 0) || !Number.isFinite(current)) return 0;
  return Math.min(100, Math.max(0, (current / target) * 100));
}
