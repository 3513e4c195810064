// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadIndexBody } from '../test-dom';
import { setLanguage } from '../i18n';
import { closeModal, MODAL_FADE_MS } from '../modal';
import { initCampusCards } from './cards';
import { openEctsDialog } from './ects-dialog';
import type { CampusStore, CampusViewDeps } from './view-deps';
import { memoryStore } from './test-store';
import { nextSnapshot, type PortalSnapshot } from './sync-state';
import type { EctsPortal } from './ects-dialog';

let context = 'acc-1:wu';
const deps = (store: CampusStore, now = () => Date.parse('2026-12-16T12:00:00Z')): CampusViewDeps => ({
  store,
  language: () => (document.documentElement.lang === 'en' ? 'en' : 'de'),
  context: () => context,
  now,
});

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

describe('stat cards', () => {
  it('show ECTS with a bar of at most 100 %, the positive average and the countdown; follow language and store', () => {
    const store = memoryStore({
      ects: { current: 200, target: 180 },
      grades: { records: [{ name: 'A', grade: 1, ects: 4 }, { name: 'B', grade: 2, ects: 12 }, { name: 'C', grade: 5, ects: 6 }] },
      exam: { date: '2026-12-18T15:00:00+01:00', name: 'Mathe', imports: {} },
    });
    const cards = initCampusCards(deps(store));
    expect(document.getElementById('status-ects')!.textContent).toBe('200 / 180');
    expect((document.querySelector('#btn-ects .stat-bar-fill') as HTMLElement).style.width).toBe('100%');
    expect(document.getElementById('status-gpa')!.textContent).toBe('Ø 1,75');
    expect(document.getElementById('status-exam')!.textContent).toBe('2d 2h');
    expect(document.querySelector('#btn-exam .stat-title')!.textContent).toBe('Prüfungs-Timer');
    setLanguage('en');
    expect(document.getElementById('status-gpa')!.textContent).toBe('Ø 1.75');
    expect(document.querySelector('#btn-exam .stat-title')!.textContent).toBe('Exam Timer');
    store.remote('ects', { current: 90, target: 180 });
    expect((document.querySelector('#btn-ects .stat-bar-fill') as HTMLElement).style.width).toBe('50%');
    cards.dispose();
  });

  it('the countdown is refreshed every minute and ends with the exam day', () => {
    vi.useFakeTimers();
    let now = Date.parse('2026-12-18T13:58:30Z'); // 14:58:30 in Vienna
    const store = memoryStore({ exam: { date: '2026-12-18T15:00:00+01:00', name: 'Mathe', imports: {} } });
    const cards = initCampusCards(deps(store, () => now));
    const label = () => document.getElementById('status-exam')!.textContent;
    expect(label()).toBe('0d 0h');
    now += 60_000;
    vi.advanceTimersByTime(60_000);
    expect(label()).toBe('0d 0h');
    now += 60_000;
    vi.advanceTimersByTime(60_000);
    expect(label()).toBe('Heute!');
    now = Date.parse('2026-12-18T23:00:00Z'); // midnight in Vienna
    vi.advanceTimersByTime(60_000);
    expect(label()).toBe('Nicht gesetzt');
    expect(store.read('exam').date).toBe('2026-12-18T15:00:00+01:00');
    cards.dispose();
  });
});

describe('ECTS dialog', () => {
  const dial = () => document.getElementById('ects-dial')!;
  const key = (k: string) => dial().dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));

  it('dial keys save through the store and keep the slider attributes current', () => {
    const store = memoryStore({ ects: { current: 10, target: 180 } });
    openEctsDialog(deps(store));
    expect(dial().getAttribute('role')).toBe('slider');
    expect(dial().getAttribute('aria-valuemax')).toBe('180');
    dial().focus();
    const steps: Array<[string, number]> = [['ArrowUp', 11], ['PageUp', 21], ['ArrowLeft', 20], ['PageDown', 10], ['End', 180], ['ArrowRight', 180], ['Home', 0], ['ArrowDown', 0]];
    for (const [k, value] of steps) {
      key(k);
      expect(store.read('ects').current, k).toBe(value);
      expect(dial().getAttribute('aria-valuenow')).toBe(String(value));
    }
    expect(document.getElementById('ects-message')!.textContent).toBe('Mit 22,5 ECTS pro Semester bist du in 8 Semestern fertig.');
    expect(document.activeElement).toBe(dial());
  });

  it('typed values: whole numbers within the target only; others warn and restore', () => {
    const store = memoryStore({ ects: { current: 30, target: 120 } });
    openEctsDialog(deps(store));
    const input = () => document.getElementById('ects-current-input') as HTMLInputElement;
    const type = (v: string) => {
      input().value = v;
      input().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    };
    type('100');
    expect(store.read('ects').current).toBe(100);
    expect(document.getElementById('ects-message')!.textContent).toBe('Fast geschafft. Noch 20 ECTS, das ist ein Semester.');
    for (const bad of ['12.5', '121', '-1', '']) {
      type(bad);
      expect(input().value).toBe('100');
    }
    expect(store.read('ects').current).toBe(100);
    const lines = [...document.querySelectorAll('#status-log li')].map((l) => l.textContent ?? '');
    expect(lines.some((l) => l.includes('Der ECTS-Stand darf das Ziel von 120 ECTS nicht überschreiten.'))).toBe(true);
    expect(lines.some((l) => l.includes('Bitte verwende für den ECTS-Tracker eine ganze Zahl ab 0.'))).toBe(true);
  });

  it('changing the programme keeps current at most the new target; the goal banner shows', () => {
    const store = memoryStore({ ects: { current: 150, target: 180 } });
    openEctsDialog(deps(store));
    (document.querySelector('.ects-programme[data-target="120"]') as HTMLButtonElement).click();
    expect(store.read('ects')).toMatchObject({ current: 120, target: 120 });
    expect(document.querySelector('.ects-goal')!.textContent).toBe('Ziel erreicht 120 von 120 ECTS. Glückwunsch.');
    expect(document.querySelector('.ects-semesters')!.textContent).toBe('6 von 6 Semestern');
  });

  it('a refused save restores the shown value and shows the store message', () => {
    const store = memoryStore({ ects: { current: 40, target: 180 } });
    openEctsDialog(deps(store));
    store.refuseNext({ ok: false, code: 'STUDY_CONNECTION', message: 'x' });
    key('ArrowUp');
    expect(dial().getAttribute('aria-valuenow')).toBe('40');
    expect(document.getElementById('study-save-error')!.textContent).toBe('Speichern fehlgeschlagen. Deine Eingaben sind noch hier. Bitte versuche es erneut.');
  });

  it('follows remote changes, and saves nothing once the account or university changed', () => {
    const store = memoryStore({ ects: { current: 40, target: 180 } });
    openEctsDialog(deps(store));
    store.remote('ects', { current: 60, target: 240 });
    expect(dial().getAttribute('aria-valuenow')).toBe('60');
    key('ArrowUp');
    expect(store.read('ects').current).toBe(61);
    context = 'acc-1:other';
    window.dispatchEvent(new CustomEvent('tavolenda:university-change'));
    const writes = store.writes.length;
    key('ArrowUp');
    (document.querySelector('.ects-step[data-step="1"]') as HTMLButtonElement).click();
    expect(store.writes.length).toBe(writes);
    expect(document.querySelector('.ects-tracker')!.getAttribute('data-stale')).toBe('true');
    expect(dial().getAttribute('aria-disabled')).toBe('true');
  });

  describe('sync', () => {
    const portal = (answer: () => Promise<unknown>, snap: PortalSnapshot | null = null): EctsPortal => ({
      supported: () => true,
      connected: () => true,
      sessionFalse: () => false,
      planActive: () => false,
      snapshot: () => snap,
      storeSnapshot: (data, failed) => (snap = nextSnapshot(snap, data, failed, Date.now())),
      fetchGrades: answer,
    });
    const flush = () => new Promise((r) => setTimeout(r, 0));
    const grades = (n: number) => Array.from({ length: n }, (_, i) => ({ name: `K${i}`, grade: 2, ects: 1 }));

    it.each([
      ['completed ECTS from the grades', 42, 42, 'Synchronisiert'],
      ['above the target', 181, 40, 'Der ECTS-Stand darf das Ziel von 180 ECTS nicht überschreiten. Der bisherige Stand bleibt erhalten. Noch nie synchronisiert.'],
    ])('%s', async (_l, n, current, shown) => {
      const store = memoryStore({ ects: { current: 40, target: 180 } });
      openEctsDialog({ ...deps(store, () => Date.now()), portal: portal(async () => grades(n)) });
      document.querySelector<HTMLButtonElement>('#ects-sync')!.click();
      await flush();
      expect(store.read('ects').current).toBe(current);
      const text = n > 180 ? document.getElementById('ects-sync-status')!.textContent : document.getElementById('ects-sync')!.textContent;
      expect(text).toBe(shown);
    });

    it('opening with a differing snapshot reads silently and saves nothing', async () => {
      const store = memoryStore({ ects: { current: 40, target: 180 } });
      openEctsDialog({ ...deps(store, () => Date.now()), portal: portal(async () => grades(50), { at: Date.now() - 1000, data: 45, failed: false }) });
      await flush();
      expect(store.read('ects').current).toBe(40);
      expect(document.getElementById('ects-sync-status')!.textContent).toBe('Eigener Stand · ECTS');
    });
  });
});
