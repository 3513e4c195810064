// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { createMainClient, createShortLivedClient, guardedFetch, sessionStorageKey } from './client';
import type { FrontendProfile } from '../config';
import type { SecureValues } from './storage';

const profile = {
  name: 'production',
  supabaseRef: 'refabc',
  supabaseUrl: 'http://127.0.0.1:9',
  supabaseKey: 'sb_publishable_test',
} as FrontendProfile;

class MapStorage {
  m = new Map<string, string>();
  getItem = (k: string) => this.m.get(k) ?? null;
  setItem = (k: string, v: string) => void this.m.set(k, v);
  removeItem = (k: string) => void this.m.delete(k);
}

function secureFake(): SecureValues {
  const s = new Map<string, string>();
  return { get: async (k) => s.get(k) ?? '', set: async (k, v) => void s.set(k, v), remove: async (k) => void s.delete(k) };
}

describe('account clients', () => {
  it('the session key is the project reference between "sb-" and "-auth-token"', () => {
    expect(sessionStorageKey(profile)).toBe('sb-refabc-auth-token');
  });

  it('requests wait for the environment check', async () => {
    let pass!: () => void;
    const gate = new Promise<void>((r) => (pass = r));
    const base = vi.fn(async () => new Response('{}'));
    const f = guardedFetch(() => gate, base as unknown as typeof fetch);
    const pending = f('http://127.0.0.1:9/x');
    await Promise.resolve();
    expect(base).not.toHaveBeenCalled();
    pass();
    await pending;
    expect(base).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['with the secure store', true],
    ['without it', false],
  ])('automatic refresh %s: started = %s, stopped at pagehide', async (_label, withSecure) => {
    const target = new EventTarget();
    const secure = withSecure ? secureFake() : null;
    const main = createMainClient({
      profile,
      local: new MapStorage(),
      session: new MapStorage(),
      secure: () => secure,
      ready: async () => {},
      fetch: vi.fn(async () => new Response('{}', { status: 500 })) as unknown as typeof fetch,
      target: target as unknown as Window,
    });
    const start = vi.spyOn(main.client.auth, 'startAutoRefresh');
    const stop = vi.spyOn(main.client.auth, 'stopAutoRefresh');
    await main.started;
    expect(start).toHaveBeenCalledTimes(withSecure ? 1 : 0);
    target.dispatchEvent(new Event('pagehide'));
    expect(stop).toHaveBeenCalledTimes(withSecure ? 1 : 0);
    expect(await main.client.auth.getSession()).toMatchObject({ data: { session: null } });
  });

  it('a short-lived client keeps no session', async () => {
    const c = createShortLivedClient(profile, async () => {}, vi.fn() as unknown as typeof fetch);
    expect(await c.auth.getSession()).toMatchObject({ data: { session: null } });
  });
});
