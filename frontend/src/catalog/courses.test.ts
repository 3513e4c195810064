import { describe, expect, it } from 'vitest';
import {
  eligibleBackups,
  isCurrentCourse,
  normaliseSemester,
  openingDateTime,
  resolvePackage,
  searchCourses,
  type Course,
} from './courses';

const PAGE = 'https://lpis.example/anmeldung?page=1';
const course = (number: string, extra: Partial<Course> = {}): Course => ({
  number,
  type: 'PI',
  title: `Kurs ${number}`,
  semester: 'WS 2026/27',
  status: 'upcoming',
  opens_at: '2026-09-01T14:00:00+02:00',
  target_url: PAGE,
  ...extra,
});
const numbers = (cs: Course[]) => cs.map((c) => c.number);

describe('searchCourses', () => {
  const catalog = [
    course('1299', { title: 'Statistik Grundlagen', status: 'closed' }),
    course('1234', { title: 'Mikroökonomie' }),
    course('1201', { title: 'Statistik', status: 'open' }),
    course('1200', { title: 'Buchhaltung', type: 'VUE', status: 'full' }),
    course('5120', { title: 'Recht' }),
    course('1234', { title: 'Mikroökonomie', target_url: '' }),
  ];

  it.each([
    ['12', 8, ['1234', '1201', '1200', '1299']],
    ['1234', 8, ['1234']],
    ['  ', 8, []],
    ['statistik', 8, ['1201', '1299']],
    ['STATISTIK grundl', 8, ['1299']],
    ['vue buch', 8, ['1200']],
    ['MIKROÖKONOMIE', 8, ['1234']],
    ['12', 2, ['1234', '1201']],
  ])('query %j (limit %i)', (query, limit, expected) => {
    expect(numbers(searchCourses(catalog, query, limit))).toEqual(expected);
  });

  it('puts an exact number first and keeps the duplicate with a registration page', () => {
    const found = searchCourses(catalog, '1234', 8);
    expect(found[0].target_url).toBe(PAGE);
    const withExact = searchCourses([course('1235', { status: 'upcoming' }), course('123', { status: 'closed' })], '123', 8);
    expect(numbers(withExact)).toEqual(['123', '1235']);
  });

  it('lists everything for an empty query only when allowed', () => {
    expect(searchCourses(catalog, '', 61)).toEqual([]);
    expect(numbers(searchCourses(catalog, '', 61, true))).toEqual(['1234', '5120', '1201', '1200', '1299']);
  });

  it('keeps one record per number and semester, ignoring case', () => {
    const found = searchCourses(
      [course('4000', { semester: 'ws 2026/27', status: 'closed' }), course('4000', { semester: 'WS 2026/27' }), course('4000', { semester: 'SS 2027' })],
      '4000',
      8,
    );
    expect(found.map((c) => [c.semester, c.status])).toEqual([
      ['WS 2026/27', 'upcoming'],
      ['SS 2027', 'upcoming'],
    ]);
  });
});

describe('openingDateTime and eligibleBackups', () => {
  it('reads the opening as Vienna date and minute', () => {
    expect(openingDateTime(course('1000', { opens_at: '2026-09-01T12:00:59Z' }))).toEqual({ date: '2026-09-01', time: '14:00:00' });
    expect(openingDateTime(course('1000', { opens_at: '' }))).toBeNull();
    expect(openingDateTime(course('1000', { opens_at: 'morgen' }))).toBeNull();
  });

  it('offers upcoming courses of the same page and opening minute only', () => {
    const main = course('5141');
    const all = [
      main,
      course('5142', { opens_at: '2026-09-01T14:00:30+02:00' }),
      course('5143', { opens_at: '2026-09-01T14:01:00+02:00' }),
      course('5144', { target_url: `${PAGE}2` }),
      course('5145', { status: 'open' }),
      course('5141', { semester: 'SS 2027' }),
      course('5146', { opens_at: '2026-09-01T12:00:00Z' }),
    ];
    expect(numbers(eligibleBackups(main, all))).toEqual(['5142', '5146']);
    expect(eligibleBackups(course('5141', { opens_at: '' }), all)).toEqual([]);
  });
});

describe('isCurrentCourse', () => {
  const at = (iso: string) => Date.parse(iso);
  it.each([
    ['winter course in February', course('1000'), '2027-02-28T22:59:59Z', true],
    ['winter course on 1 March (Vienna)', course('1000'), '2027-02-28T23:00:00Z', false],
    ['winter course, closing later', course('1000', { closes_at: '2027-06-01T00:00:00+02:00' }), '2027-03-01T08:00:00Z', false],
    ['summer course in September', course('1000', { semester: 'SoSe 2027' }), '2027-09-30T12:00:00Z', true],
    ['summer course on 1 October', course('1000', { semester: 'SS 2027' }), '2027-09-30T22:00:00Z', false],
    ['closed course', course('1000', { status: 'closed' }), '2026-08-01T00:00:00Z', false],
    ['closing passed', course('1000', { closes_at: '2026-09-10T00:00:00+02:00' }), '2026-09-10T00:00:00+02:00', false],
    ['bad semester', course('1000', { semester: 'WS 2026/28' }), '2026-08-01T00:00:00Z', false],
    ['number of three digits', course('123'), '2026-08-01T00:00:00Z', false],
    ['no title', course('1000', { title: '  ' }), '2026-08-01T00:00:00Z', false],
    ['ECTS with two decimals', course('1000', { ects: 7.55 }), '2026-08-01T00:00:00Z', true],
    ['ECTS with three decimals', course('1000', { ects: 7.555 }), '2026-08-01T00:00:00Z', false],
    ['summer university, opening today', course('1000', { semester: 'SU', opens_at: '2026-07-01T09:00:00+02:00' }), '2026-07-01T20:00:00Z', true],
    ['summer university, opened yesterday', course('1000', { semester: 'SU', opens_at: '2026-07-01T09:00:00+02:00' }), '2026-07-01T22:30:00Z', false],
    ['summer university, closing ahead', course('1000', { semester: 'SU', opens_at: '', closes_at: '2026-08-01T00:00:00Z' }), '2026-07-20T00:00:00Z', true],
  ])('%s', (_label, c, now, expected) => {
    expect(isCurrentCourse(c, at(now))).toBe(expected);
  });
});

describe('normaliseSemester', () => {
  it.each([
    ['WiSe 2025', 'WS 2025/26'],
    [' ws2026/27 ', 'WS 2026/27'],
    ['WS 2099/00', 'WS 2099/00'],
    ['WS 2026/28', null],
    ['SoSe 2026', 'SS 2026'],
    ['SS 2026/27', null],
    ['su', 'SU'],
    ['WS 1999', null],
    ['', null],
  ])('%j', (label, expected) => expect(normaliseSemester(label)).toBe(expected));
});

describe('resolvePackage', () => {
  const now = Date.parse('2026-08-01T00:00:00Z');
  const entry = (number: string, fallback?: string) => ({
    number,
    semester: 'WS 2026/27',
    title: `Kurs ${number}`,
    type: 'PI',
    ...(fallback ? { fallback: { number: fallback, semester: 'WS 2026/27', title: `Kurs ${fallback}`, type: 'PI' } } : {}),
  });

  it('finds course and backup, trying each candidate page in turn', () => {
    const other = `${PAGE}&other`;
    const catalog = [
      course('5141'),
      course('5141', { target_url: other, status: 'open' }),
      course('5142', { target_url: other }),
      course('5142', { target_url: other, opens_at: '2026-09-01T14:00:00+02:00', status: 'open' }),
    ];
    const plain = resolvePackage(entry('5141'), catalog, now);
    expect(plain).toEqual({ ok: true, course: catalog[0], backup: null });
    const withBackup = resolvePackage(entry('5141', '5142'), catalog, now);
    expect(withBackup).toEqual({ ok: true, course: catalog[1], backup: catalog[2] });
  });

  it.each([
    ['course gone', [course('5142')], entry('5141'), 'course'],
    ['course closed', [course('5141', { status: 'closed' })], entry('5141'), 'course'],
    ['backup a minute later', [course('5141'), course('5142', { opens_at: '2026-09-01T14:01:00+02:00' })], entry('5141', '5142'), 'fallback'],
    ['backup missing', [course('5141')], entry('5141', '5142'), 'fallback'],
  ])('%s', (_label, catalog, e, problem) => {
    expect(resolvePackage(e, catalog, now)).toEqual({ ok: false, problem });
  });
});
