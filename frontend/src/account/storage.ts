// Where the account backend's client keeps its session. A key is persistent when remember-me is
// not "false" or it holds the OAuth code verifier (which must survive the provider's redirect).
// Persistent keys live in the native secure store, or in memory without it; the others live in
// memory and are parked in session storage while the page unloads, so they survive a reload (and
// the round trip through the university portal) but not a restart. Nothing else of the session
// is ever kept in browser storage: an older build's copy found there is moved out on first read.
import type { FrontendProfile } from '../config';
import { isStaging } from '../config';

export const REMEMBER_ME_KEY = 'tavolenda_remember_me';
export const SECURE_VALUE_TIMEOUT_MS = 12_000;

// Storage keys that the account screens own (remember-me, saved e-mail, lockout, pending records):
// as written in production, with "-staging" appended in staging.
export function authPreferenceKey(key: string, profile: FrontendProfile): string {
  return isStaging(profile) ? `${key}-staging` : key;
}

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// The bound methods of the native secure store.
export interface SecureValues {
  get(key: string): Promise<unknown>;
  set(key: string, value: string): Promise<unknown>;
  remove(key: string): Promise<unknown>;
}

export interface SessionStorageDeps {
  local: KeyValueStorage;
  session: KeyValueStorage;
  // The remember-me key as this profile writes it.
  rememberMeKey: string;
  // The native secure store when all three bound methods exist, else null.
  secure: () => SecureValues | null;
  // Resolves when the environment check has passed.
  ready: () => Promise<void>;
  timeoutMs?: number;
}

export interface RememberMeAwareStorage {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
  // Writes the non-persistent keys held in memory to session storage (the page is unloading).
  park(): void;
  // Removes parked copies again (the page came back from the back-forward cache with memory intact).
  unpark(): void;
  // Keys currently held in memory (tests and diagnosis).
  memoryKeys(): string[];
}

export class SecureValueTimeoutError extends Error {
  readonly code = 'LEGAL_TIMEOUT';
  constructor() {
    super('Native session read timed out');
    this.name = 'SecureValueTimeoutError';
  }
}

function safeGet(storage: KeyValueStorage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}
function safeRemove(storage: KeyValueStorage, key: string): void {
  try {
    storage.removeItem(key);
  } catch {
    // nothing stored there
  }
}

function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new SecureValueTimeoutError()), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

export function isPersistentKey(key: string, rememberMe: string | null): boolean {
  return rememberMe !== 'false' || key.includes('code-verifier');
}

export function createRememberMeAwareStorage(deps: SessionStorageDeps): RememberMeAwareStorage {
  const memory = new Map<string, string>();
  const timeoutMs = deps.timeoutMs ?? SECURE_VALUE_TIMEOUT_MS;
  const persistent = (key: string) => isPersistentKey(key, safeGet(deps.local, deps.rememberMeKey));
  const dropBrowserCopies = (key: string) => {
    safeRemove(deps.local, key);
    safeRemove(deps.session, key);
  };

  async function getItem(key: string): Promise<string | null> {
    await deps.ready();
    const secure = deps.secure();
    if (!persistent(key) || !secure) {
      if (memory.has(key)) return memory.get(key)!;
      if (!persistent(key)) {
        const parked = safeGet(deps.session, key);
        if (parked !== null) {
          memory.set(key, parked);
          safeRemove(deps.session, key);
          return parked;
        }
      }
      return null;
    }
    const stored = await withTimeout(Promise.resolve(secure.get(key)), timeoutMs);
    if (typeof stored === 'string' && stored !== '') {
      dropBrowserCopies(key);
      return stored;
    }
    const copy = safeGet(deps.local, key) ?? safeGet(deps.session, key);
    if (copy === null) return null;
    // A copy left in browser storage by an older build: into the secure store, then out of the
    // browser. Should the store refuse it, the copy stays where it was.
    await withTimeout(Promise.resolve(secure.set(key, copy)), timeoutMs);
    dropBrowserCopies(key);
    return copy;
  }

  async function setItem(key: string, value: string): Promise<void> {
    await deps.ready();
    const secure = deps.secure();
    if (persistent(key) && secure) {
      await withTimeout(Promise.resolve(secure.set(key, value)), timeoutMs);
      memory.delete(key);
    } else {
      memory.set(key, value);
    }
    dropBrowserCopies(key);
  }

  async function removeItem(key: string): Promise<void> {
    await deps.ready();
    memory.delete(key);
    dropBrowserCopies(key);
    const secure = deps.secure();
    if (secure) await withTimeout(Promise.resolve(secure.remove(key)), timeoutMs);
  }

  function park(): void {
    for (const [key, value] of memory) {
      if (persistent(key)) continue;
      try {
        deps.session.setItem(key, value);
      } catch (err) {
        console.warn('parking the account session failed', err);
      }
    }
  }

  function unpark(): void {
    for (const key of memory.keys()) if (!persistent(key)) safeRemove(deps.session, key);
  }

  return { getItem, setItem, removeItem, park, unpark, memoryKeys: () => [...memory.keys()] };
}
