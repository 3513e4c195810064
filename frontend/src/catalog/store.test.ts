import { describe, expect, it } from 'vitest';
import { createCatalogStore, summaryOf, type CatalogDeps } from './store';

const catalog = (n: number, extra: Record<string, unknown> = {}) => ({
  courses: Array.from({ length: n }, (_, i) => ({ number: String(5141 + i), title: 'Kurs' })),
  refreshed_at: '2026-09-01T10:00:00+02:00',
  partial: false,
  cached: false,
  ...extra,
});

interface Deferred {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

// A native side whose answers the test settles one by one.
function fake(methods: string[], planActive = false) {
  const calls: string[] = [];
  const waiting: Deferred[] = [];
  const events: Array<[string, unknown]> = [];
  let active = planActive;
  const deps: CatalogDeps = {
    call: (name) => {
      if (!methods.includes(name)) return null;
      calls.push(name);
      return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
    },
    isPlanActive: () => active,
    dispatch: (name, detail) => events.push([name, detail]),
    now: () => 1000,
  };
  const settle = async (how: 'resolve' | 'reject', value: unknown) => {
    waiting.shift()![how](value);
    await new Promise((r) => setTimeout(r, 0));
  };
  return { deps, calls, events, settle, setActive: (a: boolean) => (active = a) };
}

describe('catalog store', () => {
  it('runs one refresh at a time and none while a plan is active', async () => {
    const f = fake(['LoadCourseCatalog', 'RefreshCourseCatalog']);
    const store = createCatalogStore(f.deps);
    const first = store.refresh({ reuse: true });
    expect(store.refresh()).toBe(first);
    expect(store.summary()).toEqual({ key: 'catalog_loading' });
    await f.settle('resolve', catalog(2));
    await first;
    expect(f.calls).toEqual(['LoadCourseCatalog']);
    expect(store.getCourses()).toHaveLength(2);
    expect(f.events.map((e) => e[0])).toEqual(['tavolenda:portal-session', 'tavolenda:catalog-updated']);
    f.setActive(true);
    await store.refresh();
    expect(f.calls).toEqual(['LoadCourseCatalog']);
  });

  it.each([
    ['login required, loud', 'University login required', false, 'catalog_login_required', false],
    ['login required, quiet with courses shown', 'LOGIN REQUIRED', true, 'catalog_added', false],
    ['any other failure', 'crawl broke', true, 'catalog_failed', true],
  ])('%s', async (_label, error, quiet, summaryKey, failed) => {
    const f = fake(['GetCourseCatalog', 'LoadCourseCatalog', 'RefreshCourseCatalog']);
    const store = createCatalogStore(f.deps);
    const loading = store.loadForAccount();
    await f.settle('resolve', catalog(3));
    expect(store.getCourses()).toHaveLength(3);
    // the follow-up refresh is quiet because courses were shown; force the loudness asked for
    await f.settle('resolve', catalog(3));
    await loading;
    const refreshing = store.refresh({ quiet });
    await f.settle('reject', new Error(error));
    await refreshing;
    expect(store.summary()?.key).toBe(summaryKey);
    expect(store.lastFailed()).toBe(failed);
    expect(store.getCourses()).toHaveLength(3);
    if (/login/i.test(error)) expect(f.events.at(-1)).toEqual(['tavolenda:portal-session', { authenticated: false }]);
  });

  it('drops a result that arrives after the account or university changed', async () => {
    const f = fake(['RefreshCourseCatalog']);
    const store = createCatalogStore(f.deps);
    const refreshing = store.refresh();
    store.reset();
    await f.settle('resolve', catalog(4));
    await refreshing;
    expect(store.getCourses()).toEqual([]);
    expect(store.state()).toBe('empty');
    expect(f.events).toEqual([]);
  });

  it('keeps its summary when a newer sign-in made a login-required failure moot', async () => {
    const f = fake(['RefreshCourseCatalog']);
    const store = createCatalogStore(f.deps);
    const refreshing = store.refresh();
    store.noteSignIn();
    await f.settle('reject', new Error('login required'));
    await refreshing;
    expect(store.summary()).toBeNull();
    expect(f.events).toEqual([]);
  });

  it('treats a malformed answer as a failure and a missing method as nothing to do', async () => {
    const f = fake(['RefreshCourseCatalog']);
    const store = createCatalogStore(f.deps);
    const refreshing = store.refresh();
    await f.settle('resolve', { courses: 'nope' });
    await refreshing;
    expect(store.state()).toBe('failed');
    const none = createCatalogStore(fake([]).deps);
    await none.refresh({ reuse: true });
    expect(none.state()).toBe('empty');
  });

  it.each([
    [catalog(0), { key: 'catalog_none_found' }],
    [catalog(2), { key: 'catalog_added', params: { count: 2 }, asOf: '2026-09-01T10:00:00+02:00' }],
    [catalog(1, { partial: true, refreshed_at: '' }), { key: 'catalog_loaded_partial', params: { count: 1 } }],
  ])('summarises %#', (raw, expected) => {
    expect(summaryOf({ courses: raw.courses, refreshedAt: raw.refreshed_at, partial: raw.partial, cached: false })).toEqual(expected);
  });
});
