// The course catalog as the page holds it: loaded from the native catalog service, refreshed one
// at a time, never while a plan is active. Account and university changes bump a generation
// counter; a result that arrives for an older generation is dropped.
import type { Course } from './courses';

export type CatalogState = 'empty' | 'loading' | 'loaded' | 'failed';

export interface CatalogSummary {
  key: string;
  params?: Record<string, string | number>;
  // "Stand: …" after the count, from refreshed_at.
  asOf?: string;
}

export interface CatalogResult {
  courses: Course[];
  refreshedAt: string;
  partial: boolean;
  cached: boolean;
}

export interface CatalogDeps {
  // Calls a bound method; `null` when it is missing; rejects when the call fails.
  call: (name: string) => Promise<unknown> | null;
  isPlanActive: () => boolean;
  // Raises a window event.
  dispatch: (name: string, detail?: unknown) => void;
  now: () => number;
  // Called whenever busy state, summary or courses change.
  onChange?: () => void;
}

export interface RefreshOptions {
  quiet?: boolean;
  reuse?: boolean;
}

export const CATALOG_UPDATED_EVENT = 'tavolenda:catalog-updated';
export const PORTAL_SESSION_EVENT = 'tavolenda:portal-session';

// Reads the native catalog answer; null when it is not a catalog.
export function readCatalogResult(value: unknown): CatalogResult | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (!Array.isArray(v.courses)) return null;
  const courses = v.courses.filter(
    (c): c is Course => !!c && typeof c === 'object' && typeof (c as Course).number === 'string',
  );
  return {
    courses,
    refreshedAt: typeof v.refreshed_at === 'string' ? v.refreshed_at : '',
    partial: v.partial === true,
    cached: v.cached === true,
  };
}

// The summary line after a load.
export function summaryOf(result: CatalogResult): CatalogSummary {
  const count = result.courses.length;
  if (count === 0) return { key: 'catalog_none_found' };
  const summary: CatalogSummary = {
    key: result.partial ? 'catalog_loaded_partial' : 'catalog_added',
    params: { count },
  };
  if (result.refreshedAt) summary.asOf = result.refreshedAt;
  return summary;
}

export interface CatalogStore {
  getCourses(): Course[];
  state(): CatalogState;
  busy(): boolean;
  summary(): CatalogSummary | null;
  lastLoadAt(): number | null;
  lastFailed(): boolean;
  // Empties the catalog (account or university changed) and drops late results.
  reset(): void;
  // Step one after an account or university change: the in-memory catalog, then a refresh.
  loadForAccount(): Promise<void>;
  refresh(options?: RefreshOptions): Promise<void>;
  waitForRefresh(): Promise<void>;
  // A newer university sign-in arrived (a login-required failure of an older refresh is moot).
  noteSignIn(): void;
}

export function createCatalogStore(deps: CatalogDeps): CatalogStore {
  let courses: Course[] = [];
  let state: CatalogState = 'empty';
  let summary: CatalogSummary | null = null;
  let generation = 0;
  let signIns = 0;
  let running: Promise<void> | null = null;
  let loadedAt: number | null = null;
  let failed = false;
  const changed = () => deps.onChange?.();

  function apply(result: CatalogResult): void {
    courses = result.courses;
    state = 'loaded';
    failed = false;
    loadedAt = deps.now();
    summary = summaryOf(result);
  }

  async function run(options: RefreshOptions, gen: number): Promise<void> {
    const method = options.reuse ? 'LoadCourseCatalog' : 'RefreshCourseCatalog';
    let pending = deps.call(method);
    if (pending === null && options.reuse) pending = deps.call('RefreshCourseCatalog');
    if (pending === null) return;
    const signInsBefore = signIns;
    const hadCourses = courses.length > 0;
    const summaryBefore = summary;
    if (state !== 'loaded') state = 'loading';
    if (!options.quiet) summary = { key: 'catalog_loading' };
    changed();
    try {
      const result = readCatalogResult(await pending);
      if (gen !== generation) return;
      if (!result) throw new Error('malformed catalog answer');
      deps.dispatch(PORTAL_SESSION_EVENT, { authenticated: true });
      apply(result);
      deps.dispatch(CATALOG_UPDATED_EVENT);
    } catch (err) {
      if (gen !== generation) return;
      const message = err instanceof Error ? err.message : String(err);
      if (/login required/i.test(message)) {
        if (signIns !== signInsBefore) {
          // A newer sign-in arrived meanwhile: only show the summary of what is held again.
          summary = summaryBefore;
        } else {
          deps.dispatch(PORTAL_SESSION_EVENT, { authenticated: false });
          if (!(options.quiet && hadCourses)) summary = { key: 'catalog_login_required' };
        }
        if (state === 'loading') state = courses.length ? 'loaded' : 'empty';
      } else {
        failed = true;
        state = courses.length ? 'loaded' : 'failed';
        summary = { key: 'catalog_failed' };
      }
    }
  }

  const store: CatalogStore = {
    getCourses: () => courses,
    state: () => state,
    busy: () => running !== null,
    summary: () => summary,
    lastLoadAt: () => loadedAt,
    lastFailed: () => failed,
    reset() {
      generation += 1;
      courses = [];
      state = 'empty';
      summary = null;
      loadedAt = null;
      failed = false;
      running = null;
      changed();
    },
    async loadForAccount() {
      const gen = generation;
      const pending = deps.call('GetCourseCatalog');
      let shown = false;
      if (pending) {
        try {
          const result = readCatalogResult(await pending);
          if (gen !== generation) return;
          if (result && result.courses.length > 0) {
            apply(result);
            shown = true;
            deps.dispatch(CATALOG_UPDATED_EVENT);
            changed();
          }
        } catch {
          if (gen !== generation) return;
        }
      }
      await store.refresh({ quiet: shown, reuse: true });
    },
    refresh(options = {}) {
      if (running) return running;
      if (deps.isPlanActive()) return Promise.resolve();
      const gen = generation;
      const task = run(options, gen).finally(() => {
        if (running === task) running = null;
        changed();
      });
      running = task;
      return task;
    },
    waitForRefresh: () => running ?? Promise.resolve(),
    noteSignIn() {
      signIns += 1;
    },
  };
  return store;
}
