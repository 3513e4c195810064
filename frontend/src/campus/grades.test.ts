import { describe, expect, it } from 'vitest';
import {
  cardAverage,
  completedEcts,
  dedupeGrades,
  formatAverage,
  formatEcts,
  gradeAverages,
  gradeConflicts,
  gradeListOrder,
  mergeGrades,
  passedEctsSum,
  type GradeRecord,
} from './grades';

const g = (name: string, grade: number, ects?: number, date?: string): GradeRecord => ({ name, grade, ects, date, key: name });

describe('dedupeGrades', () => {
  it.each([
    ['later date wins', [g('Statistik', 3, 4, '01.02.2026'), g('Statistik', 1, 4, '15.06.2026')], [['Statistik', 1]]],
    ['later date wins in either order', [g('Statistik', 1, 4, '15.06.2026'), g('Statistik', 3, 4, '01.02.2026')], [['Statistik', 1]]],
    ['dated beats undated', [g('Recht', 2, 4, '01.01.2025'), g('Recht', 5, 4)], [['Recht', 2]]],
    ['undated then dated', [g('Recht', 5, 4), g('Recht', 2, 4, '01.01.2025')], [['Recht', 2]]],
    ['equal dates: later in list', [g('A', 2, 4, '01.01.2025'), g('A', 3, 4, '01.01.2025')], [['A', 3]]],
    ['both undated: later in list', [g('A', 2), g('A', 4)], [['A', 4]]],
    ['names compared collapsed and lower case', [g('  Mikro  Ökonomie', 2), g('mikro ökonomie', 1)], [['mikro ökonomie', 1]]],
    ['nameless kept', [g('', 1), g(' ', 2), g('B', 3)], [['', 1], [' ', 2], ['B', 3]]],
    ['invalid date counts as undated', [g('C', 1, 4, '31.02.2025'), g('C', 2, 4, '01.03.2025')], [['C', 2]]],
  ])('%s', (_label, input, expected) => {
    expect(dedupeGrades(input).map((r) => [r.name, r.grade])).toEqual(expected);
  });
});

describe('averages and ECTS', () => {
  const list = [
    g('Statistik', 3, 4, '01.02.2026'),
    g('Statistik', 1, 4, '15.06.2026'),
    g('Recht', 2, 8),
    g('Marketing', 5, 6),
    g('Laufend', 0, 4),
    g('Ohne ECTS', 4, 0),
  ];

  it('weighted and plain means, with and without the failed grade', () => {
    const a = gradeAverages(list);
    expect(a.weighted).toBeCloseTo((1 * 4 + 2 * 8 + 5 * 6) / 18, 10);
    expect(a.arithmetic).toBeCloseTo((1 + 2 + 5 + 4) / 4, 10);
    expect(a.weightedPositive).toBeCloseTo((4 + 16) / 12, 10);
    expect(a.arithmeticPositive).toBeCloseTo((1 + 2 + 4) / 3, 10);
  });

  it('a failed course changes neither shown average nor completed ECTS', () => {
    const without = list.filter((r) => r.name !== 'Marketing');
    expect(cardAverage(gradeAverages(list))).toBe(cardAverage(gradeAverages(without)));
    expect(completedEcts(list)).toBe(completedEcts(without));
    expect(gradeListOrder(list).at(-1)!.name).toBe('Marketing');
  });

  it.each([
    ['weighted positive', [g('A', 1, 4), g('B', 2, 12)], '1,75', '1.75'],
    ['falls back to the plain mean', [g('A', 1, 0), g('B', 2)], '1,50', '1.50'],
    ['none', [g('A', 5, 4), g('B', 0, 4)], '—', '—'],
  ])('card figure: %s', (_l, records, de, en) => {
    const v = cardAverage(gradeAverages(records));
    expect(formatAverage(v, 'de')).toBe(de);
    expect(formatAverage(v, 'en')).toBe(en);
  });

  it.each([
    ['largest ECTS per name among passed records', [g('A', 3, 4), g('A', 2, 6), g('a ', 5, 8)], 6],
    ['failed, in progress and zero ECTS count nothing', [g('A', 5, 4), g('B', 0, 4), g('C', 2, 0)], 0],
    ['half points summed exactly', [g('A', 1, 4.5), g('B', 2, 3.5), g('C', 1, 0.1), g('D', 1, 0.2)], 8.3],
    ['181 ECTS from grades', Array.from({ length: 181 }, (_, i) => g(`K${i}`, 2, 1)), 181],
  ])('completedEcts: %s', (_l, records, expected) => {
    expect(completedEcts(records)).toBe(expected);
  });

  it('footer sum and ECTS formatting', () => {
    expect(passedEctsSum(list)).toBe(12);
    expect(formatEcts(12, 'de')).toBe('12');
    expect(formatEcts(7.5, 'de')).toBe('7,5');
    expect(formatEcts(7.5, 'en')).toBe('7.5');
  });
});

describe('import conflicts and merge', () => {
  const stored = [g('Statistik', 3, 4, '01.02.2026'), g('Recht', 2, 8), g('Laufend', 0, 4), g('Doppel', 2, 4), g('Doppel', 3, 4)];
  const imported: GradeRecord[] = [
    { ...g('Statistik', 1, 5, '01.02.2026'), type: 'PI', sst: 2 }, // same name and date, differs: conflict
    g('Recht', 2, 6, '03.03.2026'), // one stored undated: match, same grade
    g('Laufend', 1, 4, '04.04.2026'), // stored in progress: takes the grade, no conflict
    g('Doppel', 1, 4, '05.05.2026'), // two stored, no date match: appended
    g('Neu', 0, 4), // unmatched: appended
  ];

  it('asks only where both carry different grades', () => {
    expect(gradeConflicts(stored, imported)).toEqual([
      { importedIndex: 0, storedIndex: 0, name: 'Statistik', date: '01.02.2026', current: 3, campus: 1 },
    ]);
  });

  it.each([
    ['keep current', new Set<number>(), 3, 4],
    ['accept from campus', new Set([0]), 1, 5],
  ])('merge with %s', (_l, take, grade, ects) => {
    const merged = mergeGrades(stored, imported, take);
    expect(merged[0]).toMatchObject({ name: 'Statistik', grade, ects });
    expect(merged[1]).toMatchObject({ name: 'Recht', grade: 2, ects: 6, date: '03.03.2026' });
    expect(merged[2]).toMatchObject({ name: 'Laufend', grade: 1, date: '04.04.2026' });
    expect(merged.slice(5).map((r) => r.name)).toEqual(['Doppel', 'Neu']);
    expect(merged).toHaveLength(7);
  });

  it('an in-progress record imported again is matched, not appended twice', () => {
    const once = mergeGrades([], [g('Projekt', 0, 4)]);
    const twice = mergeGrades(once, [g('Projekt', 0, 4)]);
    expect(twice).toHaveLength(1);
    expect(twice[0].grade).toBe(0);
  });
});
