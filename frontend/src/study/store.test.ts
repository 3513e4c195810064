// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../i18n';
import {
  createStudyFacade,
  createStudyStore,
  legacyOwnerKey,
  scheduleStudySync,
  showStudySaveError,
  studyCacheKey,
  takeoverErrorText,
  type StudyArea,
  type StudyReason,
  type StudyStorage,
  type StudyStore,
} from './store';
import { defaultAreaValue } from './validate';

const A = '11111111-1111-4111-8111-111111111111';
const B = '22222222-2222-4222-8222-222222222222';
const PROFILE = 'production';

class MemoryStorage implements StudyStorage {
  readonly map = new Map<string, string>();
  failWrites = false;
  get length() {
    return this.map.size;
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null;
  }
  getItem(k: string) {
    return this.map.has(k) ? this.map.get(k)! : null;
  }
  setItem(k: string, v: string) {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.map.set(k, String(v));
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

type Row = { revision: number; data: unknown };
// The account backend's two procedures over one owner's rows, with hooks to misbehave.
class Backend {
  rows: Record<string, Row> = {
    grades: { revision: 0, data: defaultAreaValue('grades') },
    ects: { revision: 0, data: defaultAreaValue('ects') },
    exam: { revision: 0, data: defaultAreaValue('exam') },
    wishlist: { revision: 0, data: defaultAreaValue('wishlist') },
  };
  calls: Array<{ name: string; params: Record<string, unknown> }> = [];
  getAnswer: ((rows: unknown[]) => unknown) | null = null;
  saveAnswer: ((params: Record<string, unknown>, accepted: unknown) => unknown) | null = null;
  beforeSave: (() => void) | null = null;
  hold: Array<() => void> = [];
  holding = false;

  rpc = async (name: string, params: Record<string, unknown>): Promise<unknown> => {
    this.calls.push({ name, params: JSON.parse(JSON.stringify(params)) });
    if (this.holding) await new Promise<void>((resolve) => this.hold.push(resolve));
    if (name === 'get_study_data') {
      const rows = Object.entries(this.rows).map(([area, r]) => ({ area, revision: r.revision, data: r.data }));
      return JSON.parse(JSON.stringify(this.getAnswer ? this.getAnswer(rows) : rows));
    }
    if (name === 'save_study_data') {
      this.beforeSave?.();
      const row = this.rows[params.p_area as string];
      let answer: unknown;
      if (params.p_revision === row.revision) {
        row.revision += 1;
        row.data = params.p_data;
        answer = { ok: true, revision: row.revision, data: row.data };
      } else {
        answer = { ok: false, revision: row.revision, data: row.data };
      }
      return JSON.parse(JSON.stringify(this.saveAnswer ? this.saveAnswer(params, answer) : answer));
    }
    throw new Error(`unknown procedure ${name}`);
  };

  release() {
    this.holding = false;
    this.hold.splice(0).forEach((r) => r());
  }
  saves() {
    return this.calls.filter((c) => c.name === 'save_study_data');
  }
}

let storage: MemoryStorage;
let backend: Backend;
let store: StudyStore;
let events: Array<[StudyReason, StudyArea[]]>;
let ids: number;

function newStore(profileName = PROFILE): StudyStore {
  const s = createStudyStore({
    profileName,
    storage,
    rpc: backend.rpc,
    newMutationId: () => `00000000-0000-4000-8000-${String(++ids).padStart(12, '0')}`,
  });
  s.subscribe((reason, areas) => events.push([reason, areas]));
  return s;
}

function cache(owner = A): Record<string, any> | null {
  const text = storage.getItem(studyCacheKey(PROFILE, owner));
  return text === null ? null : JSON.parse(text);
}

function writeEcts(current: number, target = 180) {
  return store.write('ects', { current, target }, store.token('ects'));
}

beforeEach(() => {
  storage = new MemoryStorage();
  backend = new Backend();
  events = [];
  ids = 0;
  store = newStore();
  store.bind(A);
  events = [];
});

describe('bind, read and write', () => {
  it('starts from defaults and keeps a local change dirty in the cache of that account', () => {
    expect(store.read('ects')).toEqual({ current: 0, target: 180 });
    const r = writeEcts(42);
    expect(r.ok).toBe(true);
    expect(events).toEqual([['local', ['ects']]]);
    const c = cache()!;
    expect(c).toMatchObject({ version: 1, owner: A, migrated: false });
    expect(c.entries.ects).toEqual({
      revision: 0,
      value: { current: 42, target: 180 },
      dirty: true,
      mutation: '00000000-0000-4000-8000-000000000001',
      edit: 1,
    });
    expect(store.status()).toEqual({ owner: A, error: '', syncing: false, migrated: false, dirty: ['ects'] });

    const again = newStore();
    again.bind(A);
    expect(again.read('ects')).toEqual({ current: 42, target: 180 });
    again.bind(B);
    expect(again.read('ects')).toEqual({ current: 0, target: 180 });
  });

  it('read gives a copy', () => {
    const v = store.read('grades');
    (v.records as unknown[]).push({ name: 'x', grade: 1 });
    expect(store.read('grades')).toEqual({ records: [], positiveOnly: true });
  });

  it('an equal value (members in another order) changes nothing', () => {
    const token = store.token('ects');
    const r = store.write('ects', { target: 180, current: 0 }, token);
    expect(r).toMatchObject({ ok: true, changed: false });
    expect(events).toEqual([]);
    expect(cache()).toBeNull();
    expect(store.token('ects')).toEqual(token);
  });

  it.each([
    ['ECTS target 150', 'ects', { current: 10, target: 150 }, 'STUDY_INVALID'],
    ['ECTS current above target', 'ects', { current: 200, target: 180 }, 'STUDY_ECTS_TARGET'],
    ['grade 6', 'grades', { records: [{ name: 'Mathe', grade: 6 }], positiveOnly: true }, 'STUDY_INVALID'],
    ['fractional grade', 'grades', { records: [{ name: 'Mathe', grade: 2.5 }], positiveOnly: true }, 'STUDY_INVALID'],
    ['not a value', 'exam', 'text', 'STUDY_INVALID'],
  ] as const)('refuses %s', (_name, area, value, code) => {
    expect(store.write(area, value, store.token(area))).toMatchObject({ ok: false, code });
    expect(events).toEqual([]);
    expect(cache()).toBeNull();
  });

  it('refuses a stale token', () => {
    const old = store.token('ects');
    expect(writeEcts(10).ok).toBe(true);
    expect(store.write('ects', { current: 20, target: 180 }, old)).toMatchObject({ ok: false, code: 'STUDY_STALE' });
    expect(store.write('ects', { current: 20, target: 180 }, store.token('grades'))).toMatchObject({ code: 'STUDY_STALE' });
    expect(store.write('ects', { current: 20, target: 180 }, null)).toMatchObject({ code: 'STUDY_STALE' });
    const beforeRebind = store.token('ects');
    store.bind(A);
    expect(store.write('ects', { current: 20, target: 180 }, beforeRebind)).toMatchObject({ code: 'STUDY_STALE' });
  });

  it('a write returns the token for the next write', () => {
    const r = writeEcts(10);
    if (!r.ok) throw new Error(r.message);
    expect(store.write('ects', { current: 11, target: 180 }, r.token).ok).toBe(true);
  });

  it('without an account nothing is written', () => {
    store.bind(null);
    expect(writeEcts(10)).toMatchObject({ ok: false, code: 'STUDY_UNAVAILABLE', message: 'Study data is not available for this account' });
  });

  it('a cache that cannot be saved leaves the value as it was', () => {
    storage.failWrites = true;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(writeEcts(10)).toMatchObject({ ok: false, code: 'STUDY_CACHE' });
    expect(store.read('ects')).toEqual({ current: 0, target: 180 });
    expect(store.status().dirty).toEqual([]);
    vi.restoreAllMocks();
  });
});

describe('cache checks', () => {
  const good = () => {
    writeEcts(42);
    return cache()!;
  };
  it.each([
    ['not JSON', () => '{'],
    ['another owner', () => JSON.stringify({ ...good(), owner: B })],
    ['version 2', () => JSON.stringify({ ...good(), version: 2 })],
    ['an area missing', () => { const c = good(); delete c.entries.exam; return JSON.stringify(c); }],
    ['an invalid value', () => { const c = good(); c.entries.ects.value.target = 150; return JSON.stringify(c); }],
    ['dirty without mutation', () => { const c = good(); delete c.entries.ects.mutation; return JSON.stringify(c); }],
    ['mutation while clean', () => { const c = good(); c.entries.grades.mutation = c.entries.ects.mutation; return JSON.stringify(c); }],
    ['negative revision', () => { const c = good(); c.entries.exam.revision = -1; return JSON.stringify(c); }],
    ['edit as text', () => { const c = good(); c.entries.exam.edit = '1'; return JSON.stringify(c); }],
  ])('%s puts the store into the error "cache"', async (_name, make) => {
    const text = make();
    storage.setItem(studyCacheKey(PROFILE, A), text);
    store.bind(A);
    expect(store.status().error).toBe('cache');
    expect(store.read('ects')).toEqual({ current: 0, target: 180 });
    expect(writeEcts(1)).toMatchObject({ ok: false, code: 'STUDY_UNAVAILABLE' });
    expect(await store.sync()).toMatchObject({ ok: false, code: 'STUDY_UNAVAILABLE' });
    expect(backend.calls).toEqual([]);
    expect(store.collectLegacy()).toMatchObject({ ok: false });
    expect(storage.getItem(studyCacheKey(PROFILE, A))).toBe(text);
    store.bind(B);
    expect(store.status().error).toBe('');
  });
});

describe('sync', () => {
  it('sends a local change and takes the receipt', async () => {
    writeEcts(42);
    events = [];
    expect(await store.sync()).toEqual({ ok: true });
    expect(backend.saves()[0].params).toEqual({
      p_owner: A,
      p_area: 'ects',
      p_data: { current: 42, target: 180 },
      p_revision: 0,
      p_mutation: '00000000-0000-4000-8000-000000000001',
    });
    expect(cache()!.entries.ects).toEqual({ revision: 1, value: { current: 42, target: 180 }, dirty: false, edit: 1 });
    expect(store.status()).toMatchObject({ error: '', syncing: false, dirty: [] });
    expect(events.map((e) => e[0])).toEqual(['sync', 'sync', 'settled']);
  });

  it('takes remote changes of clean areas and marks them with a new edit', async () => {
    backend.rows.grades = { revision: 4, data: { records: [{ name: 'Statistik', grade: 1 }], positiveOnly: false } };
    const token = store.token('grades');
    expect(await store.sync()).toEqual({ ok: true });
    expect(store.read('grades')).toEqual(backend.rows.grades.data);
    expect(cache()!.entries.grades).toMatchObject({ revision: 4, dirty: false, edit: 1 });
    expect(events).toContainEqual(['remote', ['grades']]);
    expect(store.write('grades', defaultAreaValue('grades'), token)).toMatchObject({ code: 'STUDY_STALE' });
    expect(backend.saves()).toEqual([]);
  });

  it('a local change equal to the remote value is settled without a write', async () => {
    backend.rows.ects = { revision: 2, data: { target: 180, current: 42 } };
    writeEcts(42);
    expect(await store.sync()).toEqual({ ok: true });
    expect(backend.saves()).toEqual([]);
    expect(cache()!.entries.ects).toEqual({ revision: 2, value: { current: 42, target: 180 }, dirty: false, edit: 1 });
  });

  it('a receipt with revision + 2 fails and keeps the change dirty', async () => {
    writeEcts(42);
    backend.saveAnswer = (_p, a) => ({ ...(a as object), revision: 2 });
    events = [];
    expect(await store.sync()).toMatchObject({ ok: false, code: 'STUDY_RECEIPT', message: 'Write receipt mismatch' });
    expect(cache()!.entries.ects).toMatchObject({ revision: 0, dirty: true });
    expect(store.status()).toMatchObject({ error: 'connection', dirty: ['ects'] });
    expect(events.slice(-2)).toEqual([['error', []], ['settled', []]]);
  });

  it('a receipt with other data fails', async () => {
    writeEcts(42);
    backend.saveAnswer = (_p, a) => ({ ...(a as object), data: { current: 41, target: 180 } });
    expect(await store.sync()).toMatchObject({ code: 'STUDY_RECEIPT' });
    expect(store.status().dirty).toEqual(['ects']);
  });

  it('a remote revision lower than the cached one fails and leaves the cache unchanged', async () => {
    backend.rows.exam.revision = 5;
    backend.rows.grades = { revision: 9, data: { records: [], positiveOnly: false } };
    await store.sync();
    writeEcts(7);
    const before = storage.getItem(studyCacheKey(PROFILE, A));
    backend.rows.exam.revision = 4;
    expect(await store.sync()).toMatchObject({ ok: false, code: 'STUDY_REGRESSED', message: 'Remote study revision regressed' });
    expect(storage.getItem(studyCacheKey(PROFILE, A))).toBe(before);
    expect(store.status().error).toBe('connection');
  });

  it('a refused write stays dirty and is sent again against the new revision', async () => {
    writeEcts(42);
    backend.beforeSave = () => {
      backend.beforeSave = null;
      backend.rows.ects = { revision: 1, data: { current: 60, target: 180 } }; // another device
    };
    expect(await store.sync()).toEqual({ ok: true });
    expect(cache()!.entries.ects).toMatchObject({ revision: 1, dirty: true, value: { current: 42, target: 180 } });
    expect(store.status().error).toBe('');

    expect(await store.sync()).toEqual({ ok: true });
    const saves = backend.saves();
    expect(saves.map((s) => s.params.p_revision)).toEqual([0, 1]);
    expect(saves[1].params.p_mutation).toBe(saves[0].params.p_mutation);
    expect(backend.rows.ects).toEqual({ revision: 2, data: { current: 42, target: 180 } });
    expect(cache()!.entries.ects).toMatchObject({ revision: 2, dirty: false });
  });

  it('a refusal with a lower revision fails', async () => {
    backend.rows.ects.revision = 3;
    await store.sync();
    writeEcts(42);
    backend.saveAnswer = () => ({ ok: false, revision: 2 });
    expect(await store.sync()).toMatchObject({ code: 'STUDY_REGRESSED' });
    expect(cache()!.entries.ects).toMatchObject({ revision: 3, dirty: true });
  });

  it('a change made while the write was under way stays dirty', async () => {
    writeEcts(42);
    backend.holding = true;
    const running = store.sync();
    await vi.waitFor(() => expect(backend.hold.length).toBe(1)); // get_study_data
    backend.release();
    backend.holding = true;
    await vi.waitFor(() => expect(backend.hold.length).toBe(1)); // save_study_data
    expect(writeEcts(43).ok).toBe(true);
    backend.release();
    expect(await running).toEqual({ ok: true });
    expect(cache()!.entries.ects).toMatchObject({ revision: 1, dirty: true, value: { current: 43, target: 180 } });
    expect(backend.rows.ects.data).toEqual({ current: 42, target: 180 });
  });

  it('a second call joins the running sync', async () => {
    backend.holding = true;
    const first = store.sync();
    const second = store.sync();
    expect(second).toBe(first);
    expect(store.status().syncing).toBe(true);
    backend.release();
    await first;
    expect(backend.calls.filter((c) => c.name === 'get_study_data')).toHaveLength(1);
    expect(store.status().syncing).toBe(false);
  });

  it('a late answer after rebinding is dropped', async () => {
    writeEcts(42);
    const cachedA = storage.getItem(studyCacheKey(PROFILE, A));
    backend.rows.grades = { revision: 3, data: { records: [{ name: 'Late', grade: 2 }], positiveOnly: true } };
    backend.holding = true;
    const late = store.sync();
    await vi.waitFor(() => expect(backend.hold.length).toBe(1));
    store.bind(B);
    events = [];
    backend.release();
    expect(await late).toMatchObject({ ok: false, code: 'STUDY_DROPPED' });
    expect(store.owner()).toBe(B);
    expect(store.read('grades')).toEqual(defaultAreaValue('grades'));
    expect(store.status()).toMatchObject({ error: '', syncing: false });
    expect(events).toEqual([]);
    expect(storage.getItem(studyCacheKey(PROFILE, A))).toBe(cachedA);
    expect(cache(B)).toBeNull();
    expect(backend.saves()).toEqual([]);
  });

  it.each([
    ['not a list', () => ({})],
    ['an area missing', (rows: unknown[]) => rows.slice(1)],
    ['an area twice', (rows: any[]) => [...rows.slice(1), rows[1]]],
    ['an unknown area', (rows: any[]) => [...rows.slice(1), { ...rows[0], area: 'notes' }]],
    ['an invalid value', (rows: any[]) => [{ ...rows[0], data: { records: [{ name: 'x', grade: 6 }], positiveOnly: true } }, ...rows.slice(1)]],
    ['a revision as text', (rows: any[]) => [{ ...rows[0], revision: '1' }, ...rows.slice(1)]],
  ])('a malformed answer (%s) fails without touching the cache', async (_name, answer) => {
    writeEcts(5);
    const before = storage.getItem(studyCacheKey(PROFILE, A));
    backend.getAnswer = answer as (rows: unknown[]) => unknown;
    expect(await store.sync()).toMatchObject({ ok: false, code: 'STUDY_ANSWER', message: 'Study data answer is invalid' });
    expect(storage.getItem(studyCacheKey(PROFILE, A))).toBe(before);
    expect(backend.saves()).toEqual([]);
  });

  it('a malformed receipt fails and keeps the change', async () => {
    writeEcts(5);
    backend.saveAnswer = () => ({ ok: 'yes' });
    expect(await store.sync()).toMatchObject({ code: 'STUDY_ANSWER' });
    expect(store.status().dirty).toEqual(['ects']);
  });

  it('a backend error is a connection failure with our own text, and the next success clears it', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const rpc = backend.rpc;
    backend.rpc = async () => {
      throw new Error('PGRST301: JWT expired');
    };
    const s = createStudyStore({ profileName: PROFILE, storage, rpc: (n, p) => backend.rpc(n, p), newMutationId: () => crypto.randomUUID() });
    s.bind(A);
    const r = await s.sync();
    expect(r).toEqual({ ok: false, code: 'STUDY_CONNECTION', message: 'Study data could not be synchronised' });
    expect(s.status().error).toBe('connection');
    backend.rpc = rpc;
    expect(await s.sync()).toEqual({ ok: true });
    expect(s.status().error).toBe('');
    warn.mockRestore();
  });
});

describe('takeover of older data', () => {
  const grades = [{ name: 'Mathe', grade: 2, ects: 4 }];
  const exams = [{ name: 'Statistik', study: 'WiSo', startsAt: '2027-01-20T10:00:00+01:00', endsAt: '2027-01-20T11:00:00+01:00' }];
  const list = { version: 3, courses: [{ number: '1234', semester: 'SS 2027', title: 'Mikro' }] };

  function seed() {
    storage.setItem('tavolenda_grades', JSON.stringify(grades));
    storage.setItem('tavolenda_gpa_positive_only', 'false');
    storage.setItem('tavolenda_ects', '90');
    storage.setItem('tavolenda_ects_target', '240');
    storage.setItem('tavolenda_exam_date', '2027-01-20T10:00:00+01:00');
    storage.setItem('tavolenda_exam_name', 'Statistik');
    storage.setItem(`tavolenda_campus_exams:${A}:wu`, JSON.stringify(exams));
    storage.setItem(`tavolenda_campus_exams:${B}:wu`, JSON.stringify([]));
    storage.setItem(`tavolenda:enrollment-intent:${encodeURIComponent(A)}:wu`, JSON.stringify(list));
    storage.setItem(`tavolenda:staging:enrollment-intent:${encodeURIComponent(A)}:tuwien`, JSON.stringify(list));
  }

  it('collects the older keys of this account', () => {
    seed();
    const r = store.collectLegacy();
    expect(r).toEqual({
      ok: true,
      found: true,
      values: {
        grades: { records: grades, positiveOnly: false },
        ects: { current: 90, target: 240 },
        exam: { date: '2027-01-20T10:00:00+01:00', name: 'Statistik', imports: { wu: exams } },
        wishlist: { wu: list },
      },
    });
  });

  it('reads the staging wish-list keys in the staging profile', () => {
    seed();
    store = newStore('staging');
    store.bind(A);
    const r = store.collectLegacy();
    expect(r.ok && r.values.wishlist).toEqual({ tuwien: list });
  });

  it('after a takeover marker, only exam imports and wish lists are collected', () => {
    seed();
    storage.setItem(legacyOwnerKey(PROFILE), B);
    const r = store.collectLegacy();
    expect(r.ok && Object.keys(r.values).sort()).toEqual(['exam', 'wishlist']);
    expect(r.ok && r.values.exam).toEqual({ date: '', name: '', imports: { wu: exams } });
  });

  it('nothing found, nothing offered', () => {
    expect(store.collectLegacy()).toEqual({ ok: true, found: false, values: {} });
  });

  it.each([
    ['grades not JSON', 'tavolenda_grades', '[{'],
    ['a grade of 6', 'tavolenda_grades', JSON.stringify([{ name: 'x', grade: 6 }])],
    ['positive-only neither true nor false', 'tavolenda_gpa_positive_only', 'yes'],
    ['ECTS not a number', 'tavolenda_ects', 'ninety'],
    ['ECTS target 150', 'tavolenda_ects_target', '150'],
    ['an unreadable exam date', 'tavolenda_exam_date', 'next Monday'],
    ['a bad source key', `tavolenda_campus_exams:${A}:WU`, '[]'],
    ['an older wish list', `tavolenda:enrollment-intent:${encodeURIComponent(A)}:wu`, JSON.stringify({ version: 2, courses: [] })],
  ])('refuses unreadable older data (%s)', (_name, key, value) => {
    storage.setItem(key, value);
    expect(store.collectLegacy()).toEqual({ ok: false, code: 'STUDY_LEGACY', message: 'Cannot safely read older data.' });
  });

  it('assigning imports the differing areas, writes the marker and sets migrated', () => {
    seed();
    backend.rows.ects.data = { current: 0, target: 180 };
    const r = store.collectLegacy();
    if (!r.ok) throw new Error(r.message);
    const tokens = (['grades', 'ects', 'exam', 'wishlist'] as const).map((a) => store.token(a));
    events = [];
    const imported = store.importLegacy({ ...r.values, ects: { current: 0, target: 180 } }, tokens);
    expect(imported).toEqual({ ok: true, changed: ['grades', 'exam', 'wishlist'] });
    expect(storage.getItem(legacyOwnerKey(PROFILE))).toBe(A);
    expect(store.status()).toMatchObject({ migrated: true, dirty: ['grades', 'exam', 'wishlist'] });
    expect(cache()!.entries.grades).toMatchObject({ dirty: true, edit: 1 });
    expect(cache()!.migrated).toBe(true);
    expect(events).toEqual([['migration', ['grades', 'exam', 'wishlist']]]);
    expect(store.collectLegacy()).toEqual({ ok: true, found: false, values: {} });
  });

  it('refuses to assign when an area changed while the comparison was open', () => {
    seed();
    const r = store.collectLegacy();
    if (!r.ok) throw new Error(r.message);
    const tokens = (['grades', 'ects'] as const).map((a) => store.token(a));
    writeEcts(3);
    expect(store.importLegacy(r.values, tokens)).toMatchObject({ ok: false, code: 'STUDY_STALE' });
    expect(storage.getItem(legacyOwnerKey(PROFILE))).toBeNull();
    expect(store.status().migrated).toBe(false);
    setLanguage('de');
    expect(takeoverErrorText('STUDY_STALE')).toBe('Der Stand wurde inzwischen geändert. Bitte öffne den Vergleich erneut.');
  });

  it('a failed import removes the marker it had just written', () => {
    seed();
    const r = store.collectLegacy();
    if (!r.ok) throw new Error(r.message);
    const setItem = storage.setItem.bind(storage);
    vi.spyOn(storage, 'setItem').mockImplementation((k, v) => {
      if (k.includes(':study-data:')) throw new Error('QuotaExceededError');
      setItem(k, v);
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(store.importLegacy(r.values)).toMatchObject({ ok: false, code: 'STUDY_CACHE' });
    expect(storage.getItem(legacyOwnerKey(PROFILE))).toBeNull();
    expect(store.status()).toMatchObject({ migrated: false, dirty: [] });
    expect(store.read('ects')).toEqual({ current: 0, target: 180 });
    setLanguage('en');
    expect(takeoverErrorText('STUDY_CACHE')).toBe('Could not save. Your existing data remains preserved.');
    vi.restoreAllMocks();
  });

  it('declining imports nothing, writes no marker and is not asked again', () => {
    seed();
    expect(store.declineLegacy()).toEqual({ ok: true });
    expect(storage.getItem(legacyOwnerKey(PROFILE))).toBeNull();
    expect(store.status()).toMatchObject({ migrated: true, dirty: [] });
    expect(cache()!.migrated).toBe(true);
    expect(store.collectLegacy()).toEqual({ ok: true, found: false, values: {} });
  });
});

describe('key-value facade', () => {
  const intentKey = (uni: string, owner = A) => `tavolenda:enrollment-intent:${encodeURIComponent(owner)}:${uni}`;

  it('reads members under the older key names', () => {
    const f = createStudyFacade(store, storage, PROFILE);
    store.write('grades', { records: [{ name: 'Mathe', grade: 1 }], positiveOnly: false }, store.token('grades'));
    store.write('exam', { date: '', name: 'Stat', imports: { wu: [] } }, store.token('exam'));
    storage.setItem('saved_portal_url', 'https://lpis.wu.ac.at');
    storage.setItem('tavolenda_unrelated', 'x');
    expect(f.getItem('tavolenda_grades')).toBe('[{"name":"Mathe","grade":1}]');
    expect(f.getItem('tavolenda_gpa_positive_only')).toBe('false');
    expect(f.getItem('tavolenda_ects')).toBe('0');
    expect(f.getItem('tavolenda_ects_target')).toBe('180');
    expect(f.getItem('tavolenda_exam_date')).toBe('');
    expect(f.getItem('tavolenda_exam_name')).toBe('Stat');
    expect(f.getItem(`tavolenda_campus_exams:${A}:wu`)).toBe('[]');
    expect(f.getItem(`tavolenda_campus_exams:${A}:tuwien`)).toBeNull();
    expect(f.getItem(`tavolenda_campus_exams:${B}:wu`)).toBeNull();
    expect(f.getItem(intentKey('wu'))).toBeNull();
    expect(f.getItem('saved_portal_url')).toBe('https://lpis.wu.ac.at');
    expect(f.getItem('tavolenda_unrelated')).toBeNull();
    expect(f.getItem('toString')).toBeNull();
  });

  it('writes keys of one area with the caller token', () => {
    const f = createStudyFacade(store, storage, PROFILE);
    const r = f.setItems({ tavolenda_ects: '120', tavolenda_ects_target: '240' }, f.tokenFor('tavolenda_ects'));
    expect(r.ok).toBe(true);
    expect(store.read('ects')).toEqual({ current: 120, target: 240 });
    const list = { version: 3, courses: [{ number: '1234', semester: 'WS 2026/27', title: 'Mikro' }] };
    expect(f.setItems({ [intentKey('wu')]: JSON.stringify(list) }, f.tokenFor(intentKey('wu'))).ok).toBe(true);
    expect(f.getItem(intentKey('wu'))).toBe(JSON.stringify(list));
    expect(f.setItems({ [intentKey('wu')]: null }, f.tokenFor(intentKey('wu'))).ok).toBe(true);
    expect(store.read('wishlist')).toEqual({});
    expect(f.setItems({ tavolenda_gpa_positive_only: 'false' }, f.tokenFor('tavolenda_grades')).ok).toBe(true);
    expect(store.read('grades').positiveOnly).toBe(false);
  });

  it.each([
    ['ECTS above the target', { tavolenda_ects: '200' }, 'tavolenda_ects', 'STUDY_ECTS_TARGET'],
    ['ECTS not a number', { tavolenda_ects: '' }, 'tavolenda_ects', 'STUDY_INVALID'],
    ['grades not JSON', { tavolenda_grades: '[' }, 'tavolenda_grades', 'STUDY_INVALID'],
    ['keys of two areas', { tavolenda_ects: '5', tavolenda_exam_name: 'x' }, 'tavolenda_ects', 'STUDY_INVALID'],
    ['an unmapped key', { tavolenda_other: '5' }, 'tavolenda_ects', 'STUDY_INVALID'],
    ['a token of another area', { tavolenda_ects: '5' }, 'tavolenda_grades', 'STUDY_STALE'],
  ])('refuses %s', (_name, items, tokenKey, code) => {
    const f = createStudyFacade(store, storage, PROFILE);
    expect(f.setItems(items, f.tokenFor(tokenKey))).toMatchObject({ ok: false, code });
    expect(store.read('ects')).toEqual({ current: 0, target: 180 });
    expect(store.status().dirty).toEqual([]);
  });

  it('passes only saved_portal_url through to plain storage', () => {
    const f = createStudyFacade(store, storage, PROFILE);
    expect(f.setItems({ saved_portal_url: 'https://lpis.wu.ac.at' }, null)).toEqual({ ok: true, token: null });
    expect(storage.getItem('saved_portal_url')).toBe('https://lpis.wu.ac.at');
    expect(f.setItems({ saved_portal_url: null }, null).ok).toBe(true);
    expect(storage.getItem('saved_portal_url')).toBeNull();
  });

  it('shows the save error below the dialog content', () => {
    document.body.innerHTML = '<div id="modal-content"><p>Form</p></div>';
    setLanguage('de');
    showStudySaveError('STUDY_STALE');
    showStudySaveError('STUDY_INVALID');
    const lines = document.querySelectorAll('#study-save-error');
    expect(lines).toHaveLength(1);
    expect(lines[0].textContent).toBe('Speichern fehlgeschlagen. Deine Eingaben sind noch hier. Bitte versuche es erneut.');
    expect(document.getElementById('modal-content')!.lastElementChild).toBe(lines[0]);
    setLanguage('en');
    showStudySaveError('STUDY_STALE');
    expect(lines[0].textContent).toBe(
      'This section changed in the meantime. Your inputs are still here; copy them if needed before reopening it.',
    );
  });
});

describe('sync schedule', () => {
  let hidden: boolean;
  let planActive: boolean;
  let wishlistVisible: boolean;
  let stop: () => void;
  const win = new EventTarget();
  const doc = new EventTarget();
  const gets = () => backend.calls.filter((c) => c.name === 'get_study_data').length;

  beforeEach(() => {
    vi.useFakeTimers();
    hidden = false;
    planActive = false;
    wishlistVisible = false;
    stop = scheduleStudySync({
      store,
      isHidden: () => hidden,
      isPlanActive: () => planActive,
      isWishlistVisible: () => wishlistVisible,
      windowTarget: win,
      documentTarget: doc,
    });
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it('syncs when an account is bound', async () => {
    store.bind(B);
    await vi.advanceTimersByTimeAsync(0);
    expect(gets()).toBe(1);
  });

  it('debounces local changes by 400 ms and ignores equal writes', async () => {
    writeEcts(1);
    await vi.advanceTimersByTimeAsync(200);
    writeEcts(2);
    await vi.advanceTimersByTimeAsync(399);
    expect(gets()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(gets()).toBe(1);
    store.write('ects', { target: 180, current: 2 }, store.token('ects'));
    await vi.advanceTimersByTimeAsync(1000);
    expect(gets()).toBe(1);
  });

  it('follows a refused write with another sync at once', async () => {
    writeEcts(42);
    backend.beforeSave = () => {
      backend.beforeSave = null;
      backend.rows.ects = { revision: 1, data: { current: 60, target: 180 } };
    };
    await vi.advanceTimersByTimeAsync(400);
    await vi.waitFor(() => expect(backend.saves()).toHaveLength(2));
    await vi.waitFor(() => expect(store.status().syncing).toBe(false));
    expect(backend.saves().map((s) => s.params.p_revision)).toEqual([0, 1]);
    expect(store.status().dirty).toEqual([]);
  });

  it('does not follow a failed sync', async () => {
    writeEcts(42);
    backend.saveAnswer = (_p, a) => ({ ...(a as object), revision: 9 });
    await vi.advanceTimersByTimeAsync(400);
    await vi.advanceTimersByTimeAsync(1000);
    expect(backend.saves()).toHaveLength(1);
  });

  it('never starts while hidden or while a plan is active', async () => {
    hidden = true;
    writeEcts(1);
    win.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(31_000);
    expect(gets()).toBe(0);
    hidden = false;
    planActive = true;
    doc.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(31_000);
    expect(gets()).toBe(0);
    planActive = false;
    doc.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(0);
    expect(gets()).toBe(1);
  });

  it.each([
    ['focus', win],
    ['online', win],
    ['visibilitychange', doc],
  ])('syncs on %s', async (name, target) => {
    target.dispatchEvent(new Event(name));
    await vi.advanceTimersByTimeAsync(0);
    expect(gets()).toBe(1);
  });

  it('every 5 s while the wish list is visible, else every 30 s', async () => {
    wishlistVisible = true;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(gets()).toBe(3);
    wishlistVisible = false;
    await vi.advanceTimersByTimeAsync(25_000);
    expect(gets()).toBe(3);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(gets()).toBe(4);
  });

  it('every 30 s while the store has an error, even with the wish list visible', async () => {
    backend.getAnswer = () => [];
    wishlistVisible = true;
    win.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect(store.status().error).toBe('connection');
    await vi.advanceTimersByTimeAsync(25_000);
    expect(gets()).toBe(1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(gets()).toBe(2);
  });
});
