import { describe, expect, it } from 'vitest';
import { parseZonedTime } from '../iso-time';
import {
  applyExamImport,
  chooseDay,
  clearTarget,
  countdown,
  countdownLabel,
  examStops,
  isValidTarget,
  mergeExamImports,
  oneYearLater,
  readExamAnswer,
  selectableRange,
  weekDays,
  weekNavigation,
  type ExamArea,
  type ExamRecord,
} from './exam';
import { viennaDate, viennaDayEnd, viennaDayStart, viennaInstants, viennaIso } from './vienna-day';

const at = (iso: string) => Date.parse(iso);

describe('Vienna wall times', () => {
  it.each([
    ['ordinary winter time', { year: 2026, month: 1, day: 15, hour: 8, minute: 0, second: 0 }, ['2026-01-15T07:00:00Z']],
    ['ordinary summer time', { year: 2026, month: 7, day: 1, hour: 8, minute: 0, second: 0 }, ['2026-07-01T06:00:00Z']],
    ['spring gap', { year: 2026, month: 3, day: 29, hour: 2, minute: 30, second: 0 }, []],
    ['autumn repeat', { year: 2026, month: 10, day: 25, hour: 2, minute: 30, second: 0 }, ['2026-10-25T00:30:00Z', '2026-10-25T01:30:00Z']],
    ['impossible date', { year: 2026, month: 2, day: 30, hour: 8, minute: 0, second: 0 }, []],
  ])('%s', (_l, wall, expected) => {
    expect(viennaInstants(wall)).toEqual(expected.map(at));
  });

  it.each([
    ['2026-03-29T21:59:59Z', '2026-03-29', '2026-03-29T22:00:00Z'],
    ['2026-03-29T22:00:00Z', '2026-03-30', '2026-03-30T22:00:00Z'],
    ['2026-10-24T23:00:00Z', '2026-10-25', '2026-10-25T23:00:00Z'],
    ['2026-12-31T23:30:00Z', '2027-01-01', '2027-01-01T23:00:00Z'],
  ])('instant %s lies on %s, whose day ends %s', (instant, date, end) => {
    expect(viennaDate(at(instant))).toBe(date);
    expect(viennaDayEnd(at(instant))).toBe(at(end));
  });

  it('a day across the autumn change lasts 25 hours', () => {
    expect(viennaDayStart('2026-10-26') - viennaDayStart('2026-10-25')).toBe(25 * 3_600_000);
  });
});

describe('countdownLabel', () => {
  const target = '2026-03-29T09:00:00+02:00';
  it.each([
    ['not set', '', '2026-03-01T00:00:00Z', 'Nicht gesetzt', 'Not set'],
    ['unreadable', 'morgen', '2026-03-01T00:00:00Z', 'Nicht gesetzt', 'Not set'],
    ['days and hours ahead', target, '2026-03-27T06:30:00Z', '2d 0h', '2d 0h'],
    ['across the spring change', target, '2026-03-28T08:00:00Z', '0d 23h', '0d 23h'],
    ['reached', target, '2026-03-29T07:00:00Z', 'Heute!', 'Today!'],
    ['late that Vienna evening', target, '2026-03-29T21:59:00Z', 'Heute!', 'Today!'],
    ['the next Vienna day', target, '2026-03-29T22:00:00Z', 'Nicht gesetzt', 'Not set'],
    ['a week later', target, '2026-04-05T07:00:00Z', 'Nicht gesetzt', 'Not set'],
  ])('%s', (_l, date, now, de, en) => {
    expect(countdownLabel(date, at(now), 'de')).toBe(de);
    expect(countdownLabel(date, at(now), 'en')).toBe(en);
  });

  it('flip counters split the time left', () => {
    expect(countdown('2026-05-02T10:00:00+02:00', at('2026-05-01T06:58:30Z'))).toEqual({
      kind: 'ahead',
      days: 1,
      hours: 1,
      minutes: 1,
      seconds: 30,
    });
  });
});

describe('selectable days', () => {
  it.each([
    ['2028-02-29', '2029-02-28'],
    ['2027-02-28', '2028-02-28'],
    ['2026-12-31', '2027-12-31'],
  ])('one year after %s is %s', (from, to) => expect(oneYearLater(from)).toBe(to));

  it('on 29 February the last selectable day is 28 February next year', () => {
    const now = at('2028-02-29T10:00:00Z');
    expect(selectableRange(now)).toEqual({ first: '2028-02-29', last: '2029-02-28' });
    expect(isValidTarget(at('2029-02-28T20:00:00Z'), now)).toBe(true);
    expect(isValidTarget(at('2029-03-01T08:00:00Z'), now)).toBe(false);
    expect(isValidTarget(at('2028-02-29T09:59:00Z'), now)).toBe(false);
  });

  it('week strip starts on Monday and stays within the range', () => {
    expect(weekDays('2026-12-16')).toEqual(['2026-12-14', '2026-12-15', '2026-12-16', '2026-12-17', '2026-12-18', '2026-12-19', '2026-12-20']);
    expect(weekDays('2026-12-16', 1)[0]).toBe('2026-12-21');
    const now = at('2026-12-16T12:00:00Z');
    expect(weekNavigation('2026-12-14', now)).toEqual({ earlier: false, later: true });
    expect(weekNavigation('2027-12-13', now)).toEqual({ earlier: true, later: false });
  });
});

describe('exam import', () => {
  const e = (name: string, startsAt: string, study = 'BaWiSo'): ExamRecord => ({
    name,
    study,
    ects: 4,
    startsAt,
    endsAt: startsAt.replace(/T(\d{2})/, (_m, h: string) => `T${String(Number(h) + 1).padStart(2, '0')}`),
  });

  it.each([
    ['not a list', { exams: [] }],
    ['empty name', [{ ...e('x', '2027-01-20T09:00:00+01:00'), name: ' ' }]],
    ['start without seconds', [{ ...e('x', '2027-01-20T09:00:00+01:00'), startsAt: '2027-01-20T09:00+01:00' }]],
    ['start without offset', [{ ...e('x', '2027-01-20T09:00:00+01:00'), startsAt: '2027-01-20T09:00:00' }]],
    ['end before start', [{ ...e('x', '2027-01-20T09:00:00+01:00'), endsAt: '2027-01-20T08:00:00+01:00' }]],
  ])('refuses an answer with %s', (_l, answer) => {
    expect(readExamAnswer(answer)).toBeNull();
  });

  it('merges with stored imports, later duplicate wins, sorted by start', () => {
    const stored = [e('Mathe', '2027-02-01T09:00:00+01:00'), e('Recht', '2027-01-10T09:00:00+01:00')];
    const fresh = [{ ...e(' Mathe ', '2027-02-01T08:00:00Z'), ects: 6 }, e('Mathe', '2027-02-01T09:00:00+01:00', 'Master')];
    const merged = mergeExamImports(stored, readExamAnswer(fresh)!);
    expect(merged.map((x) => [x.name, x.study, x.ects])).toEqual([
      ['Recht', 'BaWiSo', 4],
      [' Mathe ', 'BaWiSo', 6],
      ['Mathe', 'Master', 4],
    ]);
  });

  it('previous/next stops: future exams within a year and the target, by time', () => {
    const now = at('2026-12-16T12:00:00Z');
    const exams = [
      e('Alt', '2026-12-01T09:00:00+01:00'),
      e('Bald', '2027-01-10T09:00:00+01:00'),
      e('Fern', '2028-01-10T09:00:00+01:00'),
    ];
    const stops = examStops(exams, { date: '2026-12-20T08:00:00+01:00', name: 'Eigene' }, now);
    expect(stops.map((s) => s.name)).toEqual(['Eigene', 'Bald']);
  });
});

describe('choosing a day', () => {
  const now = at('2026-12-16T12:00:00Z');
  const toInstants = (day: string, time: string) => {
    const [y, m, d] = day.split('-').map(Number);
    const [hh, mm] = time.split(':').map(Number);
    return viennaInstants({ year: y, month: m, day: d, hour: hh, minute: mm, second: 0 });
  };
  const lpis: ExamRecord = { name: 'Mathematik', study: 'BaWiSo', ects: 4, startsAt: '2027-01-20T09:00:00+01:00', endsAt: '2027-01-20T11:00:00+01:00' };
  const area = (over: Partial<ExamArea> = {}): ExamArea => ({ date: '', name: '', imports: { wu: [lpis] }, ...over });

  it.each([
    ['an imported exam with an empty name field', area(), '2027-01-20', '', '', { date: lpis.startsAt, name: 'Mathematik', manual: [] }],
    ['an imported exam when the field names one', area(), '2027-01-20', 'Mathematik', '18:00', { date: lpis.startsAt, name: 'Mathematik', manual: [] }],
    ['a typed name takes the day at the time', area(), '2027-01-20', 'Lernen', '18:00', { date: '2027-01-20T18:00:00+01:00', name: 'Lernen', manual: ['Lernen'] }],
    ['default time 08:00, summer offset', area(), '2027-06-01', 'Recht', '', { date: '2027-06-01T08:00:00+02:00', name: 'Recht', manual: ['Recht'] }],
    ['unnamed target is no manual exam', area(), '2027-02-01', '', '09:30', { date: '2027-02-01T09:30:00+01:00', name: '', manual: [] }],
    [
      'a manual target replaces the old manual one',
      area({ date: '2027-02-01T09:30:00+01:00', name: 'Alt', imports: { wu: [lpis], manual: [{ name: 'Alt', study: '', startsAt: '2027-02-01T09:30:00+01:00', endsAt: '2027-02-01T10:30:00+01:00' }] } }),
      '2027-02-02',
      'Neu',
      '10:00',
      { date: '2027-02-02T10:00:00+01:00', name: 'Neu', manual: ['Neu'] },
    ],
  ])('%s', (_l, a, day, name, time, expected) => {
    const r = chooseDay(a, day, name, time, now, toInstants, viennaIso);
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect({ date: r.area.date, name: r.area.name, manual: (r.area.imports.manual ?? []).map((e) => e.name) }).toEqual(expected);
    for (const e of r.area.imports.manual ?? []) expect(parseZonedTime(e.endsAt)! - parseZonedTime(e.startsAt)!).toBe(3_600_000);
  });

  it.each([
    ['today, earlier', '2026-12-16', '08:00'],
    ['more than a year ahead', '2027-12-17', '08:00'],
    ['a time in the spring gap', '2027-03-28', '02:30'],
  ])('refuses %s', (_l, day, time) => {
    expect(chooseDay(area(), day, 'X', time, now, toInstants, viennaIso)).toEqual({ ok: false, reason: 'range' });
  });

  it('an import without countdown sets the first future exam; removing keeps the manual exams', () => {
    const later = { ...lpis, name: 'Später', startsAt: '2027-02-20T09:00:00+01:00', endsAt: '2027-02-20T10:00:00+01:00' };
    const past = { ...lpis, name: 'Vorbei', startsAt: '2026-12-01T09:00:00+01:00', endsAt: '2026-12-01T10:00:00+01:00' };
    const merged = applyExamImport({ date: '', name: '', imports: {} }, 'wu', [later, past, lpis], now);
    expect([merged.date, merged.name]).toEqual([lpis.startsAt, 'Mathematik']);
    expect(merged.imports.wu.map((e) => e.name)).toEqual(['Vorbei', 'Mathematik', 'Später']);
    const kept = applyExamImport({ date: '2027-03-01T08:00:00+01:00', name: 'Eigene', imports: {} }, 'wu', [lpis], now);
    expect(kept.name).toBe('Eigene');
    const manual = { name: 'M', study: '', startsAt: '2027-03-01T08:00:00+01:00', endsAt: '2027-03-01T09:00:00+01:00' };
    expect(clearTarget({ date: manual.startsAt, name: 'M', imports: { manual: [manual] } })).toEqual({ date: '', name: '', imports: { manual: [manual] } });
    expect(viennaIso(at('2026-07-01T06:00:00.700Z'))).toBe('2026-07-01T08:00:00+02:00');
  });
});
