// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadIndexBody } from '../test-dom';
import { setLanguage } from '../i18n';
import { closeModal, MODAL_FADE_MS } from '../modal';
import { openExamDialog, type ExamPortal } from './exam-dialog';
import { memoryStore } from './test-store';
import type { ExamRecord } from './exam';
import { nextSnapshot, type PortalSnapshot } from './sync-state';

const NOW = Date.parse('2026-12-16T12:00:00Z'); // a Wednesday
let context = 'acc-1:wu';
const $ = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
const logLines = () => [...document.querySelectorAll('#status-log li')].map((l) => l.textContent ?? '');
const flush = () => new Promise((r) => setTimeout(r, 0));
const lpis: ExamRecord = { name: 'Mathematik', study: 'BaWiSo', ects: 4, startsAt: '2026-12-18T15:00:00+01:00', endsAt: '2026-12-18T17:00:00+01:00' };

function open(store: ReturnType<typeof memoryStore>, portal?: ExamPortal, now = () => NOW) {
  openExamDialog({ store, language: () => (document.documentElement.lang === 'en' ? 'en' : 'de'), context: () => context, now, portal });
}

beforeEach(() => {
  loadIndexBody();
  setLanguage('de');
  context = 'acc-1:wu';
});
afterEach(async () => {
  vi.useRealTimers();
  closeModal({ force: true });
  await new Promise((r) => setTimeout(r, MODAL_FADE_MS + 10)); // let the dialog's fade end
});

describe('exam dialog', () => {
  it('week strip from Monday marks imported exams; choosing that day takes the exam', () => {
    const store = memoryStore({ exam: { date: '', name: '', imports: { wu: [lpis] } } });
    open(store);
    const days = [...document.querySelectorAll<HTMLButtonElement>('.week-strip [data-day]')];
    expect(days.map((d) => d.dataset.day)).toEqual(['2026-12-14', '2026-12-15', '2026-12-16', '2026-12-17', '2026-12-18', '2026-12-19', '2026-12-20']);
    expect(days.map((d) => d.disabled)).toEqual([true, true, false, false, false, false, false]);
    expect(days[4].classList.contains('has-exam')).toBe(true);
    expect(days[4].getAttribute('aria-label')).toContain('Mathematik laut LPIS');
    expect($<HTMLButtonElement>('#week-earlier').disabled).toBe(true);
    days[4].click();
    expect(store.read('exam')).toMatchObject({ date: lpis.startsAt, name: 'Mathematik' });
    expect(logLines().some((l) => l.includes('Die Prüfung „Mathematik“ wurde eingetragen.'))).toBe(true);
    expect([...document.querySelectorAll('.flip-value')].map((e) => e.textContent)).toEqual(['02', '02', '00']);
    expect([...document.querySelectorAll('.flip-label')].map((e) => e.textContent)).toEqual(['Tage', 'Stunden', 'Minuten']);
  });

  it('a typed name at a time becomes a manual exam; removing logs the reset and keeps it', () => {
    const store = memoryStore({});
    open(store);
    const name = $<HTMLInputElement>('#exam-name');
    name.value = 'Lernen';
    name.dispatchEvent(new Event('input'));
    $<HTMLInputElement>('#exam-time').value = '18:30';
    $('#exam-time').dispatchEvent(new Event('change'));
    $<HTMLButtonElement>('#week-later').click();
    $<HTMLButtonElement>('.week-strip [data-day="2026-12-22"]').click();
    expect(store.read('exam')).toMatchObject({ date: '2026-12-22T18:30:00+01:00', name: 'Lernen' });
    expect((store.read('exam').imports as Record<string, ExamRecord[]>).manual.map((e) => e.name)).toEqual(['Lernen']);
    $<HTMLButtonElement>('#exam-remove').click();
    expect(store.read('exam')).toMatchObject({ date: '', name: '' });
    expect((store.read('exam').imports as Record<string, ExamRecord[]>).manual).toHaveLength(1);
    expect(logLines().some((l) => l.includes('Die Prüfungserinnerung wurde zurückgesetzt.'))).toBe(true);
  });

  it('refuses a day at a time already past, and the month view lists the whole month', () => {
    const store = memoryStore({});
    open(store);
    $<HTMLInputElement>('#exam-time').value = '08:00';
    $('#exam-time').dispatchEvent(new Event('change'));
    $<HTMLButtonElement>('.week-strip [data-day="2026-12-16"]').click();
    expect($('#exam-error').textContent).toBe('Bitte ein Datum in der Zukunft wählen, höchstens ein Jahr im Voraus.');
    expect(store.read('exam').date).toBe('');
    $<HTMLButtonElement>('#exam-month-toggle').click();
    expect($('#exam-month').hidden).toBe(false);
    expect(document.querySelectorAll('#exam-month [data-day]')).toHaveLength(31);
  });

  it('the name is saved 400 ms after typing when a date is set', () => {
    vi.useFakeTimers();
    const store = memoryStore({ exam: { date: lpis.startsAt, name: 'Mathematik', imports: { wu: [lpis] } } });
    open(store);
    const name = $<HTMLInputElement>('#exam-name');
    name.value = 'Mathe I';
    name.dispatchEvent(new Event('input'));
    vi.advanceTimersByTime(399);
    expect(store.read('exam').name).toBe('Mathematik');
    vi.advanceTimersByTime(1);
    expect(store.read('exam').name).toBe('Mathe I');
  });

  it('previous and next step through future exams by time', () => {
    const later = { ...lpis, name: 'Recht', startsAt: '2027-01-10T09:00:00+01:00', endsAt: '2027-01-10T10:00:00+01:00' };
    const store = memoryStore({ exam: { date: lpis.startsAt, name: 'Mathematik', imports: { wu: [lpis, later] } } });
    open(store);
    expect($<HTMLButtonElement>('#exam-prev').disabled).toBe(true);
    $<HTMLButtonElement>('#exam-next').click();
    expect(store.read('exam')).toMatchObject({ date: later.startsAt, name: 'Recht' });
    expect($<HTMLButtonElement>('#exam-next').disabled).toBe(true);
  });

  it('a refused save says so and keeps the stored values', () => {
    const store = memoryStore({ exam: { date: '', name: '', imports: { wu: [lpis] } } });
    open(store);
    store.refuseNext({ ok: false, code: 'STUDY_CONNECTION', message: 'x' });
    $<HTMLButtonElement>('.week-strip [data-day="2026-12-18"]').click();
    expect($('#exam-error').textContent).toBe('Der Prüfungs-Countdown konnte nicht gespeichert werden. Bitte erneut versuchen.');
    expect(store.read('exam').date).toBe('');
  });
});

describe('exam import', () => {
  const portal = (answer: () => Promise<unknown>): ExamPortal & { snapshots: unknown[] } => {
    const snapshots: unknown[] = [];
    let snap: PortalSnapshot | null = null;
    return {
      snapshots,
      supported: () => true,
      connected: () => true,
      sessionFalse: () => false,
      planActive: () => false,
      snapshot: () => snap,
      universityId: () => 'wu',
      fetchExams: answer,
      storeSnapshot: (e, f) => {
        snapshots.push([e, f]);
        snap = nextSnapshot(snap, e, f, NOW);
      },
    };
  };

  it('merges the answer and sets the first future exam when no countdown is set', async () => {
    const store = memoryStore({});
    open(store, portal(async () => [lpis, { ...lpis, startsAt: '2026-12-01T09:00:00+01:00', endsAt: '2026-12-01T10:00:00+01:00', name: 'Alt' }]));
    $<HTMLButtonElement>('#exam-sync').click();
    await flush();
    const exam = store.read('exam') as { date: string; imports: Record<string, ExamRecord[]> };
    expect(exam.date).toBe(lpis.startsAt);
    expect(exam.imports.wu.map((e) => e.name)).toEqual(['Alt', 'Mathematik']);
    expect($('#exam-sync').textContent).toBe('Synchronisiert');
  });

  it.each([
    ['a failing call', () => Promise.reject(new Error('x'))],
    ['a malformed answer', async () => [{ ...lpis, endsAt: lpis.startsAt }]],
  ])('%s stores nothing and says so', async (_l, answer) => {
    const store = memoryStore({});
    const p = portal(answer);
    open(store, p);
    $<HTMLButtonElement>('#exam-sync').click();
    await flush();
    expect(store.read('exam')).toEqual({ date: '', name: '', imports: {} });
    expect($('#exam-sync-status').textContent).toBe('Prüfungen konnten nicht synchronisiert werden. Prüfe deine WU-Verbindung. Noch nie synchronisiert.');
  });

  it('a university change during the call saves nothing', async () => {
    const store = memoryStore({});
    let release!: (v: unknown) => void;
    open(store, portal(() => new Promise((r) => (release = r))));
    $<HTMLButtonElement>('#exam-sync').click();
    context = 'acc-1:tuwien';
    release([lpis]);
    await flush();
    expect(store.read('exam')).toEqual({ date: '', name: '', imports: {} });
    expect($('.exam-tool').dataset.stale).toBe('true');
  });
});
