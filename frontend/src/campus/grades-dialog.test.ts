// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { loadIndexBody } from '../test-dom';
import { setLanguage } from '../i18n';
import { closeModal, MODAL_FADE_MS } from '../modal';
import { openGradesDialog, type GradePortal } from './grades-dialog';
import { memoryStore } from './test-store';
import type { GradeRecord } from './grades';
import { nextSnapshot, type PortalSnapshot } from './sync-state';

let context = 'acc-1:wu';
const logLines = () => [...document.querySelectorAll('#status-log li')].map((l) => l.textContent ?? '');
const $ = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
const flush = () => new Promise((r) => setTimeout(r, 0));

function portal(answer: () => Promise<unknown>, state: { snap?: PortalSnapshot | null; plan?: boolean } = {}) {
  const snapshots: Array<[unknown, boolean]> = [];
  let snap = state.snap ?? null;
  const p: GradePortal & { snapshots: typeof snapshots } = {
    snapshots,
    supported: () => true,
    connected: () => true,
    sessionFalse: () => false,
    planActive: () => state.plan === true,
    snapshot: () => snap,
    fetchGrades: answer,
    storeSnapshot: (records, failed) => {
      snapshots.push([records, failed]);
      snap = nextSnapshot(snap, records, failed, Date.now());
    },
  };
  return p;
}

function open(store: ReturnType<typeof memoryStore>, p?: GradePortal) {
  openGradesDialog({ store, language: () => (document.documentElement.lang === 'en' ? 'en' : 'de'), context: () => context, portal: p });
}

beforeEach(() => {
  loadIndexBody();
  setLanguage('de');
  context = 'acc-1:wu';
});
afterEach(async () => {
  closeModal({ force: true });
  await new Promise((r) => setTimeout(r, MODAL_FADE_MS + 10)); // let the dialog's fade end
});

describe('grade list', () => {
  it('adds by keyboard with the three checks, edits and removes; failed grades listed last', () => {
    const store = memoryStore({ grades: { records: [{ name: 'Recht', grade: 5, ects: 4 }] } });
    open(store);
    const name = () => $<HTMLInputElement>('#grade-add-name');
    const enter = () => name().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    enter();
    expect($('#grade-add-error').textContent).toBe('Kursname fehlt.');
    name().value = '  Statistik  I ';
    name().dispatchEvent(new Event('input'));
    enter();
    expect($('#grade-add-error').textContent).toBe('Note wählen.');
    $<HTMLInputElement>('#grade-add-ects').value = '31';
    $('#grade-add-ects').dispatchEvent(new Event('input'));
    $<HTMLButtonElement>('[data-form-grade="2"]').click();
    enter();
    expect($('#grade-add-error').textContent).toBe('ECTS zwischen 0,5 und 30 eintragen.');
    $<HTMLButtonElement>('[data-ects-step="0.5"]').click(); // clamps 31 + 0.5 to 30
    expect($<HTMLInputElement>('#grade-add-ects').value).toBe('30');
    enter();
    expect(store.read('grades').records).toEqual([{ name: 'Recht', grade: 5, ects: 4 }, { name: 'Statistik I', grade: 2, ects: 30, key: 'Statistik I' }]);
    expect(logLines().some((l) => l.includes('Die Note 2 für „Statistik I“ wurde gespeichert.'))).toBe(true);
    expect([...document.querySelectorAll('.grade-name')].map((e) => e.textContent)).toEqual(['Statistik I', 'Recht']);
    expect($('#grades-average').textContent).toBe('2,00');
    expect($('.grades-sum').textContent).toBe('Σ 30 ECTS');

    $<HTMLButtonElement>('[data-edit="1"]').click();
    $<HTMLButtonElement>('[data-set-grade="1"]').click();
    expect((store.read('grades').records as GradeRecord[])[1].grade).toBe(1);
    $<HTMLButtonElement>('[data-remove="0"]').click();
    expect((store.read('grades').records as GradeRecord[]).map((r) => r.name)).toEqual(['Statistik I']);
    setLanguage('en');
    expect($('.grade-value').textContent).toBe('1 · Excellent');
    expect($('#modal-title').textContent).toBe('Grade list');
  });

  it('shows the empty text', () => {
    open(memoryStore({}));
    expect($('.grades-empty').textContent).toBe('Noch keine Noten hinzugefügt.');
  });
});

describe('grade import', () => {
  const stored = [
    { name: 'Statistik', grade: 3, ects: 4, date: '01.02.2026' },
    { name: 'Recht', grade: 2, ects: 4, date: '01.03.2026' },
  ];
  const answer = [
    { name: 'Statistik', type: 'PI', sst: 2, ects: 4, grade: 1, grade_text: 'sehr gut', date: '01.02.2026', key: 'Statistik 01.02.2026' },
    { name: 'Recht', type: 'VUE', sst: 2, ects: 4, grade: 4, grade_text: 'genügend', date: '01.03.2026', key: 'Recht 01.03.2026' },
    { name: 'Neu', type: 'KS', sst: 2, ects: 6, grade: 2, grade_text: 'gut', date: '02.03.2026', key: 'Neu 02.03.2026' },
  ];

  it('asks each conflict in turn and merges the answers', async () => {
    const store = memoryStore({ grades: { records: stored } });
    const p = portal(async () => answer);
    open(store, p);
    $<HTMLButtonElement>('#grades-sync').click();
    await flush();
    expect($('.grade-conflict-course').textContent).toBe('Statistik 01.02.2026');
    expect($('.grade-conflict').textContent).toContain('Bestehend: 3 · Vom Campus: 1');
    $<HTMLButtonElement>('#grade-conflict-take').click();
    await flush();
    expect($('.grade-conflict-course').textContent).toBe('Recht 01.03.2026');
    $<HTMLButtonElement>('#grade-conflict-keep').click();
    await flush();
    const records = store.read('grades').records as GradeRecord[];
    expect(records.map((r) => [r.name, r.grade])).toEqual([['Statistik', 1], ['Recht', 2], ['Neu', 2]]);
    expect(logLines().some((l) => l.includes('3 Noten wurden übernommen.'))).toBe(true);
    expect(p.snapshots).toHaveLength(1);
    expect(store.read('ects').current).toBe(14);
  });

  it('closing the dialog keeps the stored grade for this and every later conflict', async () => {
    const store = memoryStore({ grades: { records: stored } });
    open(store, portal(async () => answer));
    $<HTMLButtonElement>('#grades-sync').click();
    await flush();
    closeModal();
    await flush();
    expect((store.read('grades').records as GradeRecord[]).map((r) => [r.name, r.grade])).toEqual([['Statistik', 3], ['Recht', 2], ['Neu', 2]]);
  });

  it.each([
    ['not a list', { grades: [] }],
    ['a record without name', [{ grade: 1 }]],
    ['a grade of 7', [{ name: 'X', grade: 7 }]],
  ])('a malformed answer (%s) stores nothing', async (_l, bad) => {
    const store = memoryStore({ grades: { records: stored } });
    const p = portal(async () => bad);
    open(store, p);
    $<HTMLButtonElement>('#grades-sync').click();
    await flush();
    expect(store.read('grades').records).toEqual(stored);
    expect(p.snapshots).toEqual([[null, true]]);
  });

  it('an empty answer logs that nothing was found; a failed call shows its message', async () => {
    const store = memoryStore({});
    open(store, portal(async () => []));
    $<HTMLButtonElement>('#grades-sync').click();
    await flush();
    expect(logLines().some((l) => l.includes('Es wurden keine Noten gefunden.'))).toBe(true);
    closeModal({ force: true });
    open(store, portal(async () => Promise.reject(new Error('Noten-Link nicht gefunden'))));
    $<HTMLButtonElement>('#grades-sync').click();
    await flush();
    expect($('#grades-sync-status').textContent).toBe('Noten-Link nicht gefunden Noch nie synchronisiert.');
    expect($('#grades-sync').textContent).toBe('Nicht synchronisiert · Erneut versuchen');
  });

  it('while a plan runs the button only says so', async () => {
    const store = memoryStore({});
    let calls = 0;
    open(store, portal(async () => (calls++, []), { plan: true }));
    $<HTMLButtonElement>('#grades-sync').click();
    await flush();
    expect(calls).toBe(0);
    expect($('#grades-sync-status').textContent).toBe('Läuft gerade eine Anmeldung. Danach wird synchronisiert.');
  });

  it('opening with an old snapshot refreshes it silently; stored grades stay, status becomes synced', async () => {
    const store = memoryStore({ grades: { records: stored } });
    const p = portal(async () => stored.map((r) => ({ ...r })), { snap: { at: Date.now() - 7 * 3_600_000, data: stored, failed: false } });
    open(store, p);
    await flush();
    expect(p.snapshots).toHaveLength(1);
    expect(store.read('grades').records).toEqual(stored);
    expect(document.querySelector('.grade-conflict')).toBeNull();
    expect($('#grades-sync').dataset.syncState).toBe('ok');
    expect($('#grades-sync').textContent).toBe('Synchronisiert');
  });

  it('an account change during the call saves nothing', async () => {
    const store = memoryStore({ grades: { records: stored } });
    let release!: (v: unknown) => void;
    open(store, portal(() => new Promise((r) => (release = r))));
    $<HTMLButtonElement>('#grades-sync').click();
    context = 'acc-2:wu';
    release(answer);
    await flush();
    expect(store.read('grades').records).toEqual(stored);
    expect($('#grades-sync-status').textContent).toBe('Deine Sitzung ist abgelaufen. Bitte melde dich erneut an.');
    expect($('.grades-tool').dataset.stale).toBe('true');
  });

  it('completed ECTS above the target are refused with the target warning', async () => {
    const many = Array.from({ length: 31 }, (_, i) => ({ name: `K${i}`, grade: 2, ects: 6, date: '01.01.2026' }));
    const store = memoryStore({ ects: { current: 100, target: 180 } });
    open(store, portal(async () => many));
    $<HTMLButtonElement>('#grades-sync').click();
    await flush();
    expect(store.read('ects').current).toBe(100);
    expect(logLines().some((l) => l.includes('Der ECTS-Stand darf das Ziel von 180 ECTS nicht überschreiten.'))).toBe(true);
  });
});
