import { beforeEach, describe, expect, it } from 'vitest';
import type { Course } from '../catalog/courses';
import { loadIndexBody } from '../test-dom';
import { createPlanScreen, rejectionOf, type PlanScreen } from './plan-screen';

const PAGE = 'https://lpis.example/anmeldung?page=7';
const course = (number: string, extra: Partial<Course> = {}): Course => ({
  number,
  type: 'PI',
  title: `Kurs ${number}`,
  semester: 'SS 2027',
  status: 'upcoming',
  opens_at: '2027-03-02T14:00:00+01:00',
  target_url: PAGE,
  ...extra,
});

let catalog: Course[] = [];
let supported = true;
let screen: PlanScreen;
const value = (id: string) => (document.getElementById(id) as HTMLInputElement).value;

beforeEach(() => {
  loadIndexBody();
  sessionStorage.clear();
  localStorage.clear();
  catalog = [course('5141'), course('5142'), course('5143', { opens_at: '2027-03-02T14:01:00+01:00' })];
  supported = true;
  screen = createPlanScreen({
    courses: () => catalog,
    isSupported: () => supported,
    setEnrollmentInProgress: () => {},
    accessToken: async () => 'tok',
    now: () => Date.parse('2026-12-01T09:00:00Z'),
  });
});

describe('prepareNext', () => {
  it('selects course and backup, fills the opening and focuses the course field', () => {
    expect(screen.prepareNext(catalog[0], catalog[1])).toBe(true);
    expect([value('target-lv'), value('target-url'), value('fallback-lv'), value('fallback-url')]).toEqual(['5141', PAGE, '5142', PAGE]);
    expect([value('start-date'), value('start-time')]).toEqual(['2027-03-02', '14:00:00']);
    expect(document.getElementById('fallback-section')!.hidden).toBe(false);
    expect(document.activeElement?.id).toBe('target-lv');
    expect(sessionStorage.getItem('tavolenda_target_lv')).toBe('5141');
  });

  it.each([
    ['a course outside the catalog', () => [course('5141'), null] as const],
    ['a backup opening a minute later', () => [catalog[0], catalog[2]] as const],
    ['an unsupported university', () => {
      supported = false;
      return [catalog[0], null] as const;
    }],
  ])('refuses %s', (_label, args) => {
    const [c, b] = args();
    expect(screen.prepareNext(c, b)).toBe(false);
    expect(value('target-lv')).toBe('');
  });
});

describe('a replaced catalog', () => {
  it.each([
    ['finds the same course again', (old: Course[]) => old.map((c) => ({ ...c })), '5141'],
    ['takes the same number and semester on another page', (old: Course[]) => [{ ...old[0], target_url: `${PAGE}&b` }], '5141'],
    ['clears a course that is gone', () => [course('5150')], ''],
    ['clears a course that only exists closed elsewhere', (old: Course[]) => [{ ...old[0], target_url: `${PAGE}&b`, status: 'closed' }], ''],
  ])('%s', (_label, next, expected) => {
    screen.prepareNext(catalog[0], null);
    catalog = next(catalog);
    screen.catalogChanged();
    expect(value('target-lv')).toBe(expected);
    expect(screen.hasSelection()).toBe(expected !== '');
    if (expected) expect(value('target-url')).toBe(catalog[0].target_url);
    else expect([value('start-date'), value('start-time')]).toEqual(['', '']);
  });

  it('selects a typed number when exactly one open course has it', () => {
    const input = document.getElementById('target-lv') as HTMLInputElement;
    input.value = '5142';
    screen.catalogChanged();
    expect(screen.hasSelection()).toBe(true);
    input.value = '5141';
    input.dispatchEvent(new Event('input'));
    catalog = [course('5141'), course('5141', { semester: 'WS 2026/27' })];
    screen.catalogChanged();
    expect(screen.hasSelection()).toBe(false);
  });
});

describe('rejection places', () => {
  it.each([
    ['lpis_login_required', 'session'],
    ['unsupported', 'session'],
    ['invalid_course', 'course'],
    ['fallback_mismatch', 'fallback'],
    ['maintenance', 'general'],
    ['plan_cancelled', 'general'],
    ['something_new', 'general'],
  ])('%s -> %s', (code, place) => expect(rejectionOf(code)[0]).toBe(place));
});
