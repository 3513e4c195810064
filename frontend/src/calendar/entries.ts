// Which wish-list packages may go into the calendar, their keys, the reminder summary and the
// banner for each calendar error code.
import { textIn } from '../i18n';
import { parseZonedTime } from '../iso-time';
import { viennaInstants } from '../campus/vienna-day';
import { normaliseAlarms, type CalendarEntry } from './ics';

export interface CalendarCandidate {
  number: string;
  title: string;
  semester: string;
  status: string;
  registrationUrl: string;
  opensAt: string;
  closesAt?: string | null;
}

export interface CalendarPackage extends CalendarCandidate {
  backup?: CalendarCandidate & { eligibleBackup: boolean };
}

export type CandidateProblem =
  | 'status'
  | 'number'
  | 'title'
  | 'page'
  | 'opening'
  | 'past'
  | 'semester_end'
  | 'closing'
  | 'backup';

const EXACT_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{1,9})?(?:Z|[+-]\d{2}:\d{2})$/;

function isLoopback(host: string): boolean {
  return host === '127.0.0.1' || host === 'localhost' || host === '[::1]';
}

// The registration page must lie on the configured portal origin (scheme, host and port). Over
// plain HTTP only a loopback origin (the test portal) is accepted; otherwise HTTPS.
export function onPortalOrigin(pageUrl: string, portalOrigin: string): boolean {
  let page: URL;
  let origin: URL;
  try {
    page = new URL(pageUrl);
    origin = new URL(portalOrigin);
  } catch {
    return false;
  }
  if (page.origin !== origin.origin || page.username !== '' || page.password !== '') return false;
  if (origin.protocol === 'https:') return true;
  return origin.protocol === 'http:' && isLoopback(origin.hostname);
}

// End of a semester as an instant: "WS 2026/27" ends 1 March 2027 at 00:00 Vienna winter time,
// "SS 2026" on 1 October 2026 at 00:00 Vienna summer time. Null when the name carries no year.
export function semesterEnd(semester: string): number | null {
  const ws = /^WS (\d{4})\/(\d{2})$/.exec(semester);
  if (ws) {
    const year = Number(ws[1]);
    if ((year + 1) % 100 !== Number(ws[2])) return null;
    return viennaInstants({ year: year + 1, month: 3, day: 1, hour: 0, minute: 0, second: 0 })[0] ?? null;
  }
  const ss = /^SS (\d{4})$/.exec(semester);
  if (ss) return viennaInstants({ year: Number(ss[1]), month: 10, day: 1, hour: 0, minute: 0, second: 0 })[0] ?? null;
  return null;
}

function wellFormedTitle(title: string): boolean {
  if (/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(title)) return false;
  if (/\p{Cc}/u.test(title)) return false;
  const length = [...title].length;
  return length >= 1 && length <= 500 && title.trim() !== '';
}

function checkOne(c: CalendarCandidate, now: number, portalOrigin: string): CandidateProblem | number {
  if (c.status !== 'upcoming') return 'status';
  if (!/^\d{4}$/.test(c.number)) return 'number';
  if (typeof c.title !== 'string' || !wellFormedTitle(c.title)) return 'title';
  if (!onPortalOrigin(c.registrationUrl, portalOrigin)) return 'page';
  const opens = EXACT_TIME.test(c.opensAt) ? parseZonedTime(c.opensAt) : null;
  if (opens === null) return 'opening';
  if (opens <= now) return 'past';
  const end = semesterEnd(c.semester);
  if (end === null || opens >= end) return 'semester_end';
  if (c.closesAt !== undefined && c.closesAt !== null && c.closesAt !== '') {
    const closes = EXACT_TIME.test(c.closesAt) ? parseZonedTime(c.closesAt) : null;
    if (closes === null || closes <= opens) return 'closing';
  }
  return opens;
}

export type CandidateCheck = { ok: true; entry: CalendarEntry } | { ok: false; problem: CandidateProblem };

// Whether a package (and its backup) may go into the calendar, and its entry when it may.
export function checkCalendarPackage(p: CalendarPackage, now: number, portalOrigin: string): CandidateCheck {
  const opens = checkOne(p, now, portalOrigin);
  if (typeof opens !== 'number') return { ok: false, problem: opens };
  const entry: CalendarEntry = { course: { number: p.number, title: p.title, semester: p.semester }, opensAt: opens };
  if (p.backup) {
    const b = p.backup;
    const backupOpens = checkOne(b, now, portalOrigin);
    if (typeof backupOpens !== 'number' || !b.eligibleBackup || b.semester !== p.semester || backupOpens !== opens || b.number === p.number) {
      return { ok: false, problem: 'backup' };
    }
    entry.backup = { number: b.number, title: b.title, semester: b.semester };
  }
  return { ok: true, entry };
}

export function calendarKey(number: string, semester: string): string {
  return `${number}:${semester}`;
}

export interface CalendarSelection {
  selected: CalendarEntry[];
  // False while an upcoming package fails its checks: nothing may be synchronised until fixed.
  valid: boolean;
  problems: Array<{ key: string; problem: CandidateProblem }>;
}

// The selected entries: eligible packages not excluded by the student.
export function calendarSelection(
  packages: readonly CalendarPackage[],
  excluded: ReadonlySet<string>,
  now: number,
  portalOrigin: string,
): CalendarSelection {
  const selected: CalendarEntry[] = [];
  const problems: CalendarSelection['problems'] = [];
  for (const p of packages) {
    if (p.status !== 'upcoming') continue;
    const key = calendarKey(p.number, p.semester);
    const check = checkCalendarPackage(p, now, portalOrigin);
    if (!check.ok) problems.push({ key, problem: check.problem });
    else if (!excluded.has(key)) selected.push(check.entry);
  }
  return { selected, valid: problems.length === 0, problems };
}

// "Erinnerung 1 Tag und 15 Min vorher" or "Ohne Erinnerung.".
export function reminderSummary(minutes: readonly number[], lang: 'de' | 'en'): string {
  const list = normaliseAlarms(minutes).map((m) => textIn(lang, `calendar_reminder_${m}`) ?? String(m));
  if (list.length === 0) return textIn(lang, 'calendar_reminder_none') ?? '';
  const joined = list.length === 1 ? list[0] : `${list.slice(0, -1).join(', ')} ${textIn(lang, 'calendar_reminder_and')} ${list.at(-1)}`;
  return (textIn(lang, 'calendar_reminder_summary') ?? '').replace('{list}', joined);
}

export interface CalendarBanner {
  key: string;
  action?: 'settings' | 'system_settings' | 'reconnect';
}

// The banner of a calendar failure; `active` tells whether synchronisation was running.
export function calendarErrorBanner(code: string, active: boolean): CalendarBanner {
  if (code === 'calendar_authorization_denied' || code === 'calendar_connection_cancelled') {
    return active ? { key: 'calendar_err_expired', action: 'reconnect' } : { key: 'calendar_err_cancelled' };
  }
  if (code.startsWith('calendar_cloud_')) return { key: 'calendar_err_cloud', action: 'settings' };
  if (code.includes('native_permission')) return { key: 'calendar_err_native_permission', action: 'system_settings' };
  if (code.includes('reconnect') || code.includes('permission')) return { key: 'calendar_err_expired', action: 'reconnect' };
  if (code.includes('setup_required')) return { key: 'calendar_err_setup' };
  if (code === 'calendar_authorization_unavailable') return { key: 'calendar_err_unavailable' };
  return { key: active ? 'calendar_err_sync' : 'calendar_err_connect' };
}
