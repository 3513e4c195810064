// Vienna wall-clock dates and times through Intl's zone data; no daylight-saving rule is written
// here. Only what the grade, exam, guidance and calendar views need.

export const VIENNA_ZONE = 'Europe/Vienna';

export interface WallTime {
  year: number;
  month: number; // 1..12
  day: number;
  hour: number;
  minute: number;
  second: number;
}

let formatter: Intl.DateTimeFormat | null = null;
function viennaFormatter(): Intl.DateTimeFormat {
  formatter ??= new Intl.DateTimeFormat('en-US', {
    timeZone: VIENNA_ZONE,
    hourCycle: 'h23',
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
  return formatter;
}

// The Vienna wall-clock reading of an instant (milliseconds since the epoch).
export function viennaWallTime(epochMs: number): WallTime {
  const parts: Record<string, number> = {};
  for (const p of viennaFormatter().formatToParts(new Date(epochMs))) {
    if (p.type !== 'literal') parts[p.type] = Number(p.value);
  }
  return {
    year: parts.year,
    month: parts.month,
    day: parts.day,
    hour: parts.hour === 24 ? 0 : parts.hour,
    minute: parts.minute,
    second: parts.second,
  };
}

function pad(n: number, width = 2): string {
  return String(n).padStart(width, '0');
}

// "YYYY-MM-DD" of the Vienna date of an instant.
export function viennaDate(epochMs: number): string {
  const w = viennaWallTime(epochMs);
  return `${pad(w.year, 4)}-${pad(w.month)}-${pad(w.day)}`;
}

// Offset of Vienna against UTC at an instant, in milliseconds.
function offsetAt(epochMs: number): number {
  const w = viennaWallTime(Math.floor(epochMs / 1000) * 1000);
  return Date.UTC(w.year, w.month - 1, w.day, w.hour, w.minute, w.second) - Math.floor(epochMs / 1000) * 1000;
}

function sameWall(a: WallTime, b: WallTime): boolean {
  return (
    a.year === b.year &&
    a.month === b.month &&
    a.day === b.day &&
    a.hour === b.hour &&
    a.minute === b.minute &&
    a.second === b.second
  );
}

// The instants at which Vienna clocks show the given wall time, ascending: none for a time in the
// spring gap, two for a time in the autumn repeat, else one. Impossible dates give none.
export function viennaInstants(wall: WallTime): number[] {
  const naive = Date.UTC(wall.year, wall.month - 1, wall.day, wall.hour, wall.minute, wall.second);
  if (!Number.isFinite(naive)) return [];
  const check = new Date(naive);
  if (check.getUTCMonth() !== wall.month - 1 || check.getUTCDate() !== wall.day || check.getUTCHours() !== wall.hour) {
    return [];
  }
  // The offsets in force a day around the wall time cover every reading of it.
  const offsets = new Set([offsetAt(naive - 86_400_000), offsetAt(naive), offsetAt(naive + 86_400_000)]);
  const found: number[] = [];
  for (const off of offsets) {
    const t = naive - off;
    if (sameWall(viennaWallTime(t), wall) && !found.includes(t)) found.push(t);
  }
  return found.sort((a, b) => a - b);
}

// "YYYY-MM-DD" to its parts, or null when the date does not exist.
export function parseDate(text: string): { year: number; month: number; day: number } | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  return { year, month, day };
}

export function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

// The calendar date `days` after "YYYY-MM-DD" (negative: before).
export function addDays(date: string, days: number): string {
  const d = parseDate(date);
  if (!d) throw new RangeError(`invalid date ${date}`);
  const t = new Date(Date.UTC(d.year, d.month - 1, d.day + days));
  return `${pad(t.getUTCFullYear(), 4)}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())}`;
}

// Start of a Vienna date (midnight never falls into a clock change in Vienna; should it ever,
// the earliest instant of that date is taken).
export function viennaDayStart(date: string): number {
  const d = parseDate(date);
  if (!d) throw new RangeError(`invalid date ${date}`);
  for (let minute = 0; minute < 180; minute += 30) {
    const found = viennaInstants({ ...d, hour: Math.floor(minute / 60), minute: minute % 60, second: 0 });
    if (found.length > 0) return found[0];
  }
  throw new RangeError(`no start of day for ${date}`);
}

// The first instant of the Vienna day after the one holding `epochMs`.
export function viennaDayEnd(epochMs: number): number {
  return viennaDayStart(addDays(viennaDate(epochMs), 1));
}

// Monday (0) to Sunday (6) of a date.
export function weekday(date: string): number {
  const d = parseDate(date);
  if (!d) throw new RangeError(`invalid date ${date}`);
  return (new Date(Date.UTC(d.year, d.month - 1, d.day)).getUTCDay() + 6) % 7;
}

// An instant as Vienna wall time with its offset: "2026-12-18T15:00:00+01:00".
export function viennaIso(epochMs: number): string {
  const ms = Math.floor(epochMs / 1000) * 1000;
  const w = viennaWallTime(ms);
  const offsetMin = Math.round((Date.UTC(w.year, w.month - 1, w.day, w.hour, w.minute, w.second) - ms) / 60_000);
  const sign = offsetMin < 0 ? '-' : '+';
  const abs = Math.abs(offsetMin);
  return (
    `${pad(w.year, 4)}-${pad(w.month)}-${pad(w.day)}T${pad(w.hour)}:${pad(w.minute)}:${pad(w.second)}` +
    `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`
  );
}
