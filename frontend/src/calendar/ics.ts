// The iCalendar text of registration openings, in the one shape the native side accepts: CR LF
// line ends, lines folded at 75 bytes on code-point boundaries, escaped text, one event per
// opening and only reminders still ahead. Written here because the accepted shape is narrower
// than what general iCalendar writers produce (fixed line order, byte-exact folding).
import { textIn } from '../i18n';

export type Lang = 'de' | 'en';

export const ALARM_MINUTES = [1440, 60, 15, 5] as const;
export const MAX_EVENTS = 100;

export interface CalendarCourse {
  number: string; // four digits
  title: string;
  semester: string;
}

export interface CalendarEntry {
  course: CalendarCourse;
  backup?: CalendarCourse;
  opensAt: number; // milliseconds since the epoch
}

export interface CalendarOptions {
  now: number;
  uidDomain: string;
  lang: Lang;
  alarmMinutes: readonly number[];
}

const HEADER = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Tavolenda//Enrollment opening//EN', 'CALSCALE:GREGORIAN'];
const CRLF = '\r\n';

function pad(n: number, width = 2): string {
  return String(n).padStart(width, '0');
}

// UTC in the basic form yyyymmddThhmmssZ, seconds truncated.
export function formatUtcBasic(ms: number): string {
  const d = new Date(Math.floor(ms / 1000) * 1000);
  return (
    `${pad(d.getUTCFullYear(), 4)}${pad(d.getUTCMonth() + 1)}${pad(d.getUTCDate())}` +
    `T${pad(d.getUTCHours())}${pad(d.getUTCMinutes())}${pad(d.getUTCSeconds())}Z`
  );
}

function wellFormed(s: string): string {
  return s.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
}

// Text value escaping: backslash, line breaks, semicolon and comma escaped, a tab as a blank.
export function escapeText(value: string): string {
  return wellFormed(value)
    .replace(/\\/g, '\\\\')
    .replace(/\r\n|\r|\n/g, '\\n')
    .replace(/;/g, '\\;')
    .replace(/,/g, '\\,')
    .replace(/\t/g, ' ');
}

function utf8Length(cp: number): number {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// A logical line as physical lines of at most 75 bytes; continuation lines begin with a blank
// that counts towards their 75 bytes. Cuts fall between code points.
export function foldLine(line: string): string[] {
  const out: string[] = [];
  let current = '';
  let bytes = 0;
  for (const ch of line) {
    const n = utf8Length(ch.codePointAt(0)!);
    if (bytes + n > 75) {
      out.push(current);
      current = ' ';
      bytes = 1;
    }
    current += ch;
    bytes += n;
  }
  out.push(current);
  return out;
}

function fill(lang: Lang, key: string, params: Record<string, string>): string {
  const text = textIn(lang, key) ?? key;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => params[name] ?? whole);
}

export function eventUid(entry: CalendarEntry, uidDomain: string): string {
  return `lv-${entry.course.number}-${formatUtcBasic(entry.opensAt)}@${uidDomain}`;
}

// The alarm minutes in use: the known ones, once each, largest first.
export function normaliseAlarms(minutes: readonly number[]): number[] {
  return ALARM_MINUTES.filter((m) => minutes.includes(m));
}

function openingSecond(entry: CalendarEntry): number {
  return Math.floor(entry.opensAt / 1000) * 1000;
}

function eventLines(entry: CalendarEntry, o: CalendarOptions): string[] {
  const { course, backup } = entry;
  const summary = fill(o.lang, 'calendar_ics_summary', { number: course.number, title: course.title });
  const description = [
    fill(o.lang, 'calendar_ics_main', { ...course }),
    ...(backup ? [fill(o.lang, 'calendar_ics_backup', { ...backup })] : []),
    fill(o.lang, 'calendar_ics_open_app', {}),
    fill(o.lang, 'calendar_ics_notice', {}),
  ].join('\n');
  const lines = [
    'BEGIN:VEVENT',
    `UID:${eventUid(entry, o.uidDomain)}`,
    `DTSTAMP:${formatUtcBasic(o.now)}`,
    `DTSTART:${formatUtcBasic(entry.opensAt)}`,
    `SUMMARY:${escapeText(summary)}`,
    `DESCRIPTION:${escapeText(description)}`,
    'TRANSP:TRANSPARENT',
  ];
  for (const m of normaliseAlarms(o.alarmMinutes)) {
    if (openingSecond(entry) - m * 60_000 <= o.now) continue;
    lines.push('BEGIN:VALARM', `TRIGGER:-PT${m}M`, 'ACTION:DISPLAY', `DESCRIPTION:${escapeText(summary)}`, 'END:VALARM');
  }
  lines.push('END:VEVENT');
  return lines;
}

// One calendar holding an event per entry whose opening is still ahead (in the given order, at
// most 100, one per UID). No such entry gives an empty text.
export function buildCalendarText(entries: readonly CalendarEntry[], options: CalendarOptions): string {
  const logical: string[] = [];
  const uids = new Set<string>();
  for (const entry of entries) {
    if (uids.size >= MAX_EVENTS) break;
    if (openingSecond(entry) <= options.now) continue;
    const uid = eventUid(entry, options.uidDomain);
    if (uids.has(uid)) continue;
    uids.add(uid);
    logical.push(...eventLines(entry, options));
  }
  if (uids.size === 0) return '';
  return [...HEADER, ...logical, 'END:VCALENDAR'].flatMap(foldLine).join(CRLF) + CRLF;
}

// The suggested file name: one course names it and its opening, several the creation time.
export function calendarFileName(entries: readonly CalendarEntry[], now: number): string {
  if (entries.length === 1) return `tavolenda-lv-${entries[0].course.number}-${formatUtcBasic(entries[0].opensAt)}.ics`;
  return `tavolenda-lvs-${formatUtcBasic(now)}.ics`;
}
