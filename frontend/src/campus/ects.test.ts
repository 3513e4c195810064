import { describe, expect, it } from 'vitest';
import { checkEctsEntry, clampEcts, doneSemesters, ectsMessage, ectsPercent, perSemester, semesterCount } from './ects';
import { angleFor, arcPath, dialSegments, pointAt, valueForKey, valueFromPoint } from './dial';

describe('programme arithmetic', () => {
  it.each([
    [180, 8, 22.5],
    [120, 6, 20],
    [240, 10, 24],
    [100, 4, 25],
    [200, 9, 200 / 9],
    [10, 1, 10],
    [33, 1, 33],
    [34, 2, 17],
  ])('target %d: %d semesters of %d', (target, n, per) => {
    expect(semesterCount(target)).toBe(n);
    expect(perSemester(target)).toBeCloseTo(per, 10);
  });

  it.each([
    [0, 180, 0],
    [22, 180, 0],
    [45, 180, 2],
    [200, 200, 9],
    [199, 200, 8],
    [300, 180, 8],
  ])('done semesters of %d / %d is %d', (current, target, done) => {
    expect(doneSemesters(current, target)).toBe(done);
  });

  it.each([
    [12.4, 180, 12],
    [-3, 180, 0],
    [500, 180, 180],
    [Number.NaN, 180, 0],
  ])('clamp %d to 0..%d', (v, t, out) => expect(clampEcts(v, t)).toBe(out));

  it.each([
    [12, 180, { ok: true, value: 12 }],
    [12.5, 180, { ok: false, reason: 'not_whole' }],
    [-1, 180, { ok: false, reason: 'not_whole' }],
    [181, 180, { ok: false, reason: 'above_target' }],
  ])('entry %d of target %d', (v, t, out) => expect(checkEctsEntry(v, t)).toEqual(out));

  it.each([
    [90, 180, 50],
    [250, 180, 100],
    [-5, 180, 0],
  ])('bar of %d / %d is %d %%', (c, t, p) => expect(ectsPercent(c, t)).toBe(p));
});

describe('ectsMessage', () => {
  it.each([
    [180, 180, 'de', 'Geschafft. Alle 180 ECTS.'],
    [0, 180, 'de', 'Mit 22,5 ECTS pro Semester bist du in 8 Semestern fertig.'],
    [0, 180, 'en', 'With 22.5 ECTS per semester you finish in 8 semesters.'],
    [160, 180, 'de', 'Fast geschafft. Noch 20 ECTS, das ist ein Semester.'],
    [100, 120, 'en', 'Almost there. 20 ECTS left, that is one semester.'],
    [90, 180, 'de', 'Mehr als die Hälfte geschafft. Noch 90 ECTS, entspannt in 4 Semestern.'],
    [30, 180, 'de', 'Gut unterwegs. Noch 150 ECTS, entspannt in 7 Semestern.'],
    [30, 240, 'en', 'Well on your way. 210 ECTS left, relaxed in 9 semesters.'],
  ] as const)('%d of %d (%s)', (current, target, lang, text) => {
    expect(ectsMessage(current, target, lang).text).toBe(text);
  });

  it('reaching the target brings the goal banner', () => {
    expect(ectsMessage(240, 240, 'de').goal).toEqual({ title: 'Ziel erreicht', text: '240 von 240 ECTS. Glückwunsch.' });
    expect(ectsMessage(239, 240, 'de').goal).toBeUndefined();
  });
});

describe('dial geometry', () => {
  const [cx, cy, inner] = [100, 100, 40];

  it.each([
    [0, 180, -135],
    [90, 180, 0],
    [180, 180, 135],
    [500, 180, 135],
  ])('value %d of %d at %d°', (v, t, a) => expect(angleFor(v, t)).toBe(a));

  const left = pointAt(cx, cy, 80, -135);
  const right = pointAt(cx, cy, 80, 135);
  it.each<[string, number, number, number | null]>([
    ['top', 100, 20, 90],
    ['left end', left.x, left.y, 0],
    ['right end', right.x, right.y, 180],
    ['gap, left of bottom', 95, 180, 0],
    ['gap, right of bottom', 105, 180, 180],
    ['inside the inner ring', 110, 110, null],
  ])('pointer %s', (_l, x, y, value) => {
    expect(valueFromPoint(x, y, cx, cy, inner, 180)).toBe(value);
  });

  it('every value maps back from its own angle', () => {
    for (let v = 0; v <= 120; v++) {
      const p = pointAt(cx, cy, 70, angleFor(v, 120));
      expect(valueFromPoint(p.x, p.y, cx, cy, inner, 120)).toBe(v);
    }
  });

  it.each([
    ['ArrowUp', 10, 11],
    ['ArrowRight', 180, 180],
    ['ArrowDown', 0, 0],
    ['ArrowLeft', 10, 9],
    ['PageUp', 175, 180],
    ['PageDown', 15, 5],
    ['Home', 90, 0],
    ['End', 3, 180],
    ['Enter', 3, null],
  ])('%s from %d', (key, from, to) => expect(valueForKey(key, from, 180)).toBe(to));

  it('segments cover the arc in order with centred labels', () => {
    const s = dialSegments(8, cx, cy, 90);
    expect(s).toHaveLength(8);
    expect(s[0].from).toBeGreaterThan(-135);
    expect(s[7].to).toBeLessThan(135);
    for (let i = 1; i < s.length; i++) expect(s[i].from).toBeGreaterThan(s[i - 1].to);
    expect(s[0].label.x).toBeLessThan(cx);
    expect(s[7].label.x).toBeGreaterThan(cx);
    expect(arcPath(cx, cy, 80, -135, 135)).toMatch(/^M [\d.]+ [\d.]+ A 80 80 0 1 1 [\d.]+ [\d.]+$/);
  });
});
