import { describe, expect, it, vi } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { createLoginActions, type LoginDeps } from './login-actions';
import { createActionGate } from './gate';
import { avatarFromText } from './avatar';
import type { FrontendProfile } from '../config';

class MapStorage {
  m = new Map<string, string>();
  getItem = (k: string) => this.m.get(k) ?? null;
  setItem = (k: string, v: string) => void this.m.set(k, v);
  removeItem = (k: string) => void this.m.delete(k);
}

const USER = { id: 'u1', email: 'a@b.at', email_confirmed_at: '2026-10-01T00:00:00Z', app_metadata: { provider: 'email' } };
const SESSION = { access_token: 'at', refresh_token: 'rt', user: USER };

// A short-lived client double: each method answers what the test says.
function fakeTemp(answers: {
  signIn?: () => unknown;
  profile?: unknown;
  signUp?: () => unknown;
  verify?: () => unknown;
  rpc?: unknown;
}) {
  const signOut = vi.fn(async () => ({ error: null }));
  const client = {
    auth: {
      signInWithPassword: vi.fn(async () => answers.signIn?.()),
      signUp: vi.fn(async () => answers.signUp?.()),
      verifyOtp: vi.fn(async () => answers.verify?.()),
      signOut,
    },
    from: () => ({ select: () => ({ eq: () => ({ maybeSingle: async () => ({ data: answers.profile, error: null }) }) }) }),
    rpc: vi.fn(async () => answers.rpc),
  };
  return client;
}

function setup(temp: ReturnType<typeof fakeTemp>, profileName = 'production') {
  const local = new MapStorage();
  let now = 1_000_000;
  const deps: LoginDeps = {
    profile: { name: profileName } as FrontendProfile,
    local,
    gate: createActionGate(),
    main: {
      setSession: vi.fn(async () => ({ data: { user: USER, session: SESSION }, error: null })),
      getUser: vi.fn(),
      signInWithOAuth: vi.fn(async () => ({ data: {}, error: null })),
    } as unknown as LoginDeps['main'],
    clearStoredSession: vi.fn(async () => {}),
    shortLived: () => temp as unknown as SupabaseClient,
    currentAccountId: () => null,
    now: () => now,
    log: vi.fn(),
    prepareOAuthReturn: vi.fn(async () => {}),
    pageAddress: () => ({ href: 'http://tavolenda.test/index.html', root: 'http://tavolenda.test/' }),
  };
  return { deps, local, actions: createLoginActions(deps), advance: (ms: number) => (now += ms) };
}

const wrong = () => ({ data: { user: null, session: null }, error: { status: 400, code: 'invalid_credentials', message: 'Invalid login credentials' } });

describe('password sign-in', () => {
  it('success checks the profile row, hands the session to the main client and logs the welcome', async () => {
    const temp = fakeTemp({ signIn: () => ({ data: { user: USER, session: SESSION }, error: null }), profile: { id: 'u1', legal_accepted_at: null, legal_terms_version: null, privacy_notice_version: null } });
    const { deps, local, actions } = setup(temp);
    expect(await actions.signIn(' a@b.at ', 'pw', true)).toEqual({});
    expect(deps.main.setSession).toHaveBeenCalledWith(SESSION);
    expect(deps.log).toHaveBeenCalledWith('login_welcome', 'success');
    expect(local.getItem('tavolenda_saved_email')).toBe('a@b.at');
    expect(local.getItem('tavolenda_remember_me')).toBe('true');
  });

  it('remember-me off forgets the e-mail and the stored session (staging keys carry the suffix)', async () => {
    const temp = fakeTemp({ signIn: wrong });
    const { deps, local, actions } = setup(temp, 'staging');
    local.setItem('tavolenda_saved_email-staging', 'old@b.at');
    await actions.signIn('a@b.at', 'pw', false);
    expect(local.getItem('tavolenda_saved_email-staging')).toBeNull();
    expect(local.getItem('tavolenda_remember_me-staging')).toBe('false');
    expect(deps.clearStoredSession).toHaveBeenCalled();
  });

  it.each([
    ['both fields required', '', 'pw', fakeTemp({}), 'login_fields_required'],
    ['missing profile row', 'a@b.at', 'pw', fakeTemp({ signIn: () => ({ data: { user: USER, session: SESSION }, error: null }), profile: null }), 'login_profile_missing'],
    ['malformed profile row', 'a@b.at', 'pw', fakeTemp({ signIn: () => ({ data: { user: USER, session: SESSION }, error: null }), profile: { legal_accepted_at: 7 } }), 'error_generic'],
    ['malformed sign-in answer', 'a@b.at', 'pw', fakeTemp({ signIn: () => ({ data: { user: { name: 'x' }, session: null }, error: null }) }), 'error_generic'],
    ['backend down', 'a@b.at', 'pw', fakeTemp({ signIn: () => ({ data: {}, error: { status: 500, message: 'HTTP 500 upstream' } }) }), 'error_generic'],
  ])('%s', async (_l, email, pw, temp, key) => {
    const { deps, actions } = setup(temp);
    expect((await actions.signIn(email, pw, true)).messageKey).toBe(key);
    expect(deps.main.setSession).not.toHaveBeenCalled();
  });

  it('an unconfirmed address switches to the code step', async () => {
    const temp = fakeTemp({ signIn: () => ({ data: {}, error: { status: 400, code: 'email_not_confirmed' } }) });
    const { actions } = setup(temp);
    expect(await actions.signIn('a@b.at', 'pw', true)).toMatchObject({ messageKey: 'login_unverified', mode: 'code' });
    expect(actions.pendingSignup()?.email).toBe('a@b.at');
  });

  it('five wrong passwords within 5 seconds lock for 5 minutes; further tries wait', async () => {
    const { local, actions, advance } = setup(fakeTemp({ signIn: wrong }));
    for (let i = 0; i < 4; i++) {
      expect((await actions.signIn('a@b.at', 'x', true)).messageKey).toBe('login_invalid_credentials');
      advance(500);
    }
    expect((await actions.signIn('a@b.at', 'x', true)).messageKey).toBe('login_lockout_burst');
    expect(local.getItem('tavolenda_login_attempts')).toBe('[]');
    advance(1_500);
    expect(await actions.signIn('a@b.at', 'x', true)).toMatchObject({ messageKey: 'login_lockout_wait', params: { seconds: 299 } });
  });

  it('a second action while one runs is refused', async () => {
    let release!: (v: unknown) => void;
    const temp = fakeTemp({ signIn: () => new Promise((r) => (release = r)) });
    const { actions } = setup(temp);
    const first = actions.signIn('a@b.at', 'pw', true);
    await new Promise((r) => setTimeout(r, 0));
    expect((await actions.signIn('a@b.at', 'pw', true)).messageKey).toBe('account_action_busy');
    release(wrong());
    await first;
  });
});

describe('registration and code', () => {
  const input = { email: 'new@b.at', password: 'Abcdef1!', termsAccepted: true, diagnostics: true, avatar: avatarFromText('new@b.at') };

  it.each([
    ['terms not ticked', { termsAccepted: false }, 'signup_terms_required'],
    ['"#" is no special character', { password: 'Abcdef1#' }, 'password_rule'],
  ])('refused: %s', async (_l, over, key) => {
    const { actions } = setup(fakeTemp({}));
    expect((await actions.signUp({ ...input, ...over })).messageKey).toBe(key);
  });

  it.each([
    ['accepted', () => ({ data: { user: { id: 'u2', identities: [{}] }, session: null }, error: null }), 'signup_success', 'code'],
    ['address in use (no identities)', () => ({ data: { user: { id: 'u2', identities: [] }, session: null }, error: null }), 'signup_email_in_use', undefined],
    ['no answer', () => ({ data: {}, error: { name: 'AuthRetryableFetchError', status: 0 } }), 'auth_send_unknown', 'code'],
  ])('%s', async (_l, answer, key, mode) => {
    const temp = fakeTemp({ signUp: answer });
    const { actions } = setup(temp);
    const out = await actions.signUp(input);
    expect(out.messageKey).toBe(key);
    expect(out.mode).toBe(mode);
    if (mode === 'code') {
      expect(actions.pendingSignup()).toMatchObject({ email: 'new@b.at', diagnostics: true, termsAccepted: true });
      expect(out.resendAt).toBe(1_000_000 + 60_000);
      expect((await actions.resendSignupCode()).messageKey).toBe('code_resend_wait');
    }
  });

  it('a correct code accepts the terms, signs the short-lived client out and returns to sign-in', async () => {
    const temp = fakeTemp({ verify: () => ({ data: { user: USER, session: SESSION }, error: null }), rpc: { data: { success: true }, error: null } });
    const { deps, actions } = setup(temp);
    await actions.signUp({ ...input, email: 'a@b.at' }).catch(() => undefined);
    deps.local.setItem('tavolenda-signup-pending', JSON.stringify({ email: 'a@b.at', termsAccepted: true }));
    expect(await actions.verifySignupCode('123456')).toMatchObject({ messageKey: 'code_verified', mode: 'signin' });
    expect(temp.rpc).toHaveBeenCalledWith('accept_legal_terms', expect.anything());
    expect(temp.auth.signOut).toHaveBeenCalledWith({ scope: 'local' });
    expect(actions.pendingSignup()).toBeNull();
    expect(deps.local.getItem('tavolenda:registration-tour:u1')).toBe('1');
  });

  it('when accepting the terms fails, the session goes to the main client (the terms screen follows)', async () => {
    const temp = fakeTemp({ verify: () => ({ data: { user: USER, session: SESSION }, error: null }), rpc: { data: null, error: { code: '22023' } } });
    const { deps, actions } = setup(temp);
    deps.local.setItem('tavolenda-signup-pending', JSON.stringify({ email: 'a@b.at', termsAccepted: true }));
    await actions.verifySignupCode('123456');
    expect(deps.main.setSession).toHaveBeenCalledWith(SESSION);
  });

  it.each([
    ['fewer than six digits', '12345', undefined, 'code_required'],
    ['wrong code', '123456', () => ({ data: {}, error: { status: 403, code: 'otp_expired' } }), 'code_invalid'],
    ['no answer', '123456', () => ({ data: {}, error: { name: 'AuthRetryableFetchError', status: 0 } }), 'auth_verify_unknown'],
  ])('code: %s', async (_l, code, verify, key) => {
    const { deps, actions } = setup(fakeTemp({ verify }));
    deps.local.setItem('tavolenda-signup-pending', JSON.stringify({ email: 'a@b.at' }));
    expect((await actions.verifySignupCode(code)).messageKey).toBe(key);
  });
});

describe('OAuth', () => {
  it('registration mode marks the intent; Google asks to pick an account and returns to the root', async () => {
    const { deps, local, actions } = setup(fakeTemp({}));
    await actions.startOAuth('google', false, true);
    expect(local.getItem('tavolenda:google-signup-research-intent')).toBe('true');
    expect(deps.clearStoredSession).toHaveBeenCalled();
    expect(deps.prepareOAuthReturn).toHaveBeenCalledWith('http://tavolenda.test/index.html');
    expect(deps.main.signInWithOAuth).toHaveBeenCalledWith({ provider: 'google', options: { redirectTo: 'http://tavolenda.test/', queryParams: { prompt: 'select_account' } } });
  });
});
