import { describe, expect, it } from 'vitest';
import { sameJson } from './json';
import { MAX_AREA_BYTES, STUDY_AREAS, defaultAreaValue, isStoredSemester, isValidArea } from './validate';

const grade = { name: 'Mathematik', grade: 2, ects: 4, sst: 2, type: 'PI', date: '01.02.2026', grade_text: 'Gut', semester: 'WS 2025/26', key: 'k' };
const exam = { name: 'Statistik', study: 'BaWiSo', ects: 4, startsAt: '2027-01-20T10:00:00+01:00', endsAt: '2027-01-20T11:30:00+01:00' };
const course = { number: '1234', semester: 'WS 2026/27', title: 'Mikroökonomie', type: 'VUE', ects: 4.5 };
const wish = (courses: unknown[]) => ({ wu: { version: 3, courses } });

describe('isValidArea', () => {
  it('accepts every default value', () => {
    for (const area of STUDY_AREAS) expect(isValidArea(area, defaultAreaValue(area)), area).toBe(true);
  });

  it.each([
    ['grades', { records: [grade, { name: 'Eigene', grade: 0 }], positiveOnly: false }, true],
    ['grades', { records: [{ ...grade, grade: 6 }], positiveOnly: true }, false],
    ['grades', { records: [{ ...grade, grade: 1.5 }], positiveOnly: true }, false],
    ['grades', { records: [{ ...grade, grade: -1 }], positiveOnly: true }, false],
    ['grades', { records: [{ ...grade, grade: '2' }], positiveOnly: true }, false],
    ['grades', { records: [{ ...grade, name: '' }], positiveOnly: true }, false],
    ['grades', { records: [{ ...grade, name: 'x'.repeat(501) }], positiveOnly: true }, false],
    ['grades', { records: [{ ...grade, ects: 61 }], positiveOnly: true }, false],
    ['grades', { records: [{ ...grade, sst: 101 }], positiveOnly: true }, false],
    ['grades', { records: [{ ...grade, semester: 'x'.repeat(101) }], positiveOnly: true }, false],
    ['grades', { records: [{ ...grade, key: 'x'.repeat(600) }], positiveOnly: true }, true],
    ['grades', { records: [{ ...grade, key: 'x'.repeat(601) }], positiveOnly: true }, false],
    ['grades', { records: [{ ...grade, teacher: 'X' }], positiveOnly: true }, false],
    ['grades', { records: Array(500).fill({ name: 'a', grade: 1 }), positiveOnly: true }, true],
    ['grades', { records: Array(501).fill({ name: 'a', grade: 1 }), positiveOnly: true }, false],
    ['grades', { records: [], positiveOnly: 'true' }, false],
    ['grades', { records: [] }, false],
    ['grades', { records: [], positiveOnly: true, extra: 1 }, false],
    ['ects', { current: 90, target: 180 }, true],
    ['ects', { current: 0, target: 120 }, true],
    ['ects', { current: 100_000, target: 240 }, true],
    ['ects', { current: 90, target: 150 }, false],
    ['ects', { current: -1, target: 180 }, false],
    ['ects', { current: 100_001, target: 180 }, false],
    ['ects', { current: '90', target: 180 }, false],
    ['ects', { current: 90 }, false],
    ['exam', { date: '2027-01-20T08:00:00.000Z', name: 'Statistik', imports: {} }, true],
    ['exam', { date: '2027-01-20T08:00', name: '', imports: {} }, true],
    ['exam', { date: 'morgen', name: '', imports: {} }, false],
    ['exam', { date: '2027-01-20T08:00:00.0000000000000000000Z', name: '', imports: {} }, false],
    ['exam', { date: '', name: 'x'.repeat(501), imports: {} }, false],
    ['exam', { date: '', name: '', imports: { wu: [exam] } }, true],
    ['exam', { date: '', name: '', imports: { 'wu-2_b': [{ name: 'Statistik', study: '', startsAt: exam.startsAt, endsAt: exam.endsAt }] } }, true],
    ['exam', { date: '', name: '', imports: { WU: [exam] } }, false],
    ['exam', { date: '', name: '', imports: { '1wu': [exam] } }, false],
    ['exam', { date: '', name: '', imports: { ['w'.repeat(41)]: [exam] } }, false],
    ['exam', { date: '', name: '', imports: Object.fromEntries(Array.from({ length: 31 }, (_, i) => [`s${i}`, []])) }, false],
    ['exam', { date: '', name: '', imports: { wu: [{ ...exam, startsAt: '2027-01-20T10:00:00' }] } }, false],
    ['exam', { date: '', name: '', imports: { wu: [{ ...exam, endsAt: exam.startsAt }] } }, false],
    ['exam', { date: '', name: '', imports: { wu: [{ ...exam, endsAt: '2027-01-20T09:30:00Z' }] } }, true],
    ['exam', { date: '', name: '', imports: { wu: [{ ...exam, name: '' }] } }, false],
    ['exam', { date: '', name: '', imports: { wu: [{ ...exam, room: 'H1' }] } }, false],
    ['exam', { date: '', name: '', imports: { wu: Array(501).fill(exam) } }, false],
    ['wishlist', wish([course, { ...course, number: '0042', fallback: { ...course, number: '4321' } }]), true],
    ['wishlist', wish([{ ...course, semester: 'SS 2027' }, { ...course, semester: 'SU' }]), true],
    ['wishlist', wish([{ ...course, fallback: { ...course } }]), false],
    ['wishlist', wish([{ ...course, fallback: { ...course, number: '4321', fallback: { ...course, number: '1111' } } }]), false],
    ['wishlist', wish([{ ...course, number: '123' }]), false],
    ['wishlist', wish([{ ...course, number: 1234 }]), false],
    ['wishlist', wish([{ ...course, title: '' }]), false],
    ['wishlist', wish([{ ...course, type: 'x'.repeat(41) }]), false],
    ['wishlist', wish([{ ...course, ects: 4.25 }]), true],
    ['wishlist', wish([{ ...course, ects: 4.255 }]), false],
    ['wishlist', wish([{ ...course, ects: 1001 }]), false],
    ['wishlist', wish(Array(101).fill(course)), false],
    ['wishlist', { wu: { version: 2, courses: [] } }, false],
    ['wishlist', { wu: { version: 3 } }, false],
    ['wishlist', { 'Bad Key': { version: 3, courses: [] } }, false],
    ['wishlist', [], false],
    ['unknown', {}, false],
    ['grades', null, false],
  ])('%s %j -> %s', (area, value, want) => {
    expect(isValidArea(area, value)).toBe(want);
  });

  it('refuses a value above 262,144 bytes as JSON', () => {
    const courses = (n: number, title: string) => Array.from({ length: n }, () => ({ ...course, title }));
    const lists: Record<string, unknown> = {};
    for (let i = 0; i < 30; i++) lists[`u${i}`] = { version: 3, courses: courses(100, 'ä'.repeat(40)) };
    const bytes = new TextEncoder().encode(JSON.stringify(lists)).length;
    expect(bytes).toBeGreaterThan(MAX_AREA_BYTES);
    expect(isValidArea('wishlist', lists)).toBe(false);
    const small: Record<string, unknown> = { u0: { version: 3, courses: courses(100, 'a'.repeat(40)) } };
    expect(isValidArea('wishlist', small)).toBe(true);
  });
});

describe('isStoredSemester', () => {
  it.each([
    ['WS 2026/27', true],
    ['WS 2099/00', true],
    ['SS 2027', true],
    ['SU', true],
    ['WS 2026/28', false],
    ['WS 2026', false],
    ['SS 2027/28', false],
    ['ws 2026/27', false],
    ['WS2026/27', false],
    ['SU 2027', false],
    ['', false],
  ])('%j -> %s', (label, want) => {
    expect(isStoredSemester(label)).toBe(want);
  });
});

describe('sameJson', () => {
  it.each([
    [{ a: 1, b: [1, { c: 2, d: 3 }] }, { b: [1, { d: 3, c: 2 }], a: 1 }, true],
    [[1, 2], [2, 1], false],
    [{ a: 1 }, { a: 1, b: 2 }, false],
    [{ a: null }, {}, false],
    [{ a: 1, b: undefined }, { a: 1 }, true],
    ['1', 1, false],
    [{}, [], false],
  ])('%j vs %j -> %s', (a, b, want) => {
    expect(sameJson(a, b)).toBe(want);
    expect(sameJson(b, a)).toBe(want);
  });
});
