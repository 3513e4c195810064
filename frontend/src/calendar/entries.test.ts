import { describe, expect, it } from 'vitest';
import {
  calendarErrorBanner,
  calendarSelection,
  checkCalendarPackage,
  onPortalOrigin,
  reminderSummary,
  semesterEnd,
  type CalendarPackage,
} from './entries';

const at = (iso: string) => Date.parse(iso);
const now = at('2026-02-01T09:00:00Z');
const LPIS = 'https://lpis.wu.ac.at';
const pkg = (over: Partial<CalendarPackage> = {}): CalendarPackage => ({
  number: '5141',
  title: 'Marketing',
  semester: 'SS 2026',
  status: 'upcoming',
  registrationUrl: 'https://lpis.wu.ac.at/kursanmeldung/x?lv=5141',
  opensAt: '2026-02-10T09:00:00+01:00',
  closesAt: '2026-02-20T09:00:00+01:00',
  ...over,
});

describe('calendar eligibility', () => {
  it.each<[string, Partial<CalendarPackage>, string | null]>([
    ['eligible', {}, null],
    ['not upcoming', { status: 'open' }, 'status'],
    ['three digits', { number: '514' }, 'number'],
    ['empty title', { title: '' }, 'title'],
    ['control character in title', { title: 'Mark\u0007eting' }, 'title'],
    ['lone surrogate in title', { title: 'Mark\uD800' }, 'title'],
    ['title of 501 characters', { title: 'ü'.repeat(501) }, 'title'],
    ['title of 500 emoji', { title: '🙂'.repeat(500) }, null],
    ['page over http', { registrationUrl: 'http://lpis.wu.ac.at/x' }, 'page'],
    ['page on another host', { registrationUrl: 'https://lpis.wu.ac.at.evil.test/x' }, 'page'],
    ['page with credentials', { registrationUrl: 'https://a:b@lpis.wu.ac.at/x' }, 'page'],
    ['opening without zone', { opensAt: '2026-02-10T09:00:00' }, 'opening'],
    ['opening passed', { opensAt: '2026-02-01T09:00:00Z' }, 'past'],
    ['opening after the summer semester', { opensAt: '2026-10-01T00:00:00+02:00' }, 'semester_end'],
    ['opening just before the summer semester ends', { opensAt: '2026-09-30T23:59:59+02:00', closesAt: null }, null],
    ['semester without a year', { semester: 'SU' }, 'semester_end'],
    ['closing before opening', { closesAt: '2026-02-09T09:00:00+01:00' }, 'closing'],
    ['backup eligible', { backup: { ...pkg({ number: '5142' }), eligibleBackup: true } }, null],
    ['backup not an eligible backup', { backup: { ...pkg({ number: '5142' }), eligibleBackup: false } }, 'backup'],
    ['backup other opening', { backup: { ...pkg({ number: '5142', opensAt: '2026-02-10T10:00:00+01:00' }), eligibleBackup: true } }, 'backup'],
    ['backup other semester', { backup: { ...pkg({ number: '5142', semester: 'WS 2025/26' }), eligibleBackup: true } }, 'backup'],
  ])('%s', (_l, over, problem) => {
    const r = checkCalendarPackage(pkg(over), now, LPIS);
    expect(r.ok ? null : r.problem).toBe(problem);
  });

  it.each([
    ['WS 2026/27', '2027-02-28T23:00:00Z'],
    ['SS 2026', '2026-09-30T22:00:00Z'],
    ['WS 2026/28', null],
    ['SU', null],
  ])('end of %s', (semester, end) => expect(semesterEnd(semester)).toBe(end === null ? null : at(end)));

  it.each([
    ['https://lpis.wu.ac.at/a', LPIS, true],
    ['https://lpis.wu.ac.at:8443/a', LPIS, false],
    ['http://127.0.0.1:8081/a', 'http://127.0.0.1:8081', true],
    ['http://127.0.0.1:8082/a', 'http://127.0.0.1:8081', false],
    ['http://portal.example/a', 'http://portal.example', false],
    ['not a url', LPIS, false],
  ])('page %s on %s: %s', (url, origin, ok) => expect(onPortalOrigin(url, origin)).toBe(ok));

  it('selection leaves out excluded keys; one failing upcoming package makes it invalid', () => {
    const list = [pkg(), pkg({ number: '5142' }), pkg({ number: '5143', status: 'open' })];
    const s = calendarSelection(list, new Set(['5142:SS 2026']), now, LPIS);
    expect(s.selected.map((e) => e.course.number)).toEqual(['5141']);
    expect(s.valid).toBe(true);
    const bad = calendarSelection([...list, pkg({ number: '5144', opensAt: '2026-11-01T09:00:00+01:00' })], new Set(), now, LPIS);
    expect(bad.valid).toBe(false);
    expect(bad.problems).toEqual([{ key: '5144:SS 2026', problem: 'semester_end' }]);
  });
});

describe('card texts', () => {
  it.each([
    [[1440, 15], 'de', 'Erinnerung 1 Tag und 15 Min vorher'],
    [[5, 60, 1440], 'de', 'Erinnerung 1 Tag, 1 Std und 5 Min vorher'],
    [[15], 'en', 'Reminder 15 min before'],
    [[], 'de', 'Ohne Erinnerung.'],
  ] as const)('reminders %j (%s)', (minutes, lang, text) => expect(reminderSummary(minutes, lang)).toBe(text));

  it.each([
    ['calendar_authorization_denied', false, 'calendar_err_cancelled', undefined],
    ['calendar_connection_cancelled', true, 'calendar_err_expired', 'reconnect'],
    ['calendar_cloud_choice_required', false, 'calendar_err_cloud', 'settings'],
    ['native_permission', true, 'calendar_err_native_permission', 'system_settings'],
    ['calendar_reconnect_required', true, 'calendar_err_expired', 'reconnect'],
    ['calendar_permission_missing', false, 'calendar_err_expired', 'reconnect'],
    ['calendar_offline_permission_missing', true, 'calendar_err_expired', 'reconnect'],
    ['calendar_setup_required', true, 'calendar_err_setup', undefined],
    ['calendar_authorization_unavailable', true, 'calendar_err_unavailable', undefined],
    ['calendar_sync_failed', true, 'calendar_err_sync', undefined],
    ['calendar_sync_failed', false, 'calendar_err_connect', undefined],
  ])('%s (active %s)', (code, active, key, action) => {
    expect(calendarErrorBanner(code, active)).toEqual(action ? { key, action } : { key });
  });
});
