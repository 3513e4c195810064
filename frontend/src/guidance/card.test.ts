// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadIndexBody } from '../test-dom';
import { setLanguage } from '../i18n';
import { highlightTarget, initNextStepCard } from './card';
import type { NextStepInput } from './next-step';

const now = Date.parse('2026-02-01T10:00:00Z');
let input: NextStepInput;

beforeEach(() => {
  loadIndexBody();
  setLanguage('de');
  input = {
    now,
    blocked: false,
    planActive: false,
    lastResultUnclear: false,
    history: { status: 'read', entries: [] },
    wishListFocused: false,
    catalogEmpty: false,
    session: 'unknown',
    courseText: '5141',
    course: { number: '5141', done: false },
    backupText: '',
    backupValid: false,
    timingValid: true,
    packages: [],
    visibleHelp: new Set(),
  };
});
afterEach(() => vi.useRealTimers());

describe('next-step card', () => {
  it('renders the step in both languages, runs its action and hides when nothing is due', () => {
    const calls: string[] = [];
    const container = document.getElementById('planner-bento-container')!;
    const card = initNextStepCard(container, { inputs: () => input, actions: { 'review-plan': (s) => calls.push(s.id) }, language: () => (document.documentElement.lang === 'en' ? 'en' : 'de') });
    const el = document.getElementById('next-action')!;
    expect(container.firstElementChild).toBe(el);
    expect(el.dataset.step).toBe('review-plan');
    expect(el.querySelector('.next-action-title')!.textContent).toBe('LV 5141: Eingaben vorbereitet');
    expect(el.querySelector('.next-action-detail')!.textContent).toBe('Die Uni-Sitzung wird beim Start geprüft.');
    expect([...el.querySelectorAll('.next-action-progress li')].map((li) => li.textContent)).toEqual(['LV · erledigt', 'Termin · erledigt', 'Start · aktuell']);
    setLanguage('en');
    expect(el.querySelector('.next-action-button')!.textContent).toBe('Review & start');
    (el.querySelector('.next-action-button') as HTMLButtonElement).click();
    expect(calls).toEqual(['review-plan']);
    input = { ...input, planActive: true };
    card.refresh();
    expect(el.hidden).toBe(true);
    card.dispose();
  });

  it('re-evaluates every 15 seconds; a saved course opening later names its time', () => {
    vi.useFakeTimers();
    const card = initNextStepCard(document.getElementById('planner-bento-container')!, { inputs: () => input, actions: {}, language: () => 'de' });
    expect(card.current()?.id).toBe('review-plan');
    input = {
      ...input,
      courseText: '',
      course: null,
      packages: [{ planKey: 'a', number: '5142', title: 'Marketing', status: 'upcoming', opensAt: Date.parse('2026-02-03T07:00:00Z'), closesAt: null, done: false }],
    };
    vi.advanceTimersByTime(14_999);
    expect(card.current()?.id).toBe('review-plan');
    vi.advanceTimersByTime(1);
    expect(card.current()?.id).toBe('resume-package');
    expect(document.querySelector('.next-action-detail')!.textContent).toBe('Marketing · Ab Di., 03.02., 08:00');
    expect(document.querySelector('.next-action-button')).toBeNull(); // no action given
    card.dispose();
  });

  it('highlights a target for one second', () => {
    vi.useFakeTimers();
    const field = document.createElement('input');
    highlightTarget(field);
    expect(field.classList.contains('next-action-target')).toBe(true);
    vi.advanceTimersByTime(1_000);
    expect(field.classList.contains('next-action-target')).toBe(false);
  });
});
