import { describe, expect, it, vi } from 'vitest';
import { createActionGate } from './gate';
import { createAccountRouter, type RouterDeps } from './router';
import { decideRoute, readAccount, readProfileRow, type AccountInfo, type ProfileRead } from './routing';

const NOW = Date.parse('2026-11-02T10:00:00Z');
const row = (accepted: boolean): ProfileRead => ({
  kind: 'row',
  row: accepted
    ? { legal_accepted_at: '2026-10-20T00:00:00Z', legal_terms_version: '2026-10-19.2', privacy_notice_version: '2026-10-19.2' }
    : { legal_accepted_at: null, legal_terms_version: null, privacy_notice_version: null },
});
const account = (over: Partial<AccountInfo> = {}): AccountInfo => ({
  id: '6f1c8a52-0d7e-4c1b-9a55-2b1f0c7d9e10',
  email: 'a@b.at',
  emailConfirmedAt: '2026-10-01T00:00:00Z',
  createdAt: '2026-10-01T00:00:00Z',
  providers: ['email'],
  ...over,
});
const freshGoogle = account({ providers: ['google'], createdAt: new Date(NOW - 60_000).toISOString() });
const oldGoogle = account({ providers: ['google'], createdAt: new Date(NOW - 3 * 60_000).toISOString() });

describe('decideRoute', () => {
  it.each([
    ['no account', null, undefined, false, false, 'login'],
    ['unconfirmed', account({ emailConfirmedAt: null }), undefined, false, false, 'login'],
    ['no profile row', account(), { kind: 'missing' } as ProfileRead, false, false, 'sign_out'],
    ['profile read failed', account(), { kind: 'error' } as ProfileRead, false, false, 'login'],
    ['terms accepted', account(), row(true), false, false, 'dashboard'],
    ['no terms, nothing pending', account(), row(false), false, false, 'dashboard'],
    ['no terms, OAuth registration pending', account(), row(false), true, false, 'terms'],
    ['no terms, terms already shown', account(), row(false), false, true, 'terms'],
    ['no terms, OAuth account 1 minute old', freshGoogle, row(false), false, false, 'terms'],
    ['no terms, OAuth account 3 minutes old', oldGoogle, row(false), false, false, 'dashboard'],
    ['terms accepted, OAuth registration pending', freshGoogle, row(true), true, true, 'dashboard'],
  ])('%s → %s', (_label, acc, profile, oauth, shown, screen) => {
    expect(decideRoute({ account: acc, profile, oauthSignupPending: oauth, termsShownThisLife: shown, now: NOW }).screen).toBe(screen);
  });

  it('a failed profile read says "an error occurred"', () => {
    expect(decideRoute({ account: account(), profile: { kind: 'error' }, oauthSignupPending: false, termsShownThisLife: false, now: NOW })).toEqual({ screen: 'login', errorKey: 'error_generic' });
  });
});

describe('reading backend answers', () => {
  it.each([
    ['a row', { legal_accepted_at: null, legal_terms_version: 'x', privacy_notice_version: null }, 'row'],
    ['no row', null, 'missing'],
    ['a list', [], 'error'],
    ['a number column', { legal_accepted_at: 5, legal_terms_version: null, privacy_notice_version: null }, 'error'],
    ['text', 'oops', 'error'],
  ])('profile: %s → %s', (_l, value, kind) => {
    expect(readProfileRow(value).kind).toBe(kind);
  });

  it('account: providers from app metadata and identities; malformed is none', () => {
    expect(readAccount({ id: 'u1', email: 'x@y.at', app_metadata: { provider: 'email', providers: ['email', 'google'] }, identities: [{ provider: 'apple' }] })?.providers.sort()).toEqual(['apple', 'email', 'google']);
    expect(readAccount({ email: 'x@y.at' })).toBeNull();
    expect(readAccount('u1')).toBeNull();
  });
});

function routerDeps(over: Partial<RouterDeps> = {}) {
  const deps: RouterDeps = {
    publish: vi.fn(),
    clearLocalTraces: vi.fn(async () => {}),
    hasPendingDeletion: vi.fn(() => false),
    finishDeletion: vi.fn(async () => {}),
    readProfile: vi.fn(async () => row(true)),
    signOut: vi.fn(async () => {}),
    show: vi.fn(),
    enterDashboard: vi.fn(async () => {}),
    oauthSignupPending: () => false,
    awaitingCode: () => false,
    now: () => NOW,
    ...over,
  };
  return deps;
}

describe('account router', () => {
  it('publishes first, clears local traces once per page life, then routes', async () => {
    const deps = routerDeps();
    const router = createAccountRouter(deps);
    expect(await router.route(account())).toEqual({ screen: 'dashboard' });
    await router.route(null);
    expect(deps.clearLocalTraces).toHaveBeenCalledTimes(1);
    expect(deps.publish).toHaveBeenNthCalledWith(2, null);
    expect(deps.show).toHaveBeenLastCalledWith({ screen: 'login' });
  });

  it.each([
    ['the cleanup fails', { clearLocalTraces: async () => Promise.reject(new Error('x')) }],
    ['the pending deletion cannot be finished', { hasPendingDeletion: () => true, finishDeletion: async () => Promise.reject(new Error('x')) }],
  ])('login with the deletion text when %s', async (_l, over) => {
    const deps = routerDeps(over as Partial<RouterDeps>);
    const r = await createAccountRouter(deps).route(account());
    expect(r).toEqual({ screen: 'login', errorKey: 'account_deletion_pending' });
    expect(deps.enterDashboard).not.toHaveBeenCalled();
  });

  it('a failed cleanup is tried again on the next change', async () => {
    let fail = true;
    const deps = routerDeps({ clearLocalTraces: vi.fn(async () => (fail ? Promise.reject(new Error('x')) : undefined)) });
    const router = createAccountRouter(deps);
    await router.route(account());
    fail = false;
    expect(await router.route(account())).toEqual({ screen: 'dashboard' });
  });

  it('a pending deletion is finished instead of routing', async () => {
    const deps = routerDeps({ hasPendingDeletion: () => true });
    expect(await createAccountRouter(deps).route(account())).toBe('deletion_finished');
    expect(deps.finishDeletion).toHaveBeenCalled();
    expect(deps.readProfile).not.toHaveBeenCalled();
  });

  it('a missing profile row signs out', async () => {
    const deps = routerDeps({ readProfile: async () => ({ kind: 'missing' }) });
    await createAccountRouter(deps).route(account());
    expect(deps.signOut).toHaveBeenCalled();
  });

  it('once shown, the terms screen comes back for the same account in this page life', async () => {
    let oauth = true;
    const deps = routerDeps({ readProfile: async () => row(false), oauthSignupPending: () => oauth });
    const router = createAccountRouter(deps);
    expect(await router.route(account())).toEqual({ screen: 'terms' });
    oauth = false;
    expect(await router.route(account())).toEqual({ screen: 'terms' });
  });

  it('a confirmed account that waited for its code resets the login screen', async () => {
    const deps = routerDeps({ readProfile: async () => ({ kind: 'error' }), awaitingCode: () => true });
    expect(await createAccountRouter(deps).route(account())).toEqual({ screen: 'login', errorKey: 'error_generic', resetCodeStep: true });
  });

  it('a profile read overtaken by a newer change is dropped', async () => {
    let release!: (p: ProfileRead) => void;
    const deps = routerDeps({ readProfile: vi.fn(() => new Promise<ProfileRead>((r) => (release = r))) });
    const router = createAccountRouter(deps);
    const first = router.route(account());
    await new Promise((r) => setTimeout(r, 0));
    const second = router.route(null);
    release(row(true));
    expect(await first).toBe('stale');
    expect(await second).toEqual({ screen: 'login' });
    expect(deps.enterDashboard).not.toHaveBeenCalled();
  });
});

describe('account action gate', () => {
  it('runs one action at a time', () => {
    const gate = createActionGate();
    const t = gate.begin('u1')!;
    expect(gate.begin('u1')).toBeNull();
    t.end();
    expect(gate.begin('u1')).not.toBeNull();
  });

  it.each([
    ['same account', 'u1', false, true, false],
    ['another account, unexpected', 'u2', false, false, true],
    ['another account, expected', 'u2', true, true, false],
    ['signed out, unexpected', null, false, false, true],
  ])('account change: %s', (_l, next, expected, stillCurrent, undo) => {
    const gate = createActionGate();
    const t = gate.begin('u1')!;
    if (expected) t.expectAccountChange();
    expect(gate.accountChanged(next)).toBe(undo);
    expect(t.current()).toBe(stillCurrent);
  });
});
