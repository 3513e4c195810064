// Reads ISO 8601 / RFC 3339 date and time texts. Written here instead of Date.parse, whose
// accepted forms and zone rules differ between engines; no npm package reads exactly these forms.

export interface IsoTime {
  // Milliseconds since 1970-01-01T00:00:00Z; a text without zone is read as if it were UTC.
  readonly epochMs: number;
  // True when the text names its zone ("Z" or a numeric offset).
  readonly zoned: boolean;
  // True when the text has a time of day (not a bare date).
  readonly hasTime: boolean;
}

const PATTERN =
  /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?(Z|[+-]\d{2}:\d{2})?)?$/;

function isLeap(year: number): boolean {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
}

function daysInMonth(year: number, month: number): number {
  return [31, isLeap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
function daysFromCivil(year: number, month: number, day: number): number {
  const y = month <= 2 ? year - 1 : year;
  const era = Math.floor(y / 400);
  const yoe = y - era * 400;
  const mp = (month + 9) % 12;
  const doy = Math.floor((153 * mp + 2) / 5) + day - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

// "YYYY-MM-DD", or that date with "THH:MM", optional ":SS" and fraction, and optional "Z" or
// "+HH:MM"/"-HH:MM". Anything else, or an impossible date or time, gives null.
export function parseIsoTime(text: unknown): IsoTime | null {
  if (typeof text !== 'string') return null;
  const m = PATTERN.exec(text);
  if (!m) return null;
  const [, ys, mos, ds, hs, mis, ss, frac, zone] = m;
  const year = Number(ys);
  const month = Number(mos);
  const day = Number(ds);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  const hour = hs === undefined ? 0 : Number(hs);
  const minute = mis === undefined ? 0 : Number(mis);
  const second = ss === undefined ? 0 : Number(ss);
  if (hour > 23 || minute > 59 || second > 59) return null;
  const ms = frac === undefined ? 0 : Number(frac.slice(0, 3).padEnd(3, '0'));
  let offsetMinutes = 0;
  if (zone !== undefined && zone !== 'Z') {
    const oh = Number(zone.slice(1, 3));
    const om = Number(zone.slice(4, 6));
    if (oh > 23 || om > 59) return null;
    offsetMinutes = (zone[0] === '-' ? -1 : 1) * (oh * 60 + om);
  }
  const local = daysFromCivil(year, month, day) * 86_400_000 + ((hour * 60 + minute) * 60 + second) * 1000 + ms;
  return { epochMs: local - offsetMinutes * 60_000, zoned: zone !== undefined, hasTime: hs !== undefined };
}

// A date and time with its zone, as records exchanged with services carry them.
export function parseZonedTime(text: unknown): number | null {
  const t = parseIsoTime(text);
  return t && t.hasTime && t.zoned ? t.epochMs : null;
}
