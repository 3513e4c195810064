import { describe, expect, it, vi } from 'vitest';
import { authPreferenceKey, createRememberMeAwareStorage, isPersistentKey, type SecureValues } from './storage';
import type { FrontendProfile } from '../config';

class MapStorage {
  m = new Map<string, string>();
  getItem(k: string) {
    return this.m.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
}

function fakeSecure(initial: Record<string, string> = {}) {
  const store = new Map(Object.entries(initial));
  const api: SecureValues & { store: Map<string, string> } = {
    store,
    get: vi.fn(async (k: string) => store.get(k) ?? ''),
    set: vi.fn(async (k: string, v: string) => void store.set(k, v)),
    remove: vi.fn(async (k: string) => void store.delete(k)),
  };
  return api;
}

const KEY = 'sb-ref-auth-token';
const VERIFIER = 'sb-ref-auth-token-code-verifier';

function setup(opts: { remember?: string; secure?: ReturnType<typeof fakeSecure> | null; ready?: () => Promise<void> } = {}) {
  const local = new MapStorage();
  const session = new MapStorage();
  if (opts.remember !== undefined) local.setItem('tavolenda_remember_me', opts.remember);
  const secure = opts.secure === undefined ? fakeSecure() : opts.secure;
  const storage = createRememberMeAwareStorage({
    local,
    session,
    rememberMeKey: 'tavolenda_remember_me',
    secure: () => secure,
    ready: opts.ready ?? (async () => {}),
    timeoutMs: 50,
  });
  return { local, session, secure, storage };
}

describe('persistent keys', () => {
  it.each([
    [KEY, null, true],
    [KEY, 'true', true],
    [KEY, 'false', false],
    [VERIFIER, 'false', true],
  ])('%s with remember-me %s → %s', (key, remember, expected) => {
    expect(isPersistentKey(key, remember)).toBe(expected);
  });

  it('account preference keys get "-staging" in staging only', () => {
    expect(authPreferenceKey('tavolenda_remember_me', { name: 'production' } as FrontendProfile)).toBe('tavolenda_remember_me');
    expect(authPreferenceKey('tavolenda_remember_me', { name: 'staging' } as FrontendProfile)).toBe('tavolenda_remember_me-staging');
  });
});

describe('remember-me on with the secure store', () => {
  it('writes to the secure store and removes browser copies', async () => {
    const { local, session, secure, storage } = setup();
    local.setItem(KEY, 'old');
    session.setItem(KEY, 'old');
    await storage.setItem(KEY, 'v1');
    expect(secure!.store.get(KEY)).toBe('v1');
    expect(local.getItem(KEY)).toBeNull();
    expect(session.getItem(KEY)).toBeNull();
    expect(storage.memoryKeys()).toEqual([]);
    expect(await storage.getItem(KEY)).toBe('v1');
  });

  it('moves an older build’s local copy into the store on first read', async () => {
    const { local, secure, storage } = setup();
    local.setItem(KEY, 'legacy');
    expect(await storage.getItem(KEY)).toBe('legacy');
    expect(secure!.store.get(KEY)).toBe('legacy');
    expect(local.getItem(KEY)).toBeNull();
  });

  it('keeps the browser copy when the store refuses it', async () => {
    const secure = fakeSecure();
    secure.set = vi.fn(async () => {
      throw new Error('store locked');
    });
    const { local, storage } = setup({ secure });
    local.setItem(KEY, 'legacy');
    await expect(storage.getItem(KEY)).rejects.toThrow('store locked');
    expect(local.getItem(KEY)).toBe('legacy');
  });

  it('a store value wins and stale browser copies go', async () => {
    const { local, storage } = setup({ secure: fakeSecure({ [KEY]: 'stored' }) });
    local.setItem(KEY, 'stale');
    expect(await storage.getItem(KEY)).toBe('stored');
    expect(local.getItem(KEY)).toBeNull();
  });

  it('a read that does not answer fails after the limit', async () => {
    const secure = fakeSecure();
    secure.get = () => new Promise(() => {});
    const { storage } = setup({ secure });
    await expect(storage.getItem(KEY)).rejects.toMatchObject({ code: 'LEGAL_TIMEOUT' });
  });

  it('remove clears memory, both browser stores and the secure store', async () => {
    const { local, session, secure, storage } = setup({ secure: fakeSecure({ [KEY]: 'x' }) });
    local.setItem(KEY, 'a');
    session.setItem(KEY, 'b');
    await storage.removeItem(KEY);
    expect([local.getItem(KEY), session.getItem(KEY), secure!.store.has(KEY)]).toEqual([null, null, false]);
  });
});

describe('remember-me off', () => {
  it('keeps the session in memory only, and the verifier in the secure store', async () => {
    const { local, session, secure, storage } = setup({ remember: 'false' });
    await storage.setItem(KEY, 'session');
    await storage.setItem(VERIFIER, 'verifier');
    expect(secure!.store.has(KEY)).toBe(false);
    expect(secure!.store.get(VERIFIER)).toBe('verifier');
    expect(local.getItem(KEY)).toBeNull();
    expect(session.getItem(KEY)).toBeNull();
    expect(await storage.getItem(KEY)).toBe('session');
  });

  it('parks the session in session storage at unload; the next page life takes it back once', async () => {
    const first = setup({ remember: 'false' });
    await first.storage.setItem(KEY, 'session');
    await first.storage.setItem(VERIFIER, 'verifier');
    first.storage.park();
    expect(first.session.getItem(KEY)).toBe('session');
    expect(first.session.getItem(VERIFIER)).toBeNull();

    // A reload: new memory, same browser stores.
    const reloaded = createRememberMeAwareStorage({
      local: first.local,
      session: first.session,
      rememberMeKey: 'tavolenda_remember_me',
      secure: () => first.secure,
      ready: async () => {},
    });
    expect(await reloaded.getItem(KEY)).toBe('session');
    expect(first.session.getItem(KEY)).toBeNull();
    expect(await reloaded.getItem(KEY)).toBe('session');
  });

  it('a restart (empty session storage) has no session, even with an old store value', async () => {
    const { storage } = setup({ remember: 'false', secure: fakeSecure({ [KEY]: 'from-last-time' }) });
    expect(await storage.getItem(KEY)).toBeNull();
  });

  it('unpark removes the parked copy when the page comes back with its memory', async () => {
    const { session, storage } = setup({ remember: 'false' });
    await storage.setItem(KEY, 'session');
    storage.park();
    storage.unpark();
    expect(session.getItem(KEY)).toBeNull();
  });
});

describe('without the secure store', () => {
  it('persistent keys live in memory and are never parked', async () => {
    const { local, session, storage } = setup({ secure: null });
    await storage.setItem(KEY, 'session');
    storage.park();
    expect(local.getItem(KEY)).toBeNull();
    expect(session.getItem(KEY)).toBeNull();
    expect(await storage.getItem(KEY)).toBe('session');
  });
});

describe('environment check', () => {
  it('no read or write before the check has passed', async () => {
    let pass!: () => void;
    const gate = new Promise<void>((r) => (pass = r));
    const { secure, storage } = setup({ ready: () => gate });
    const write = storage.setItem(KEY, 'v');
    await Promise.resolve();
    expect(secure!.set).not.toHaveBeenCalled();
    pass();
    await write;
    expect(secure!.set).toHaveBeenCalledWith(KEY, 'v');
  });
});
