import { describe, expect, it } from 'vitest';
import type { Course } from '../catalog/courses';
import { buildStartRequest, timingChanged, validatePlanForm, type PlanForm } from './start-request';

const PAGE = 'https://lpis.example/anmeldung?page=1';
const upcoming: Course = { number: '5141', title: 'Kurs', semester: 'WS 2026/27', status: 'upcoming', opens_at: '2026-09-01T14:00:00+02:00', target_url: PAGE };
const backup: Course = { ...upcoming, number: '5142' };
const open: Course = { number: '5150', title: 'Offen', semester: 'WS 2026/27', status: 'open', opens_at: '', target_url: PAGE };

const form = (over: Partial<PlanForm> = {}): PlanForm => ({
  courseText: '5141',
  courseUrl: PAGE,
  course: upcoming,
  backupText: '',
  backupUrl: '',
  backup: null,
  date: '2026-09-01',
  time: '14:00:00',
  timingChanged: false,
  ...over,
});

describe('validatePlanForm', () => {
  it.each([
    ['a selected course', {}, {}],
    ['an empty course field', { courseText: ' ', course: null }, { course: 'missingCourse' }],
    ['typed text without selection', { course: null }, { course: 'invalidCourse' }],
    ['another typed number', { courseText: '5142' }, { course: 'invalidCourse' }],
    ['another hidden page', { courseUrl: `${PAGE}2` }, { course: 'invalidCourse' }],
    ['backup text matching nothing', { backupText: '99' }, { fallback: 'invalidFallback' }],
    ['a selected backup', { backupText: '5142', backupUrl: PAGE, backup }, {}],
    ['a changed date that does not exist', { timingChanged: true, date: '2026-02-30' }, { timing: 'invalidTiming' }],
    ['a changed time inside the spring gap', { timingChanged: true, date: '2027-03-28', time: '02:30' }, { timing: 'invalidTiming' }],
    ['a changed time without seconds', { timingChanged: true, time: '14:05' }, {}],
    ['a changed time of the wrong form', { timingChanged: true, time: '2pm' }, { timing: 'invalidTiming' }],
    ['everything wrong', { courseText: '', course: null, backupText: 'x', timingChanged: true, date: '' }, { course: 'missingCourse', fallback: 'invalidFallback', timing: 'invalidTiming' }],
  ])('%s', (_label, over, expected) => {
    expect(validatePlanForm(form(over as Partial<PlanForm>))).toEqual(expected);
  });
});

describe('timingChanged', () => {
  const filled = { date: '2026-09-01', time: '14:00:00' };
  it.each([
    [filled, '2026-09-01', '14:00:00', false],
    [filled, '2026-09-01', '14:00', false],
    [filled, '2026-09-01', '14:00:01', true],
    [filled, '2026-09-02', '14:00:00', true],
    [filled, '', '', true],
    [null, '', '', false],
    [null, '2026-09-01', '09:00', true],
  ])('%j -> %s %s', (before, date, time, expected) => {
    expect(timingChanged(before, date, time)).toBe(expected);
  });
});

describe('buildStartRequest', () => {
  const base = { planId: 'p-1', accessToken: 'tok', backup: null, date: '2026-09-01', time: '14:00:00', changed: false };
  it.each([
    ['untouched upcoming course: its opening', { course: upcoming }, '2026-09-01 14:00:00'],
    ['one second later entered', { course: upcoming, changed: true, time: '14:00:01' }, '2026-09-01 14:00:01'],
    ['entered without seconds', { course: upcoming, changed: true, time: '13:59' }, '2026-09-01 13:59:00'],
    ['open course without opening', { course: open }, 'now'],
    ['full course without opening', { course: { ...open, status: 'full' } }, 'now'],
  ])('%s', (_label, over, start) => {
    const built = buildStartRequest({ ...base, ...over } as Parameters<typeof buildStartRequest>[0]);
    expect(built.ok && built.request.start_time).toBe(start);
  });

  it('sends the whole request, backup included or empty', () => {
    expect(buildStartRequest({ ...base, course: upcoming, backup })).toEqual({
      ok: true,
      request: {
        access_token: 'tok',
        target_url: PAGE,
        start_time: '2026-09-01 14:00:00',
        target_lv: '5141',
        fallback_url: PAGE,
        fallback_lv: '5142',
        plan_id: 'p-1',
      },
    });
    const plain = buildStartRequest({ ...base, accessToken: '', course: upcoming });
    expect(plain.ok && [plain.request.fallback_url, plain.request.fallback_lv, plain.request.access_token]).toEqual(['', '', '']);
  });

  it.each([
    ['no page', { ...upcoming, target_url: '' }],
    ['no number', { ...upcoming, number: '' }],
    ['upcoming without opening', { ...upcoming, opens_at: '' }],
    ['unknown status without opening', { ...open, status: 'weird' }],
  ])('rejects a course with %s locally', (_label, course) => {
    expect(buildStartRequest({ ...base, course })).toEqual({ ok: false, code: 'invalid_course' });
  });
});
