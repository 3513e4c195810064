// The student's study data (grades, ECTS, exam countdown, wish lists): one store per page, four
// areas cached per account in browser storage and synchronised with the account backend through
// `get_study_data` and `save_study_data`, with a revision per area and optimistic writes.
import { translate } from '../i18n';
import { cloneJson, isPlainObject, sameJson } from './json';
import { SOURCE_KEY, STUDY_AREAS, defaultAreaValue, isStudyArea, isValidArea, type StudyArea } from './validate';

export type { StudyArea } from './validate';

export type StudyRpc = (name: string, params: Record<string, unknown>) => Promise<unknown>;

export interface StudyStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  readonly length: number;
  key(index: number): string | null;
}

export interface StudyStoreOptions {
  profileName: string;
  storage: StudyStorage;
  // Calls a remote procedure of the account backend; rejects on a backend error.
  rpc: StudyRpc;
  // A new UUID naming one local change.
  newMutationId: () => string;
}

export type StudyReason = 'account' | 'local' | 'migration' | 'remote' | 'sync' | 'settled' | 'error';
export type StudyListener = (reason: StudyReason, areas: StudyArea[]) => void;
export type StudyErrorState = '' | 'cache' | 'connection';

export interface EditToken {
  readonly owner: string | null;
  readonly generation: number;
  readonly area: StudyArea;
  readonly edit: number;
}

export interface StudyStatus {
  owner: string | null;
  error: StudyErrorState;
  syncing: boolean;
  migrated: boolean;
  dirty: StudyArea[];
}

export type StudyCode =
  | 'STUDY_UNAVAILABLE'
  | 'STUDY_STALE'
  | 'STUDY_INVALID'
  | 'STUDY_ECTS_TARGET'
  | 'STUDY_CACHE'
  | 'STUDY_ANSWER'
  | 'STUDY_REGRESSED'
  | 'STUDY_RECEIPT'
  | 'STUDY_CONNECTION'
  | 'STUDY_LEGACY'
  | 'STUDY_DROPPED';

export interface StudyFailure {
  ok: false;
  code: StudyCode;
  message: string;
}
export type StudyResult<T extends object = object> = ({ ok: true } & T) | StudyFailure;

export const STUDY_MESSAGES: Readonly<Record<StudyCode, string>> = {
  STUDY_UNAVAILABLE: 'Study data is not available for this account',
  STUDY_STALE: 'Study data changed in the meantime',
  STUDY_INVALID: 'Study data value is invalid',
  STUDY_ECTS_TARGET: 'ECTS progress may not exceed the target',
  STUDY_CACHE: 'Study data could not be saved on this device',
  STUDY_ANSWER: 'Study data answer is invalid',
  STUDY_REGRESSED: 'Remote study revision regressed',
  STUDY_RECEIPT: 'Write receipt mismatch',
  STUDY_CONNECTION: 'Study data could not be synchronised',
  STUDY_LEGACY: 'Cannot safely read older data.',
  STUDY_DROPPED: 'The account changed before the answer arrived',
};

function fail(code: StudyCode): StudyFailure {
  return { ok: false, code, message: STUDY_MESSAGES[code] };
}

class SyncFailure extends Error {
  constructor(readonly code: StudyCode) {
    super(STUDY_MESSAGES[code]);
  }
}

interface Entry {
  revision: number;
  value: Record<string, unknown>;
  dirty: boolean;
  mutation?: string;
  edit: number;
}
type Entries = Record<StudyArea, Entry>;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

function isCount(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

function defaultEntries(): Entries {
  const entries = {} as Entries;
  for (const area of STUDY_AREAS) entries[area] = { revision: 0, value: defaultAreaValue(area), dirty: false, edit: 0 };
  return entries;
}

function readEntry(area: StudyArea, raw: unknown): Entry | null {
  if (!isPlainObject(raw)) return null;
  if (!Object.keys(raw).every((k) => ['revision', 'value', 'dirty', 'mutation', 'edit'].includes(k))) return null;
  if (!isCount(raw.revision) || !isCount(raw.edit) || typeof raw.dirty !== 'boolean') return null;
  if (!isValidArea(area, raw.value)) return null;
  const hasMutation = raw.mutation !== undefined;
  if (raw.dirty !== hasMutation || (hasMutation && (typeof raw.mutation !== 'string' || !UUID.test(raw.mutation)))) {
    return null;
  }
  const entry: Entry = { revision: raw.revision, value: raw.value as Record<string, unknown>, dirty: raw.dirty, edit: raw.edit };
  if (raw.dirty) entry.mutation = raw.mutation as string;
  return entry;
}

// The cache record of `owner`, or null when it fails any check.
function readCacheRecord(text: string, owner: string): { migrated: boolean; entries: Entries } | null {
  let record: unknown;
  try {
    record = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isPlainObject(record) || record.version !== 1 || record.owner !== owner) return null;
  if (typeof record.migrated !== 'boolean' || !isPlainObject(record.entries)) return null;
  const raw = record.entries;
  if (Object.keys(raw).length !== STUDY_AREAS.length) return null;
  const entries = {} as Entries;
  for (const area of STUDY_AREAS) {
    const entry = readEntry(area, raw[area]);
    if (!entry) return null;
    entries[area] = entry;
  }
  return { migrated: record.migrated, entries };
}

// The `get_study_data` answer: exactly one valid item per area.
function readRemote(answer: unknown): Record<StudyArea, { revision: number; data: Record<string, unknown> }> | null {
  if (!Array.isArray(answer) || answer.length !== STUDY_AREAS.length) return null;
  const remote: Partial<Record<StudyArea, { revision: number; data: Record<string, unknown> }>> = {};
  for (const item of answer) {
    if (!isPlainObject(item) || !isStudyArea(item.area) || remote[item.area]) return null;
    if (!isCount(item.revision) || !isValidArea(item.area, item.data)) return null;
    remote[item.area] = { revision: item.revision, data: cloneJson(item.data as Record<string, unknown>) };
  }
  return remote as Record<StudyArea, { revision: number; data: Record<string, unknown> }>;
}

function readReceipt(answer: unknown): { ok: boolean; revision: number; data: unknown } | null {
  if (!isPlainObject(answer) || typeof answer.ok !== 'boolean' || !isCount(answer.revision)) return null;
  return { ok: answer.ok, revision: answer.revision, data: answer.data };
}

export interface StudyStore {
  owner(): string | null;
  subscribe(listener: StudyListener): () => void;
  read(area: StudyArea): Record<string, unknown>;
  token(area: StudyArea): EditToken;
  status(): StudyStatus;
  bind(accountId: string | null): void;
  write(area: StudyArea, value: unknown, token: EditToken | null | undefined): StudyResult<{ token: EditToken; changed: boolean }>;
  sync(): Promise<StudyResult>;
  // Older device data for the bound account, when it has not been dealt with yet.
  collectLegacy(): StudyResult<{ found: boolean; values: Partial<Record<StudyArea, Record<string, unknown>>> }>;
  // Assigns collected older data to the account; `tokens` (taken when the comparison was shown)
  // must all still be current.
  importLegacy(
    values: Partial<Record<StudyArea, unknown>>,
    tokens?: readonly EditToken[],
  ): StudyResult<{ changed: StudyArea[] }>;
  // Declines the older data: nothing is imported, and it is not offered again for this account.
  declineLegacy(): StudyResult;
}

// Key of the marker naming the account that older device data was assigned to.
export function legacyOwnerKey(profileName: string): string {
  return `tavolenda:${profileName}:study-legacy-owner`;
}

export function studyCacheKey(profileName: string, accountId: string): string {
  return `tavolenda:${profileName}:study-data:${accountId}`;
}

// Prefix of an account's older per-university wish-list keys.
export function legacyWishlistPrefix(profileName: string, accountId: string): string {
  const infix = profileName === 'production' ? '' : `${profileName}:`;
  return `tavolenda:${infix}enrollment-intent:${encodeURIComponent(accountId)}:`;
}

export function legacyExamPrefix(accountId: string): string {
  return `tavolenda_campus_exams:${accountId}:`;
}

function storageKeys(storage: StudyStorage): string[] {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const k = storage.key(i);
    if (k !== null) keys.push(k);
  }
  return keys;
}

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

// A decimal number as older versions stored it ("42", "37.5").
function parseDecimal(text: string): number | null {
  const t = text.trim();
  return /^-?\d+(\.\d+)?$/.test(t) ? Number(t) : null;
}

export function createStudyStore(options: StudyStoreOptions): StudyStore {
  const { profileName, storage, rpc, newMutationId } = options;
  let owner: string | null = null;
  let generation = 0;
  let error: StudyErrorState = '';
  let migrated = false;
  let entries = defaultEntries();
  let running: { generation: number; promise: Promise<StudyResult> } | null = null;
  const listeners = new Set<StudyListener>();

  function notify(reason: StudyReason, areas: StudyArea[]): void {
    for (const listener of Array.from(listeners)) {
      try {
        listener(reason, [...areas]);
      } catch (err) {
        console.error('study data listener failed', err);
      }
    }
  }

  function saveCache(): boolean {
    if (!owner) return false;
    try {
      storage.setItem(studyCacheKey(profileName, owner), JSON.stringify({ version: 1, owner, migrated, entries }));
      return true;
    } catch (err) {
      console.error('study data cache could not be saved', err);
      return false;
    }
  }

  function tokenOf(area: StudyArea): EditToken {
    return { owner, generation, area, edit: entries[area].edit };
  }

  function tokenIsCurrent(token: EditToken | null | undefined, area: StudyArea): boolean {
    return (
      !!token &&
      token.owner === owner &&
      token.generation === generation &&
      token.area === area &&
      token.edit === entries[area].edit
    );
  }

  function available(): boolean {
    return owner !== null && error !== 'cache';
  }

  function bind(accountId: string | null): void {
    generation++;
    owner = accountId ? accountId : null;
    entries = defaultEntries();
    error = '';
    migrated = false;
    if (owner) {
      let text: string | null = null;
      try {
        text = storage.getItem(studyCacheKey(profileName, owner));
      } catch {
        error = 'cache';
      }
      if (text !== null) {
        const record = readCacheRecord(text, owner);
        if (record) {
          entries = record.entries;
          migrated = record.migrated;
        } else {
          error = 'cache';
        }
      }
    }
    notify('account', [...STUDY_AREAS]);
  }

  function write(area: StudyArea, value: unknown, token: EditToken | null | undefined) {
    if (!isStudyArea(area)) return fail('STUDY_INVALID');
    if (!available()) return fail('STUDY_UNAVAILABLE');
    if (!tokenIsCurrent(token, area)) return fail('STUDY_STALE');
    let next: Record<string, unknown>;
    try {
      next = cloneJson(value as Record<string, unknown>);
    } catch {
      return fail('STUDY_INVALID');
    }
    if (!isValidArea(area, next)) return fail('STUDY_INVALID');
    if (area === 'ects' && (next.current as number) > (next.target as number)) return fail('STUDY_ECTS_TARGET');
    const previous = entries[area];
    if (sameJson(next, previous.value)) return { ok: true as const, token: tokenOf(area), changed: false };
    entries[area] = { revision: previous.revision, value: next, dirty: true, mutation: newMutationId(), edit: previous.edit + 1 };
    if (!saveCache()) {
      entries[area] = previous;
      return fail('STUDY_CACHE');
    }
    notify('local', [area]);
    return { ok: true as const, token: tokenOf(area), changed: true };
  }

  async function runSync(gen: number, account: string): Promise<StudyResult> {
    const current = () => generation === gen;
    notify('sync', []);
    try {
      const answer = await rpc('get_study_data', { p_owner: account });
      if (!current()) return fail('STUDY_DROPPED');
      const remote = readRemote(answer);
      if (!remote) throw new SyncFailure('STUDY_ANSWER');
      // Every area is checked before any is taken, so a regressed answer leaves the cache as it was.
      for (const area of STUDY_AREAS) {
        if (remote[area].revision < entries[area].revision) throw new SyncFailure('STUDY_REGRESSED');
      }
      const before = { ...entries };
      const changed: StudyArea[] = [];
      for (const area of STUDY_AREAS) {
        const local = entries[area];
        const { revision, data } = remote[area];
        const equal = sameJson(local.value, data);
        if (!local.dirty || equal) {
          if (!equal || local.dirty || local.revision !== revision) {
            entries[area] = { revision, value: data, dirty: false, edit: local.edit + (equal ? 0 : 1) };
            changed.push(area);
          }
        } else if (local.revision !== revision) {
          entries[area] = { ...local, revision };
          changed.push(area);
        }
      }
      if (changed.length > 0) {
        if (!saveCache()) {
          entries = before;
          throw new SyncFailure('STUDY_CACHE');
        }
        notify('remote', changed);
      }

      for (const area of STUDY_AREAS) {
        const local = entries[area];
        if (!local.dirty || !local.mutation) continue;
        const sent = { value: cloneJson(local.value), revision: local.revision, mutation: local.mutation };
        const reply = await rpc('save_study_data', {
          p_owner: account,
          p_area: area,
          p_data: sent.value,
          p_revision: sent.revision,
          p_mutation: sent.mutation,
        });
        if (!current()) return fail('STUDY_DROPPED');
        const receipt = readReceipt(reply);
        if (!receipt) throw new SyncFailure('STUDY_ANSWER');
        const now = entries[area];
        let next: Entry;
        if (receipt.ok) {
          if (receipt.revision !== sent.revision + 1 || !sameJson(receipt.data, sent.value)) {
            throw new SyncFailure('STUDY_RECEIPT');
          }
          next =
            now.mutation === sent.mutation
              ? { revision: receipt.revision, value: now.value, dirty: false, edit: now.edit }
              : { ...now, revision: receipt.revision };
        } else {
          // Someone else wrote first: the change stays and is sent again against this revision.
          if (receipt.revision < sent.revision) throw new SyncFailure('STUDY_REGRESSED');
          next = { ...now, revision: receipt.revision };
        }
        entries[area] = next;
        if (!saveCache()) {
          entries[area] = now;
          throw new SyncFailure('STUDY_CACHE');
        }
        notify('sync', [area]);
      }
      error = '';
      notify('settled', []);
      return { ok: true };
    } catch (err) {
      if (!current()) return fail('STUDY_DROPPED');
      if (!(err instanceof SyncFailure)) console.warn('study data sync failed', err);
      error = 'connection';
      notify('error', []);
      notify('settled', []);
      return fail(err instanceof SyncFailure ? err.code : 'STUDY_CONNECTION');
    }
  }

  function sync(): Promise<StudyResult> {
    if (running && running.generation === generation) return running.promise;
    if (!owner || !available()) return Promise.resolve(fail('STUDY_UNAVAILABLE'));
    const gen = generation;
    const promise = runSync(gen, owner).finally(() => {
      if (running && running.promise === promise) running = null;
    });
    running = { generation: gen, promise };
    return promise;
  }

  function collectLegacy(): StudyResult<{ found: boolean; values: Partial<Record<StudyArea, Record<string, unknown>>> }> {
    if (!owner || !available()) return fail('STUDY_UNAVAILABLE');
    const values: Partial<Record<StudyArea, Record<string, unknown>>> = {};
    if (migrated) return { ok: true, found: false, values };
    const area = (a: StudyArea) => (values[a] ??= cloneJson(entries[a].value));
    let found = false;
    try {
      const get = (key: string) => storage.getItem(key);
      if (get(legacyOwnerKey(profileName)) === null) {
        const records = get('tavolenda_grades');
        if (records !== null) {
          const parsed = parseJson(records);
          if (!parsed.ok) return fail('STUDY_LEGACY');
          area('grades').records = parsed.value;
          found = true;
        }
        const positiveOnly = get('tavolenda_gpa_positive_only');
        if (positiveOnly !== null) {
          if (positiveOnly !== 'true' && positiveOnly !== 'false') return fail('STUDY_LEGACY');
          area('grades').positiveOnly = positiveOnly === 'true';
          found = true;
        }
        for (const [key, member] of [
          ['tavolenda_ects', 'current'],
          ['tavolenda_ects_target', 'target'],
        ] as const) {
          const text = get(key);
          if (text === null) continue;
          const n = parseDecimal(text);
          if (n === null) return fail('STUDY_LEGACY');
          area('ects')[member] = n;
          found = true;
        }
        for (const [key, member] of [
          ['tavolenda_exam_date', 'date'],
          ['tavolenda_exam_name', 'name'],
        ] as const) {
          const text = get(key);
          if (text === null) continue;
          area('exam')[member] = text;
          found = true;
        }
      }
      const examPrefix = legacyExamPrefix(owner);
      const wishPrefix = legacyWishlistPrefix(profileName, owner);
      for (const key of storageKeys(storage).sort()) {
        let target: StudyArea;
        let member: string;
        if (key.startsWith(examPrefix)) {
          target = 'exam';
          member = key.slice(examPrefix.length);
        } else if (key.startsWith(wishPrefix)) {
          target = 'wishlist';
          try {
            member = decodeURIComponent(key.slice(wishPrefix.length));
          } catch {
            return fail('STUDY_LEGACY');
          }
        } else {
          continue;
        }
        const parsed = parseJson(get(key) ?? '');
        if (!parsed.ok || !SOURCE_KEY.test(member)) return fail('STUDY_LEGACY');
        const holder = target === 'exam' ? (area('exam').imports as Record<string, unknown>) : area('wishlist');
        Object.defineProperty(holder, member, { value: parsed.value, enumerable: true, writable: true, configurable: true });
        found = true;
      }
    } catch (err) {
      console.warn('older study data could not be read', err);
      return fail('STUDY_LEGACY');
    }
    for (const [a, value] of Object.entries(values)) {
      if (!isValidArea(a, value)) return fail('STUDY_LEGACY');
    }
    return { ok: true, found, values };
  }

  function importLegacy(values: Partial<Record<StudyArea, unknown>>, tokens?: readonly EditToken[]) {
    if (!owner || !available()) return fail('STUDY_UNAVAILABLE');
    if (migrated) return fail('STUDY_STALE');
    const next: Partial<Record<StudyArea, Record<string, unknown>>> = {};
    for (const [a, value] of Object.entries(values ?? {})) {
      if (!isStudyArea(a)) return fail('STUDY_INVALID');
      let copy: Record<string, unknown>;
      try {
        copy = cloneJson(value as Record<string, unknown>);
      } catch {
        return fail('STUDY_INVALID');
      }
      if (!isValidArea(a, copy)) return fail('STUDY_INVALID');
      next[a] = copy;
    }
    for (const token of tokens ?? []) {
      if (!isStudyArea(token?.area) || !tokenIsCurrent(token, token.area)) return fail('STUDY_STALE');
    }
    const markerKey = legacyOwnerKey(profileName);
    let wroteMarker = false;
    try {
      if (storage.getItem(markerKey) === null) {
        storage.setItem(markerKey, owner);
        wroteMarker = true;
      }
    } catch {
      return fail('STUDY_CACHE');
    }
    const before = { ...entries };
    const changed: StudyArea[] = [];
    for (const a of STUDY_AREAS) {
      const value = next[a];
      if (!value || sameJson(value, entries[a].value)) continue;
      const previous = entries[a];
      entries[a] = { revision: previous.revision, value, dirty: true, mutation: newMutationId(), edit: previous.edit + 1 };
      changed.push(a);
    }
    migrated = true;
    if (!saveCache()) {
      entries = before;
      migrated = false;
      if (wroteMarker) {
        try {
          storage.removeItem(markerKey);
        } catch (err) {
          console.error('takeover marker could not be removed', err);
        }
      }
      return fail('STUDY_CACHE');
    }
    notify('migration', changed);
    return { ok: true as const, changed };
  }

  function declineLegacy(): StudyResult {
    if (!owner || !available()) return fail('STUDY_UNAVAILABLE');
    if (migrated) return { ok: true };
    migrated = true;
    if (!saveCache()) {
      migrated = false;
      return fail('STUDY_CACHE');
    }
    notify('migration', []);
    return { ok: true };
  }

  return {
    owner: () => owner,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    read: (area) => cloneJson(entries[area]?.value ?? {}),
    token: tokenOf,
    status: () => ({
      owner,
      error,
      syncing: !!running && running.generation === generation,
      migrated,
      dirty: STUDY_AREAS.filter((a) => entries[a].dirty),
    }),
    bind,
    write,
    sync,
    collectLegacy,
    importLegacy,
    declineLegacy,
  };
}

// ---------------------------------------------------------------------------------------------
// Key-value facade: the older key names, mapped onto the areas, for views written against them.

type KeyTarget =
  | { area: 'grades'; member: 'records' | 'positiveOnly' }
  | { area: 'ects'; member: 'current' | 'target' }
  | { area: 'exam'; member: 'date' | 'name' }
  | { area: 'exam'; member: 'imports'; source: string }
  | { area: 'wishlist'; member: 'list'; university: string };

const PLAIN_KEYS: Readonly<Record<string, KeyTarget>> = {
  tavolenda_grades: { area: 'grades', member: 'records' },
  tavolenda_gpa_positive_only: { area: 'grades', member: 'positiveOnly' },
  tavolenda_ects: { area: 'ects', member: 'current' },
  tavolenda_ects_target: { area: 'ects', member: 'target' },
  tavolenda_exam_date: { area: 'exam', member: 'date' },
  tavolenda_exam_name: { area: 'exam', member: 'name' },
};

// The one key that is kept in plain local storage.
export const PASSTHROUGH_KEY = 'saved_portal_url';

export interface StudyFacade {
  // The member as text (objects as JSON), or null when missing or not a study data key.
  getItem(key: string): string | null;
  // The token of the area behind `key` (null for keys outside the areas).
  tokenFor(key: string): EditToken | null;
  // Writes one or several keys of one area with the caller's token; null clears a member.
  setItems(items: Readonly<Record<string, string | null>>, token: EditToken | null | undefined): StudyResult<{ token: EditToken | null }>;
}

export function createStudyFacade(store: StudyStore, storage: StudyStorage, profileName: string): StudyFacade {
  function target(key: string): KeyTarget | null {
    if (Object.prototype.hasOwnProperty.call(PLAIN_KEYS, key)) return PLAIN_KEYS[key];
    const owner = store.owner();
    if (!owner) return null;
    const examPrefix = legacyExamPrefix(owner);
    if (key.startsWith(examPrefix)) {
      const source = key.slice(examPrefix.length);
      return SOURCE_KEY.test(source) ? { area: 'exam', member: 'imports', source } : null;
    }
    const wishPrefix = legacyWishlistPrefix(profileName, owner);
    if (key.startsWith(wishPrefix)) {
      let university: string;
      try {
        university = decodeURIComponent(key.slice(wishPrefix.length));
      } catch {
        return null;
      }
      return SOURCE_KEY.test(university) ? { area: 'wishlist', member: 'list', university } : null;
    }
    return null;
  }

  function own(map: unknown, key: string): unknown {
    return isPlainObject(map) && Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;
  }

  function getItem(key: string): string | null {
    if (key === PASSTHROUGH_KEY) {
      try {
        return storage.getItem(key);
      } catch {
        return null;
      }
    }
    const t = target(key);
    if (!t) return null;
    const value = store.read(t.area);
    let member: unknown;
    if (t.member === 'imports') member = own(value.imports, t.source);
    else if (t.member === 'list') member = own(value, t.university);
    else member = value[t.member];
    if (member === undefined || member === null) return null;
    return typeof member === 'object' ? JSON.stringify(member) : String(member);
  }

  function setItems(items: Readonly<Record<string, string | null>>, token: EditToken | null | undefined) {
    const keys = Object.keys(items ?? {});
    const targets = keys.filter((k) => k !== PASSTHROUGH_KEY).map((k) => [k, target(k)] as const);
    if (targets.some(([, t]) => t === null)) return fail('STUDY_INVALID');
    const areas = new Set(targets.map(([, t]) => t!.area));
    if (areas.size > 1) return fail('STUDY_INVALID');
    let newToken: EditToken | null = null;
    if (areas.size === 1) {
      const area = [...areas][0];
      const value = store.read(area);
      const defaults = defaultAreaValue(area);
      for (const [key, t] of targets) {
        const text = items[key];
        if (text !== null && typeof text !== 'string') return fail('STUDY_INVALID');
        if (t!.member === 'imports' || t!.member === 'list') {
          const holder = (t!.member === 'imports' ? value.imports : value) as Record<string, unknown>;
          const name = t!.member === 'imports' ? t!.source : t!.university;
          if (text === null) {
            delete holder[name];
            continue;
          }
          const parsed = parseJson(text);
          if (!parsed.ok) return fail('STUDY_INVALID');
          Object.defineProperty(holder, name, { value: parsed.value, enumerable: true, writable: true, configurable: true });
          continue;
        }
        const member = t!.member;
        if (text === null) {
          value[member] = defaults[member];
        } else if (member === 'records') {
          const parsed = parseJson(text);
          if (!parsed.ok) return fail('STUDY_INVALID');
          value.records = parsed.value;
        } else if (member === 'positiveOnly') {
          value.positiveOnly = text === 'true';
        } else if (member === 'current' || member === 'target') {
          const n = parseDecimal(text);
          if (n === null) return fail('STUDY_INVALID');
          value[member] = n;
        } else {
          value[member] = text;
        }
      }
      const result = store.write(area, value, token);
      if (!result.ok) return result;
      newToken = result.token;
    }
    if (Object.prototype.hasOwnProperty.call(items, PASSTHROUGH_KEY)) {
      try {
        const url = items[PASSTHROUGH_KEY];
        if (url === null) storage.removeItem(PASSTHROUGH_KEY);
        else storage.setItem(PASSTHROUGH_KEY, url);
      } catch {
        return fail('STUDY_CACHE');
      }
    }
    return { ok: true as const, token: newToken };
  }

  return {
    getItem,
    tokenFor(key) {
      const t = target(key);
      return t ? store.token(t.area) : null;
    },
    setItems,
  };
}

// The text a failed write shows below the open dialog's content.
export function studySaveErrorText(code: StudyCode): string {
  return translate(code === 'STUDY_STALE' ? 'study_save_stale' : 'study_save_failed');
}

// The text the takeover dialog shows when assigning older data failed.
export function takeoverErrorText(code: StudyCode): string {
  if (code === 'STUDY_STALE') return translate('study_changed_again');
  if (code === 'STUDY_LEGACY') return translate('study_legacy_unreadable');
  return translate('study_import_failed');
}

// Shows (or replaces) the save error below the shared dialog's content.
export function showStudySaveError(code: StudyCode): void {
  const content = document.getElementById('modal-content');
  if (!content) return;
  let line = document.getElementById('study-save-error');
  if (!line) {
    line = document.createElement('p');
    line.id = 'study-save-error';
    line.className = 'study-save-error';
    line.setAttribute('role', 'alert');
  }
  line.textContent = studySaveErrorText(code);
  content.appendChild(line);
}

// ---------------------------------------------------------------------------------------------
// When the page synchronises.

export const SYNC_DEBOUNCE_MS = 400;
export const SYNC_FAST_MS = 5_000;
export const SYNC_SLOW_MS = 30_000;

export interface StudySyncScheduleOptions {
  store: StudyStore;
  isHidden: () => boolean;
  isPlanActive: () => boolean;
  isWishlistVisible: () => boolean;
  // Where focus and online arrive (the window) and where visibility changes (the document).
  windowTarget?: EventTarget;
  documentTarget?: EventTarget;
}

// Starts the sync triggers: a new account binding, 400 ms after a local change or a takeover, a
// settled sync that left changes and no error, focus, coming online, becoming visible, and every
// 5 s while the wish list is visible and the store has no error (else every 30 s). Nothing starts
// while the page is hidden, a sync runs or a plan is active. Returns the stop function.
export function scheduleStudySync(options: StudySyncScheduleOptions): () => void {
  const { store, isHidden, isPlanActive, isWishlistVisible } = options;
  const win = options.windowTarget ?? (typeof window !== 'undefined' ? window : undefined);
  const doc = options.documentTarget ?? (typeof document !== 'undefined' ? document : undefined);
  let debounce: ReturnType<typeof setTimeout> | null = null;
  let follow: ReturnType<typeof setTimeout> | null = null;
  let lastPeriodic = Date.now();

  function request(): void {
    const status = store.status();
    if (!status.owner || status.error === 'cache' || status.syncing || isHidden() || isPlanActive()) return;
    void store.sync();
  }

  const unsubscribe = store.subscribe((reason) => {
    if (reason === 'account') {
      request();
    } else if (reason === 'local' || reason === 'migration') {
      if (debounce) clearTimeout(debounce);
      debounce = setTimeout(() => {
        debounce = null;
        request();
      }, SYNC_DEBOUNCE_MS);
    } else if (reason === 'settled') {
      // The sync counts as running until its result is handed out; look again right after.
      if (follow) clearTimeout(follow);
      follow = setTimeout(() => {
        follow = null;
        const status = store.status();
        if (status.dirty.length > 0 && status.error === '') request();
      }, 0);
    }
  });

  const onVisible = () => {
    if (!isHidden()) request();
  };
  win?.addEventListener('focus', request);
  win?.addEventListener('online', request);
  doc?.addEventListener('visibilitychange', onVisible);

  const tick = setInterval(() => {
    const fast = isWishlistVisible() && store.status().error === '';
    if (fast || Date.now() - lastPeriodic >= SYNC_SLOW_MS) {
      lastPeriodic = Date.now();
      request();
    }
  }, SYNC_FAST_MS);

  return () => {
    unsubscribe();
    if (debounce) clearTimeout(debounce);
    if (follow) clearTimeout(follow);
    clearInterval(tick);
    win?.removeEventListener('focus', request);
    win?.removeEventListener('online', request);
    doc?.removeEventListener('visibilitychange', onVisible);
  };
}
