// Geometry of the ECTS dial: a 270° arc opening downwards, one segment per semester. Angles are
// degrees clockwise from twelve o'clock; the arc runs from -135° to +135°.

export const DIAL_SWEEP = 270;
export const DIAL_START = -135;

export interface Point {
  x: number;
  y: number;
}

export function pointAt(cx: number, cy: number, r: number, angle: number): Point {
  const rad = (angle * Math.PI) / 180;
  return { x: cx + r * Math.sin(rad), y: cy - r * Math.cos(rad) };
}

// Angle of a value on the arc.
export function angleFor(value: number, target: number): number {
  const share = target > 0 ? Math.min(1, Math.max(0, value / target)) : 0;
  return DIAL_START + share * DIAL_SWEEP;
}

function fmt(n: number): string {
  return (Math.round(n * 100) / 100).toString();
}

// SVG path of an arc between two angles (clockwise) at radius r.
export function arcPath(cx: number, cy: number, r: number, from: number, to: number): string {
  const a = pointAt(cx, cy, r, from);
  const b = pointAt(cx, cy, r, to);
  const large = to - from > 180 ? 1 : 0;
  return `M ${fmt(a.x)} ${fmt(a.y)} A ${fmt(r)} ${fmt(r)} 0 ${large} 1 ${fmt(b.x)} ${fmt(b.y)}`;
}

export interface DialSegment {
  semester: number; // 1-based
  from: number;
  to: number;
  label: Point;
}

// One segment per semester with a small gap between neighbours, and the label position.
export function dialSegments(
  semesters: number,
  cx: number,
  cy: number,
  labelRadius: number,
  gap = 2,
): DialSegment[] {
  const n = Math.max(1, Math.floor(semesters));
  const step = DIAL_SWEEP / n;
  const out: DialSegment[] = [];
  for (let i = 0; i < n; i++) {
    const from = DIAL_START + i * step;
    const to = from + step;
    const g = n > 1 ? Math.min(gap, step / 4) / 2 : 0;
    out.push({ semester: i + 1, from: from + g, to: to - g, label: pointAt(cx, cy, labelRadius, from + step / 2) });
  }
  return out;
}

// The value a pointer at (x, y) asks for, or null inside the inner ring. A pointer in the gap
// below the arc goes to the nearer end.
export function valueFromPoint(
  x: number,
  y: number,
  cx: number,
  cy: number,
  innerRadius: number,
  target: number,
): number | null {
  const dx = x - cx;
  const dy = y - cy;
  if (Math.hypot(dx, dy) < innerRadius) return null;
  let along = (Math.atan2(dx, -dy) * 180) / Math.PI - DIAL_START; // 0..270 on the arc
  if (along < 0) along += 360;
  if (along > DIAL_SWEEP) along = along < DIAL_SWEEP + (360 - DIAL_SWEEP) / 2 ? DIAL_SWEEP : 0;
  return Math.round((along / DIAL_SWEEP) * target);
}

// The dial's keys: arrows ±1, Page Up/Down ±10, Home 0, End target. Null for other keys.
export function valueForKey(key: string, value: number, target: number): number | null {
  let next: number;
  switch (key) {
    case 'ArrowUp':
    case 'ArrowRight':
      next = value + 1;
      break;
    case 'ArrowDown':
    case 'ArrowLeft':
      next = value - 1;
      break;
    case 'PageUp':
      next = value + 10;
      break;
    case 'PageDown':
      next = value - 10;
      break;
    case 'Home':
      next = 0;
      break;
    case 'End':
      next = target;
      break;
    default:
      return null;
  }
  return Math.min(Math.max(0, Math.round(next)), target);
}
