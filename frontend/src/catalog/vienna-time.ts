// Wall times in Europe/Vienna. The zone's rules come from the platform's time-zone data (Intl);
// nothing here knows when daylight saving starts or ends.

export const VIENNA = 'Europe/Vienna';

export interface WallTime {
  // YYYY-MM-DD
  date: string;
  // HH:MM:SS
  time: string;
}

const formatter = new Intl.DateTimeFormat('en-GB', {
  timeZone: VIENNA,
  hourCycle: 'h23',
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
});

// The Vienna date and time of an instant (milliseconds since the epoch).
export function viennaWallTime(instant: number): WallTime {
  const parts: Record<string, string> = {};
  for (const p of formatter.formatToParts(new Date(instant))) parts[p.type] = p.value;
  return { date: `${parts.year}-${parts.month}-${parts.day}`, time: `${parts.hour}:${parts.minute}:${parts.second}` };
}

// Vienna's offset from UTC at an instant, in milliseconds.
function offsetAt(instant: number): number {
  const wall = viennaWallTime(instant);
  const asUtc = Date.parse(`${wall.date}T${wall.time}Z`);
  return asUtc - Math.floor(instant / 1000) * 1000;
}

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const TIME = /^(\d{2}):(\d{2})(?::(\d{2}))?$/;

// The field values as a wall time, or null when they are not a calendar date and a time of day.
export function parseWallTime(date: string, time: string): WallTime | null {
  const d = DATE.exec(date);
  const t = TIME.exec(time);
  if (!d || !t) return null;
  const [year, month, day] = [Number(d[1]), Number(d[2]), Number(d[3])];
  const [hour, minute, second] = [Number(t[1]), Number(t[2]), Number(t[3] ?? '0')];
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return null;
  const probe = new Date(Date.UTC(year, month - 1, day));
  if (probe.getUTCFullYear() !== year || probe.getUTCMonth() !== month - 1 || probe.getUTCDate() !== day) return null;
  const pad = (n: number) => String(n).padStart(2, '0');
  return { date, time: `${pad(hour)}:${pad(minute)}:${pad(second)}` };
}

// The instants (ascending) at which Vienna's clocks show this wall time: none inside the spring
// gap, two inside the autumn overlap, otherwise one.
export function viennaInstants(wall: WallTime): number[] {
  const asUtc = Date.parse(`${wall.date}T${wall.time}Z`);
  if (Number.isNaN(asUtc)) return [];
  const DAY = 86_400_000;
  const offsets = new Set([offsetAt(asUtc - DAY), offsetAt(asUtc), offsetAt(asUtc + DAY)]);
  const found = new Set<number>();
  for (const offset of offsets) {
    const candidate = asUtc - offset;
    const back = viennaWallTime(candidate);
    if (back.date === wall.date && back.time === wall.time) found.add(candidate);
  }
  return [...found].sort((a, b) => a - b);
}

// The Vienna calendar date (YYYY-MM-DD) of an instant.
export function viennaDate(instant: number): string {
  return viennaWallTime(instant).date;
}
