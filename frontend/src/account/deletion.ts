// Account deletion: the pending-deletion list, the server call with its receipt, and the local
// cleanup afterwards. Every cleanup step is attempted even when an earlier one failed; the
// pending entry is dropped only when all of them succeeded, so the next start can finish.
import type { FrontendProfile } from '../config';
import { isStaging } from '../config';
import { withDeadline } from './errors';
import { authPreferenceKey } from './storage';

export const DELETION_LIST_KEY = 'tavolenda-account-deletion';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export interface PendingDeletion {
  userId: string;
  requestId: string;
}

export function readPendingDeletions(text: string | null): PendingDeletion[] {
  if (!text) return [];
  try {
    const v: unknown = JSON.parse(text);
    if (!Array.isArray(v)) return [];
    return v.filter(
      (e): e is PendingDeletion =>
        !!e && typeof e === 'object' && UUID.test(String((e as PendingDeletion).userId)) && UUID.test(String((e as PendingDeletion).requestId)),
    );
  } catch {
    return [];
  }
}

// Whether a browser storage key belongs to this profile's front end (removed by a deletion).
export function isFrontEndKey(key: string, profile: FrontendProfile): boolean {
  const backend = key.startsWith(`sb-${profile.supabaseRef}-`);
  const ours = key.startsWith('tavolenda') || key.startsWith('sb-tavolenda-');
  if (backend) return true;
  if (!ours) return false;
  const stagingKey = key.includes('-staging') || key.startsWith('tavolenda:staging:');
  return isStaging(profile) ? stagingKey : !stagingKey;
}

function keysOf(storage: Storage): string[] {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const k = storage.key(i);
    if (k !== null) keys.push(k);
  }
  return keys;
}

// Removes this profile's front-end keys from both stores (everything without the native
// environment), keeping the pending-deletion list minus `accountId`'s entry when `dropEntry`.
export function removeFrontEndKeys(
  stores: Storage[],
  profile: FrontendProfile,
  nativeEnvironment: boolean,
  accountId: string,
  dropEntry: boolean,
): void {
  const listKey = authPreferenceKey(DELETION_LIST_KEY, profile);
  let list: string | null = null;
  try {
    list = stores[0]?.getItem(listKey) ?? null;
  } catch {
    list = null;
  }
  for (const store of stores) {
    for (const key of keysOf(store)) {
      if (key === listKey) continue;
      if (!nativeEnvironment || isFrontEndKey(key, profile)) {
        try {
          store.removeItem(key);
        } catch (err) {
          console.warn('removing a stored key failed', err);
        }
      }
    }
  }
  if (dropEntry && stores[0]) {
    const rest = readPendingDeletions(list).filter((e) => e.userId !== accountId);
    if (rest.length) stores[0].setItem(listKey, JSON.stringify(rest));
    else stores[0].removeItem(listKey);
  }
}

export interface CleanupDeps {
  signOutLocally(): Promise<unknown>;
  removeStoredSession(): Promise<unknown>;
  // ClearLocalTraces with the deleted account's id; resolves when done.
  clearLocalTraces(): Promise<unknown>;
  resetConsent(): void;
  // Removes the front-end keys; drops the pending entry only when told.
  removeKeys(dropEntry: boolean): void;
  log(key: string): void;
  syncDiagnosticsOff(): Promise<unknown>;
  // window.tavolenda.runtime.Quit when present; false when it is not.
  quit(): boolean;
}

// The local cleanup after a confirmed deletion. True when every step succeeded.
export async function cleanUpLocally(deps: CleanupDeps): Promise<boolean> {
  let ok = true;
  const attempt = async (step: string, fn: () => Promise<unknown> | unknown) => {
    try {
      await fn();
    } catch (err) {
      ok = false;
      console.warn(`deletion cleanup step failed: ${step}`, err);
    }
  };
  await attempt('sign-out', deps.signOutLocally);
  await attempt('stored session', deps.removeStoredSession);
  await attempt('local traces', deps.clearLocalTraces);
  await attempt('consent', deps.resetConsent);
  // The page's own keys go even when an earlier step failed; the pending entry stays then.
  try {
    deps.removeKeys(ok);
  } catch (err) {
    ok = false;
    console.warn('deletion cleanup step failed: keys', err);
  }
  if (!ok) return false;
  deps.log('deletion_done');
  await deps.syncDiagnosticsOff().catch((err) => console.warn('switching diagnostics off failed', err));
  deps.quit();
  return true;
}

export type Rpc = (name: string, args: Record<string, unknown>) => PromiseLike<{ data: unknown; error: unknown }>;

// Asks whether the deletion of `entry` is done. Only a literal true counts.
export async function deletionConfirmed(rpc: Rpc, entry: PendingDeletion): Promise<boolean> {
  try {
    const { data, error } = await withDeadline(
      rpc('account_deletion_receipt', { p_request_id: entry.requestId, p_user_id: entry.userId }),
    );
    return !error && data === true;
  } catch {
    return false;
  }
}

export interface DeletionDeps {
  rpc: Rpc;
  pending(): PendingDeletion[];
  savePending(list: PendingDeletion[]): void;
  newRequestId(): string;
  // Checks the password by a fresh sign-in: 'ok', 'wrong' or 'failed'.
  checkPassword(email: string, password: string): Promise<'ok' | 'wrong' | 'failed'>;
  cleanUp(): Promise<boolean>;
}

export interface DeletionRequest {
  accountId: string;
  accountEmail: string;
  typedEmail: string;
  password: string;
  usesPassword: boolean;
}

export type DeletionResult = { ok: true } | { ok: false; errorKey: string };

export async function deleteAccount(deps: DeletionDeps, req: DeletionRequest): Promise<DeletionResult> {
  if (req.typedEmail.trim().toLowerCase() !== req.accountEmail.trim().toLowerCase() || !req.accountEmail) {
    return { ok: false, errorKey: 'deletion_email_mismatch' };
  }
  const existing = deps.pending().find((e) => e.userId === req.accountId);
  if (existing && (await deletionConfirmed(deps.rpc, existing))) {
    return (await deps.cleanUp()) ? { ok: true } : { ok: false, errorKey: 'deletion_failed' };
  }
  if (req.usesPassword) {
    const check = await deps.checkPassword(req.accountEmail, req.password);
    if (check === 'wrong') return { ok: false, errorKey: 'deletion_wrong_password' };
    if (check === 'failed') return { ok: false, errorKey: 'deletion_failed' };
  }
  const entry: PendingDeletion = { userId: req.accountId, requestId: deps.newRequestId() };
  deps.savePending([...deps.pending().filter((e) => e.userId !== req.accountId), entry]);
  let done = false;
  try {
    const { error } = await withDeadline(deps.rpc('delete_own_account_with_receipt', { p_request_id: entry.requestId }));
    done = !error;
  } catch {
    done = false;
  }
  if (!done) done = await deletionConfirmed(deps.rpc, entry);
  if (!done) return { ok: false, errorKey: 'deletion_failed' };
  return (await deps.cleanUp()) ? { ok: true } : { ok: false, errorKey: 'deletion_failed' };
}
