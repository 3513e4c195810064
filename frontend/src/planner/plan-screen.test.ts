// @vitest-environment jsdom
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

describe('results and language', () => {
  it('rebuilds the confirmation page in the new language and publishes the plan states', async () => {
    const { setLanguage } = await import('../i18n');
    setLanguage('de');
    document.body.innerHTML = '';
    loadIndexBody();
    const listeners = new Map<string, (p: unknown) => void>();
    const started: unknown[] = [];
    window.tavolenda = {
      App: {
        StartPlan: async (request: unknown) => {
          started.push(request);
          return { Started: true, Code: 'started' };
        },
      },
      runtime: {
        EventsOn: (name, cb) => {
          listeners.set(name, cb);
          return () => listeners.delete(name);
        },
        EventsEmit: () => null,
        BrowserOpenURL: () => null,
      },
    };
    const states: string[] = [];
    const onState = (e: Event) => states.push((e as CustomEvent<{ phase: string; source: string }>).detail.phase);
    window.addEventListener('tavolenda:plan-state', onState);
    const s = createPlanScreen({
      courses: () => catalog,
      isSupported: () => true,
      setEnrollmentInProgress: () => {},
      accessToken: async () => 'tok',
      now: () => Date.parse('2026-12-01T09:00:00Z'),
    });
    s.prepareNext(catalog[0], null);
    document.getElementById('btn-start-sniper')!.click();
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(s.phase()).toBe('armed');
    expect(started).toHaveLength(1);
    listeners.get('snipe_success')!('<body><div class="row"><span class="label">Kurs</span><span class="value">5141</span></div></body>');
    const frame = document.getElementById('mini-browser') as HTMLIFrameElement;
    expect(frame.hidden).toBe(false);
    expect(frame.srcdoc).toContain('<h1>Erfolgreich angemeldet</h1>');
    setLanguage('en');
    expect(frame.srcdoc).toContain('<h1>Successfully enrolled</h1>');
    expect(document.querySelector('#log-bento-container .activity-head h2')!.textContent).toBe('Enrollment Confirmation');
    expect(states).toEqual(['starting', 'armed']);
    expect(s.phase()).toBe('idle');
    window.removeEventListener('tavolenda:plan-state', onState);
    setLanguage('de');
    delete window.tavolenda;
  });
});
