// The account backend's clients: the page's main client, which owns the session, and short-lived
// clients for sign-in, registration, code checks and recovery, which keep nothing.
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import { callNative, hasNativeMethod } from '../bridge';
import { frontendProfile, type FrontendProfile } from '../config';
import { ensureNativeEnvironment } from '../environment';
import {
  authPreferenceKey,
  createRememberMeAwareStorage,
  REMEMBER_ME_KEY,
  type KeyValueStorage,
  type RememberMeAwareStorage,
  type SecureValues,
} from './storage';

export const RECOVERY_STORAGE_KEY = 'tavolenda-password-recovery';
const SECURE_METHODS = ['GetSecureAuthValue', 'SetSecureAuthValue', 'RemoveSecureAuthValue'] as const;

// The client library's key for this project's session.
export function sessionStorageKey(profile: FrontendProfile): string {
  return `sb-${profile.supabaseRef}-auth-token`;
}

export function nativeSecureValues(): SecureValues | null {
  if (!SECURE_METHODS.every((m) => hasNativeMethod(m))) return null;
  return {
    get: (key) => callNative('GetSecureAuthValue', key),
    set: (key, value) => callNative('SetSecureAuthValue', key, value),
    remove: (key) => callNative('RemoveSecureAuthValue', key),
  };
}

// Every request of the account clients waits for the environment check.
export function guardedFetch(ready: () => Promise<void>, base: typeof fetch = (...a) => fetch(...a)): typeof fetch {
  return async (input, init) => {
    await ready();
    return base(input, init);
  };
}

export interface MainClientDeps {
  profile: FrontendProfile;
  local: KeyValueStorage;
  session: KeyValueStorage;
  secure: () => SecureValues | null;
  ready: () => Promise<void>;
  fetch?: typeof fetch;
  target?: Pick<Window, 'addEventListener'>;
}

export interface MainClient {
  client: SupabaseClient;
  storage: RememberMeAwareStorage;
  // Resolves once the client has read its session (and, with the secure store, started refreshing).
  started: Promise<void>;
}

export function createMainClient(deps: MainClientDeps): MainClient {
  const storage = createRememberMeAwareStorage({
    local: deps.local,
    session: deps.session,
    rememberMeKey: authPreferenceKey(REMEMBER_ME_KEY, deps.profile),
    secure: deps.secure,
    ready: deps.ready,
  });
  // A failed read of the secure store means no session; the stored value itself stays untouched.
  const clientStorage = {
    getItem: (key: string) =>
      storage.getItem(key).catch((err) => {
        console.warn('reading the account session failed', err);
        return null;
      }),
    setItem: (key: string, value: string) => storage.setItem(key, value),
    removeItem: (key: string) => storage.removeItem(key),
  };
  const client = createClient(deps.profile.supabaseUrl, deps.profile.supabaseKey, {
    auth: {
      storageKey: sessionStorageKey(deps.profile),
      storage: clientStorage,
      flowType: 'pkce',
      detectSessionInUrl: true,
      persistSession: true,
      autoRefreshToken: false,
    },
    global: { fetch: guardedFetch(deps.ready, deps.fetch) },
  });
  const target = deps.target ?? window;
  let refreshing = false;
  target.addEventListener('pagehide', () => {
    storage.park();
    if (refreshing) {
      refreshing = false;
      void client.auth.stopAutoRefresh();
    }
  });
  target.addEventListener('pageshow', (event) => {
    if ((event as PageTransitionEvent).persisted) storage.unpark();
  });
  const started = (async () => {
    await deps.ready();
    await client.auth.initialize();
    if (deps.secure()) {
      refreshing = true;
      await client.auth.startAutoRefresh();
    }
  })();
  return { client, storage, started };
}

// A client for one sign-in, registration, code check or recovery: no stored session, no refresh,
// no session read from the address.
export function createShortLivedClient(
  profile: FrontendProfile,
  ready: () => Promise<void>,
  fetchImpl?: typeof fetch,
): SupabaseClient {
  return createClient(profile.supabaseUrl, profile.supabaseKey, {
    auth: {
      storageKey: RECOVERY_STORAGE_KEY,
      persistSession: false,
      autoRefreshToken: false,
      detectSessionInUrl: false,
      flowType: 'pkce',
    },
    global: { fetch: guardedFetch(ready, fetchImpl) },
  });
}

function pageStorage(kind: 'localStorage' | 'sessionStorage'): KeyValueStorage {
  try {
    const s = window[kind];
    if (s) return s;
  } catch {
    // storage blocked
  }
  const m = new Map<string, string>();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v), removeItem: (k) => void m.delete(k) };
}

let main: MainClient | null = null;

// The page's one main account client (created on first use).
export function accountClient(): MainClient {
  main ??= createMainClient({
    profile: frontendProfile(),
    local: pageStorage('localStorage'),
    session: pageStorage('sessionStorage'),
    secure: nativeSecureValues,
    ready: () => ensureNativeEnvironment(),
  });
  return main;
}

export function shortLivedClient(): SupabaseClient {
  return createShortLivedClient(frontendProfile(), () => ensureNativeEnvironment());
}
