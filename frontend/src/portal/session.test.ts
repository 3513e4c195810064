import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FrontendProfile } from '../config';
import { createUniversitySelection, type UniversitySelection } from './selection';
import {
  COVER_FADE_MS,
  COVER_MAX_MS,
  PENDING_SIGN_IN_KEY,
  createPortalSession,
  readTestSessionAnswer,
  type Badge,
  type PortalSession,
  type SignInButton,
} from './session';

const profile = { name: 'production', lpisOrigin: 'https://lpis.wu.ac.at' } as FrontendProfile;
const A = '11111111-1111-4111-8111-111111111111';
const B = '22222222-2222-4222-8222-222222222222';
const APP = 'http://tavolenda.test/index.html';

class MemoryStorage {
  readonly map = new Map<string, string>();
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.map.set(key, value);
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
}

interface Deferred {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

// A fake bridge: each bound method is a queue of answers the test settles by hand; a method left
// out of `methods` is absent from this build.
function fakeBridge(methods: string[]) {
  const calls: Array<[string, unknown[]]> = [];
  const pending: Array<{ name: string } & Deferred> = [];
  const call = (name: string, ...args: unknown[]) => {
    calls.push([name, args]);
    if (!methods.includes(name)) return Promise.reject(new Error(`${name} is not available in this build`));
    return new Promise<unknown>((resolve, reject) => pending.push({ name, resolve, reject }));
  };
  const next = (name: string) => {
    const i = pending.findIndex((p) => p.name === name);
    if (i < 0) throw new Error(`no pending ${name}`);
    return pending.splice(i, 1)[0];
  };
  return { calls, call, next, pending };
}

interface Fixture {
  selection: UniversitySelection;
  session: PortalSession;
  local: MemoryStorage;
  sessionStore: MemoryStorage;
  bridge: ReturnType<typeof fakeBridge>;
  events: Array<[string, unknown]>;
  logs: Array<[string, string]>;
  badges: Badge[];
  buttons: SignInButton[];
  banners: boolean[];
  covers: boolean[];
  sounds: number;
  now: number;
  hidden: boolean;
  address: string;
}

function setup(options: { methods?: string[]; local?: Record<string, string>; address?: string } = {}): Fixture {
  const f = {
    local: new MemoryStorage(),
    sessionStore: new MemoryStorage(),
    bridge: fakeBridge(options.methods ?? ['CheckUrlReachable', 'OpenPortalLogin', 'TestSessionConnection']),
    events: [],
    logs: [],
    badges: [],
    buttons: [],
    banners: [],
    covers: [],
    sounds: 0,
    now: 1_000_000,
    hidden: false,
    address: options.address ?? APP,
  } as unknown as Fixture;
  for (const [k, v] of Object.entries(options.local ?? {})) f.local.setItem(k, v);
  f.selection = createUniversitySelection({
    local: f.local,
    session: f.sessionStore,
    profile: () => profile,
    dispatch: () => {},
    clearInputs: (l) => ['saved_portal_url', 'wu_login_success', 'wu_session_timestamp'].forEach((k) => l.removeItem(k)),
  });
  f.session = createPortalSession({
    selection: f.selection,
    local: f.local,
    session: f.sessionStore,
    callNative: f.bridge.call,
    dispatch: (e) => f.events.push([e.type, (e as CustomEvent).detail]),
    log: (m, type) => f.logs.push([m.code, type]),
    playConfirmation: () => (f.sounds += 1),
    now: () => f.now,
    language: () => 'en',
    isPageHidden: () => f.hidden,
    isCatalogBusy: () => false,
    reducedMotion: () => false,
    currentAddress: () => f.address,
    replaceAddress: (a) => (f.address = a),
  });
  f.session.attach({
    badge: (b) => f.badges.push(b),
    signInButton: (s) => f.buttons.push(s),
    banner: (v) => f.banners.push(v),
    cover: (v) => f.covers.push(v),
  });
  return f;
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const eventNames = (f: Fixture) => f.events.map(([name]) => name);

// Binds account A with WU and answers the check that binding starts.
async function signedInWithWu(f: Fixture, answer: unknown = { success: true, session_valid: true }) {
  f.local.setItem(`tavolenda:university:${A}`, 'wu');
  f.selection.setUniversityForAuthenticatedUser(A);
  f.bridge.next('TestSessionConnection').resolve(answer);
  await flush();
  f.events.length = 0;
  f.badges.length = 0;
  f.bridge.calls.length = 0;
}

describe('readTestSessionAnswer', () => {
  it.each([
    [{ success: true, session_valid: true, ping_ms: 80 }, true],
    [{ success: false }, true],
    [{ success: true, session_valid: false, message: 'login required' }, true],
    [{ success: true }, false],
    [{ success: 'true', session_valid: true }, false],
    [[true], false],
    [null, false],
    ['ok', false],
  ])('%j readable: %s', (value, ok) => {
    expect(readTestSessionAnswer(value) !== null).toBe(ok);
  });
});

describe('connection check', () => {
  it.each([
    ['valid session', { success: true, session_valid: true }, null, 'connected', 'true', true],
    ['session gone, state known', { success: true, session_valid: false }, 'true', 'not_connected', 'false', false],
    ['session gone, nothing stored yet', { success: true, session_valid: false }, null, 'not_connected', null, false],
    ['portal not reachable', { success: false, session_valid: false }, 'true', 'unreachable', 'true', false],
    ['malformed answer', { success: true }, 'true', 'unreachable', 'true', false],
    ['not an object', 'yes', null, 'unreachable', null, false],
  ])('%s', async (_name, answer, stored, badge, after, connectedEvent) => {
    const f = setup({ local: stored === null ? {} : { wu_login_success: stored } });
    f.local.setItem(`tavolenda:university:${A}`, 'wu');
    f.selection.setUniversityForAuthenticatedUser(A);
    expect(f.bridge.calls).toEqual([['TestSessionConnection', ['https://lpis.wu.ac.at']]]);
    f.bridge.next('TestSessionConnection').resolve(answer);
    await flush();
    expect(f.badges.at(-1)).toBe(badge);
    expect(f.local.getItem('wu_login_success')).toBe(after);
    expect(eventNames(f).includes('tavolenda:portal-connected')).toBe(connectedEvent);
    if (after === 'true' && connectedEvent) expect(f.local.getItem('wu_session_timestamp')).toBe(String(f.now));
    const state = f.events.filter(([n]) => n === 'tavolenda:portal-state').at(-1)![1];
    expect(state).toEqual({ connected: after === 'true', needsReconnect: after === 'false' });
    // the banner shows after this check only when reconnecting is needed
    expect(f.banners.at(-1)).toBe(after === 'false');
  });

  it.each([
    ['absent', [] as string[], undefined],
    ['rejecting', ['TestSessionConnection'], new Error('HTTP 503 ECONNREFUSED')],
  ])('%s method: not reachable, stored state kept', async (_name, methods, error) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const f = setup({ methods, local: { wu_login_success: 'true', [`tavolenda:university:${A}`]: 'wu' } });
    f.selection.setUniversityForAuthenticatedUser(A);
    if (error) f.bridge.next('TestSessionConnection').reject(error);
    await flush();
    expect(f.badges.at(-1)).toBe('unreachable');
    expect(f.local.getItem('wu_login_success')).toBe('true');
    expect(f.logs).toEqual([]);
  });

  it('runs one check at a time, keeps 30 seconds between background checks, and never while hidden', async () => {
    const f = setup();
    await signedInWithWu(f);
    const started = () => f.bridge.calls.filter(([n]) => n === 'TestSessionConnection').length;
    expect(await f.session.check()).toBe('skipped'); // 0 s after the last one
    f.now += 30_000;
    f.hidden = true;
    expect(await f.session.check()).toBe('skipped');
    f.hidden = false;
    const first = f.session.check();
    const second = f.session.check({ immediate: true });
    expect(started()).toBe(1);
    f.bridge.next('TestSessionConnection').resolve({ success: true, session_valid: true });
    expect(await first).toBe('connected');
    expect(await second).toBe('connected');
    await flush();
    // the pressed button asked while one ran: it runs again afterwards
    expect(started()).toBe(2);
    f.bridge.next('TestSessionConnection').resolve({ success: true, session_valid: true });
    await flush();
    f.selection.setEnrollmentInProgress(true);
    expect(await f.session.check({ immediate: true })).toBe('skipped');
    expect(started()).toBe(2);
  });

  it('the pressed button confirms a session that was already connected', async () => {
    const f = setup();
    await signedInWithWu(f);
    const run = f.session.check({ immediate: true });
    f.bridge.next('TestSessionConnection').resolve({ success: true, session_valid: true });
    await run;
    expect(eventNames(f)).toContain('tavolenda:portal-connected');
    f.events.length = 0;
    f.now += 60_000;
    const background = f.session.check();
    f.bridge.next('TestSessionConnection').resolve({ success: true, session_valid: true });
    await background;
    expect(eventNames(f)).not.toContain('tavolenda:portal-connected');
  });

  it.each([
    ['the university changes', (f: Fixture) => f.selection.setSelectedUniversity('tuwien')],
    ['the account changes', (f: Fixture) => f.selection.setUniversityForAuthenticatedUser(B)],
    ['a sign-in starts', (f: Fixture) => void f.session.signIn()],
  ])('drops the late answer of an older check when %s', async (_name, change) => {
    const f = setup({ local: { [`tavolenda:university:${B}`]: 'wu' } });
    await signedInWithWu(f, { success: true, session_valid: false });
    f.now += 60_000;
    const old = f.session.check();
    change(f);
    f.bridge.next('TestSessionConnection').resolve({ success: true, session_valid: true });
    expect(await old).toBe('dropped');
    expect(f.local.getItem('wu_login_success')).not.toBe('true');
    expect(eventNames(f)).not.toContain('tavolenda:portal-connected');
    expect(f.badges).not.toContain('connected');
  });

  it('a portal read of another module sets the badge and the stored state', async () => {
    const f = setup();
    await signedInWithWu(f);
    f.session.portalSession(false);
    expect(f.badges.at(-1)).toBe('not_connected');
    expect(f.local.getItem('wu_login_success')).toBe('false');
    f.session.portalSession('yes');
    expect(f.local.getItem('wu_login_success')).toBe('false');
    expect(eventNames(f)).toEqual(['tavolenda:portal-state']);
  });
});

describe('university sign-in', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function ready(options: Parameters<typeof setup>[0] = {}) {
    const f = setup(options);
    f.local.setItem(`tavolenda:university:${A}`, 'wu');
    f.selection.setUniversityForAuthenticatedUser(A);
    if (f.bridge.pending.length) f.bridge.next('TestSessionConnection').resolve({ success: true, session_valid: false });
    await vi.advanceTimersByTimeAsync(0);
    f.bridge.calls.length = 0;
    return f;
  }

  it('checks the portal, then opens its sign-in with the return address and language', async () => {
    const f = await ready();
    const done = f.session.signIn();
    expect(f.buttons).toEqual(['connecting']);
    expect(f.bridge.calls).toEqual([['CheckUrlReachable', ['https://lpis.wu.ac.at']]]);
    f.bridge.next('CheckUrlReachable').resolve(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.local.getItem('saved_portal_url')).toBe('https://lpis.wu.ac.at');
    expect(f.buttons).toEqual(['connecting', 'navigating']);
    expect(f.covers).toEqual([true]);
    expect(f.sessionStore.getItem(PENDING_SIGN_IN_KEY)).toBeNull(); // not before the fade
    await vi.advanceTimersByTimeAsync(COVER_FADE_MS);
    expect(JSON.parse(f.sessionStore.getItem(PENDING_SIGN_IN_KEY)!)).toEqual({
      accountId: A,
      universityId: 'wu',
      epoch: f.selection.universityEpoch(),
      wasConnected: false,
    });
    expect(f.bridge.calls.at(-1)).toEqual(['OpenPortalLogin', ['https://lpis.wu.ac.at', APP, 'en']]);
    f.bridge.next('OpenPortalLogin').resolve(undefined);
    expect(await done).toBe('opened');
    await vi.advanceTimersByTimeAsync(COVER_MAX_MS);
    expect(f.covers).toEqual([true, false]);
    expect(f.buttons.at(-1)).toBe('idle');
  });

  it('a change of account after the portal opened voids the pending record', async () => {
    const f = await ready({ local: { [`tavolenda:university:${B}`]: 'wu' } });
    const done = f.session.signIn();
    f.bridge.next('CheckUrlReachable').resolve(true);
    await vi.advanceTimersByTimeAsync(COVER_FADE_MS);
    f.bridge.next('OpenPortalLogin').resolve(undefined);
    await done;
    expect(f.sessionStore.getItem(PENDING_SIGN_IN_KEY)).not.toBeNull();
    f.selection.setUniversityForAuthenticatedUser(B);
    expect(f.sessionStore.getItem(PENDING_SIGN_IN_KEY)).toBeNull();
    expect(f.covers.at(-1)).toBe(false);
  });

  it('selects WU first when no university is selected', async () => {
    const f = setup();
    f.selection.setUniversityForAuthenticatedUser(A);
    expect(f.selection.getSelectedUniversity()).toBeNull();
    void f.session.signIn();
    expect(f.selection.getSelectedUniversity()?.id).toBe('wu');
    expect(f.bridge.calls.map(([n]) => n)).toContain('CheckUrlReachable');
  });

  it.each([
    ['an unreachable portal', (f: Fixture) => f.bridge.next('CheckUrlReachable').resolve(false), 'unreachable', 'portal_unreachable'],
    ['a rejecting reachability check', (f: Fixture) => f.bridge.next('CheckUrlReachable').reject(new Error('TypeError: x is undefined')), 'failed', 'portal_check_failed'],
    ['a malformed reachability answer', (f: Fixture) => f.bridge.next('CheckUrlReachable').resolve('true'), 'failed', 'portal_check_failed'],
  ])('%s: logs the failure text and restores the button', async (_name, answer, outcome, code) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const f = await ready({ local: { saved_portal_url: 'https://lpis.wu.ac.at' } });
    const done = f.session.signIn();
    answer(f);
    expect(await done).toBe(outcome);
    expect(f.logs).toEqual([[code, 'error']]);
    expect(f.buttons.at(-1)).toBe('idle');
    expect(f.bridge.calls.map(([n]) => n)).not.toContain('OpenPortalLogin');
    expect(f.local.getItem('saved_portal_url')).toBe(outcome === 'unreachable' ? null : 'https://lpis.wu.ac.at');
  });

  it.each([
    ['absent', ['CheckUrlReachable', 'TestSessionConnection']],
    ['rejecting', ['CheckUrlReachable', 'OpenPortalLogin', 'TestSessionConnection']],
  ])('an %s OpenPortalLogin logs the failure text and leaves no pending record', async (_name, methods) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const f = await ready({ methods });
    const done = f.session.signIn();
    f.bridge.next('CheckUrlReachable').resolve(true);
    await vi.advanceTimersByTimeAsync(COVER_FADE_MS);
    if (methods.includes('OpenPortalLogin')) f.bridge.next('OpenPortalLogin').reject('window gone');
    expect(await done).toBe('failed');
    expect(f.logs).toEqual([['portal_check_failed', 'error']]);
    expect(f.sessionStore.getItem(PENDING_SIGN_IN_KEY)).toBeNull();
    expect(f.covers.at(-1)).toBe(false);
    expect(f.buttons.at(-1)).toBe('idle');
  });

  it('an absent CheckUrlReachable gives the failure text', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const f = await ready({ methods: ['TestSessionConnection'] });
    expect(await f.session.signIn()).toBe('failed');
    expect(f.logs).toEqual([['portal_check_failed', 'error']]);
  });

  it('is refused while a plan is active or for an unsupported university', async () => {
    const f = await ready();
    f.selection.setEnrollmentInProgress(true);
    expect(await f.session.signIn()).toBe('refused');
    f.selection.setEnrollmentInProgress(false);
    f.selection.setSelectedUniversity('tuwien');
    expect(await f.session.signIn()).toBe('refused');
    expect(f.bridge.calls.map(([n]) => n)).not.toContain('CheckUrlReachable');
  });

  it('a university change during the sign-in drops it before the portal opens', async () => {
    const f = await ready();
    const done = f.session.signIn();
    f.bridge.next('CheckUrlReachable').resolve(true);
    await vi.advanceTimersByTimeAsync(0);
    f.selection.setSelectedUniversity('tuwien');
    await vi.advanceTimersByTimeAsync(COVER_FADE_MS);
    expect(await done).toBe('dropped');
    expect(f.bridge.calls.map(([n]) => n)).not.toContain('OpenPortalLogin');
    expect(f.sessionStore.getItem(PENDING_SIGN_IN_KEY)).toBeNull();
  });
});

describe('returning from the portal', () => {
  const record = (over: Record<string, unknown> = {}) =>
    JSON.stringify({ accountId: A, universityId: 'wu', epoch: 1, wasConnected: false, ...over });

  function returning(address: string, stored: Record<string, string>, pending: string | null) {
    const f = setup({ address, methods: [], local: { [`tavolenda:university:${A}`]: 'wu', ...stored } });
    if (pending) f.sessionStore.setItem(PENDING_SIGN_IN_KEY, pending);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    f.selection.setUniversityForAuthenticatedUser(A);
    return f;
  }

  it.each([
    ['a new sign-in plays the sound', record(), {}, 1],
    ['an already connected session plays none', record({ wasConnected: true }), { wu_login_success: 'true' }, 0],
    ['a record of another account plays none', record({ accountId: B }), {}, 0],
    ['a record of another university plays none', record({ universityId: 'tuwien' }), {}, 0],
    ['no record plays none', null, {}, 0],
  ])('%s', (_name, pending, stored, sounds) => {
    const f = returning(`${APP}?tab=plan&tavolenda_login_success=true`, stored, pending);
    expect(f.sounds).toBe(sounds);
    expect(f.local.getItem('wu_login_success')).toBe('true');
    expect(f.local.getItem('wu_session_timestamp')).toBe(String(f.now));
    expect(f.address).toBe(`${APP}?tab=plan`);
    expect(eventNames(f)).toContain('tavolenda:portal-connected');
    expect(f.sessionStore.getItem(PENDING_SIGN_IN_KEY)).toBeNull();
  });

  it.each([
    ['a remembered failure becomes unknown', { wu_login_success: 'false' }, null],
    ['a remembered success stays', { wu_login_success: 'true' }, 'true'],
  ])('without the parameter, %s and the pending record is dropped', (_name, stored, after) => {
    const f = returning(APP, stored, record());
    expect(f.local.getItem('wu_login_success')).toBe(after);
    expect(f.sessionStore.getItem(PENDING_SIGN_IN_KEY)).toBeNull();
    expect(f.sounds).toBe(0);
    expect(eventNames(f)).not.toContain('tavolenda:portal-connected');
  });

  it('does nothing for an unsupported university', () => {
    const f = setup({ address: `${APP}?tavolenda_login_success=true`, methods: [], local: { [`tavolenda:university:${A}`]: 'tuwien' } });
    f.selection.setUniversityForAuthenticatedUser(A);
    expect(f.local.getItem('wu_login_success')).toBeNull();
    expect(f.address).toBe(`${APP}?tavolenda_login_success=true`);
  });
});
