// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { cleanUpLocally, deleteAccount, isFrontEndKey, readPendingDeletions, removeFrontEndKeys, type CleanupDeps, type DeletionDeps } from './deletion';
import type { FrontendProfile } from '../config';

const prod = { name: 'production', supabaseRef: 'prodref' } as FrontendProfile;
const staging = { name: 'staging', supabaseRef: 'stagref' } as FrontendProfile;
const U1 = '6f1c8a52-0d7e-4c1b-9a55-2b1f0c7d9e10';
const U2 = '0b7e2c44-9a1d-4f6e-8c3b-5d2a1e0f9c88';
const R1 = 'a3d9f1e2-4b5c-4d6e-8f70-1a2b3c4d5e6f';

describe('which keys belong to the front end', () => {
  it.each([
    ['tavolenda_lang', true, false],
    ['tavolenda:university:u1', true, false],
    ['tavolenda_remember_me-staging', false, true],
    ['tavolenda:staging:tavolenda_lang', false, true],
    ['sb-tavolenda-x', true, false],
    ['sb-prodref-auth-token', true, false],
    ['sb-stagref-auth-token', false, true],
    ['saved_portal_url', false, false],
    ['other-app', false, false],
  ])('%s: production %s, staging %s', (key, inProd, inStaging) => {
    expect(isFrontEndKey(key, prod)).toBe(inProd);
    expect(isFrontEndKey(key, staging)).toBe(inStaging);
  });
});

function fill(entries: Record<string, string>): Storage {
  const s = window.localStorage;
  s.clear();
  for (const [k, v] of Object.entries(entries)) s.setItem(k, v);
  return s;
}

describe('removing the front-end keys', () => {
  const list = JSON.stringify([{ userId: U1, requestId: R1 }, { userId: U2, requestId: R1 }]);

  it.each([
    ['production', prod, 'tavolenda-account-deletion', ['other', 'sb-stagref-auth-token', 'tavolenda_lang-staging', 'tavolenda-account-deletion']],
    ['staging', staging, 'tavolenda-account-deletion-staging', ['other', 'sb-prodref-auth-token', 'tavolenda_lang', 'tavolenda-account-deletion-staging']],
  ])('%s keeps other profiles’ keys and the list without this account', (_l, profile, listKey, kept) => {
    const s = fill({ other: '1', tavolenda_lang: 'de', 'tavolenda_lang-staging': 'en', [listKey]: list, 'sb-prodref-auth-token': 'x', 'sb-stagref-auth-token': 'y' });
    removeFrontEndKeys([s], profile, true, U1, true);
    expect(Object.keys({ ...s }).sort()).toEqual([...kept].sort());
    expect(readPendingDeletions(s.getItem(listKey))).toEqual([{ userId: U2, requestId: R1 }]);
  });

  it('keeps this account’s entry when told so', () => {
    const s = fill({ 'tavolenda-account-deletion': list, tavolenda_lang: 'de' });
    removeFrontEndKeys([s], prod, true, U1, false);
    expect(readPendingDeletions(s.getItem('tavolenda-account-deletion'))).toHaveLength(2);
    expect(s.getItem('tavolenda_lang')).toBeNull();
  });

  it('without the native environment everything else goes', () => {
    const s = fill({ other: '1', 'tavolenda-account-deletion': list });
    removeFrontEndKeys([s], prod, false, U1, true);
    expect(Object.keys({ ...s })).toEqual(['tavolenda-account-deletion']);
  });

  it('malformed entries in the list are dropped', () => {
    expect(readPendingDeletions(JSON.stringify([{ userId: 'x', requestId: R1 }, { userId: U1, requestId: R1 }, 5]))).toEqual([{ userId: U1, requestId: R1 }]);
    expect(readPendingDeletions('{')).toEqual([]);
  });
});

function cleanupDeps(fail: Partial<Record<'signOut' | 'session' | 'traces', boolean>> = {}) {
  const order: string[] = [];
  const step = (name: string, bad?: boolean) => vi.fn(async () => {
    order.push(name);
    if (bad) throw new Error(name);
  });
  const deps: CleanupDeps = {
    signOutLocally: step('signOut', fail.signOut),
    removeStoredSession: step('session', fail.session),
    clearLocalTraces: step('traces', fail.traces),
    resetConsent: vi.fn(() => void order.push('consent')),
    removeKeys: vi.fn((drop: boolean) => void order.push(`keys:${drop}`)),
    log: vi.fn(),
    syncDiagnosticsOff: step('sync'),
    quit: vi.fn(() => (order.push('quit'), true)),
  };
  return { deps, order };
}

describe('local cleanup', () => {
  it('all steps succeed: keys and the entry go, then diagnostics off and quit', async () => {
    const { deps, order } = cleanupDeps();
    expect(await cleanUpLocally(deps)).toBe(true);
    expect(order).toEqual(['signOut', 'session', 'traces', 'consent', 'keys:true', 'sync', 'quit']);
    expect(deps.log).toHaveBeenCalledWith('deletion_done');
  });

  it.each(['signOut', 'session', 'traces'] as const)('a failing %s: every step still runs, keys go, the entry stays, no quit', async (bad) => {
    const { deps, order } = cleanupDeps({ [bad]: true });
    expect(await cleanUpLocally(deps)).toBe(false);
    expect(order).toEqual(['signOut', 'session', 'traces', 'consent', 'keys:false']);
    expect(deps.quit).not.toHaveBeenCalled();
  });
});

function deletionDeps(answers: { receipt?: unknown; del?: { data: unknown; error: unknown } | 'hang'; password?: 'ok' | 'wrong' | 'failed'; pending?: { userId: string; requestId: string }[] }) {
  let pending = answers.pending ?? [];
  const rpc = vi.fn(async (name: string) => {
    if (name === 'account_deletion_receipt') return { data: answers.receipt ?? false, error: null };
    if (answers.del === 'hang') throw Object.assign(new Error('timeout'), { code: 'LEGAL_TIMEOUT' });
    return answers.del ?? { data: null, error: null };
  });
  const deps: DeletionDeps = {
    rpc,
    pending: () => pending,
    savePending: vi.fn((l) => void (pending = l)),
    newRequestId: () => R1,
    checkPassword: vi.fn(async () => answers.password ?? 'ok'),
    cleanUp: vi.fn(async () => true),
  };
  return { deps, rpc, pendingNow: () => pending };
}

const request = { accountId: U1, accountEmail: 'Anna@Example.at', typedEmail: 'anna@EXAMPLE.at', password: 'pw', usesPassword: true };

describe('deleting the account', () => {
  it('e-mail typed in other letter case is accepted; a different one is not', async () => {
    const { deps } = deletionDeps({});
    expect(await deleteAccount(deps, request)).toEqual({ ok: true });
    expect(await deleteAccount(deps, { ...request, typedEmail: 'bob@example.at' })).toEqual({ ok: false, errorKey: 'deletion_email_mismatch' });
  });

  it('an already confirmed deletion only cleans up', async () => {
    const { deps, rpc } = deletionDeps({ receipt: true, pending: [{ userId: U1, requestId: R1 }] });
    expect(await deleteAccount(deps, request)).toEqual({ ok: true });
    expect(deps.checkPassword).not.toHaveBeenCalled();
    expect(rpc).not.toHaveBeenCalledWith('delete_own_account_with_receipt', expect.anything());
  });

  it.each([
    ['wrong password', { password: 'wrong' as const }, { ok: false, errorKey: 'deletion_wrong_password' }],
    ['call failed, receipt confirms', { del: 'hang' as const, receipt: true }, { ok: true }],
    ['call failed, no receipt', { del: { data: null, error: { code: '500' } }, receipt: false }, { ok: false, errorKey: 'deletion_failed' }],
    ['receipt answer malformed', { del: 'hang' as const, receipt: 'true' }, { ok: false, errorKey: 'deletion_failed' }],
  ])('%s', async (_l, answers, result) => {
    const { deps, pendingNow } = deletionDeps(answers);
    expect(await deleteAccount(deps, request)).toEqual(result);
    if (_l !== 'wrong password') expect(pendingNow()).toEqual([{ userId: U1, requestId: R1 }]);
  });

  it('a failing cleanup reports the deletion text', async () => {
    const { deps } = deletionDeps({});
    deps.cleanUp = async () => false;
    expect(await deleteAccount(deps, request)).toEqual({ ok: false, errorKey: 'deletion_failed' });
  });
});
