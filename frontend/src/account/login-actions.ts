// What the login screen does: password sign-in with lockout, registration, the e-mail code,
// password recovery and the OAuth start. Each action runs behind the account action gate on a
// short-lived client; a session obtained there is checked and handed to the main client.
import type { SupabaseClient } from '@supabase/supabase-js';
import { lockoutSecondsLeft, parseAttemptList, recordFailedSignIn, LOCKOUT_TEXT_KEYS } from './lockout';
import { passwordMeetsRule } from './password';
import { authErrorKey, withDeadline } from './errors';
import { acceptLegalTerms } from './terms';
import { fetchConsent, storeConsent } from './consent';
import { readAccount, readProfileRow } from './routing';
import { authPreferenceKey, REMEMBER_ME_KEY, type KeyValueStorage } from './storage';
import type { ActionGate } from './gate';
import type { Avatar } from './avatar';
import { storageKey, type FrontendProfile } from '../config';

export const SAVED_EMAIL_KEY = 'tavolenda_saved_email';
export const ATTEMPTS_KEY = 'tavolenda_login_attempts';
export const LOCKOUT_KEY = 'tavolenda_lockout_until';
export const SIGNUP_PENDING_KEY = 'tavolenda-signup-pending';
export const OAUTH_SIGNUP_INTENT_KEY = 'tavolenda:google-signup-research-intent';
export const RESEND_COOLDOWN_MS = 30_000;
export const SIGNUP_RESEND_COOLDOWN_MS = 60_000;
export const RECOVERY_SEND_COOLDOWN_MS = 60_000;
export const REGISTRATION_TOUR_PREFIX = 'tavolenda:registration-tour:';
export const DIAGNOSTICS_NOTICE_VERSION = '2026-10-25.app-telemetry-5';

export type Mode = 'signin' | 'signup' | 'code' | 'recovery_email' | 'recovery_code' | 'recovery_password';
export type Tone = 'error' | 'success' | 'info';
export interface Outcome {
  messageKey?: string;
  params?: Record<string, string | number>;
  tone?: Tone;
  mode?: Mode;
  // For the code step: when the next resend is allowed.
  resendAt?: number;
}

export interface PendingSignup {
  email: string;
  diagnostics: boolean;
  noticeVersion: string;
  termsAccepted: boolean;
}

export interface LoginDeps {
  profile: FrontendProfile;
  local: KeyValueStorage;
  gate: ActionGate;
  main: Pick<SupabaseClient['auth'], 'setSession' | 'getUser' | 'signInWithOAuth'>;
  // Removes the stored session of the main client (remember-me switched off).
  clearStoredSession(): Promise<void>;
  shortLived(): SupabaseClient;
  currentAccountId(): string | null;
  now(): number;
  log(messageKey: string, type: 'success' | 'info'): void;
  // StartGoogleAuthBackButton(returnAddress, language) when the shell has it.
  prepareOAuthReturn(returnAddress: string): Promise<void>;
  pageAddress(): { href: string; root: string };
}

const busy: Outcome = { messageKey: 'account_action_busy', tone: 'error' };

function readJson(text: string | null): unknown {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function readPendingSignup(text: string | null): PendingSignup | null {
  const v = readJson(text);
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (typeof r.email !== 'string' || !r.email.includes('@')) return null;
  return {
    email: r.email,
    diagnostics: r.diagnostics === true,
    noticeVersion: typeof r.noticeVersion === 'string' ? r.noticeVersion : DIAGNOSTICS_NOTICE_VERSION,
    termsAccepted: r.termsAccepted === true,
  };
}

export function createLoginActions(deps: LoginDeps) {
  const key = (k: string) => authPreferenceKey(k, deps.profile);
  const get = (k: string) => {
    try {
      return deps.local.getItem(key(k));
    } catch {
      return null;
    }
  };
  const set = (k: string, v: string) => {
    try {
      deps.local.setItem(key(k), v);
    } catch (err) {
      console.warn('storing a sign-in preference failed', err);
    }
  };
  const del = (k: string) => {
    try {
      deps.local.removeItem(key(k));
    } catch {
      // nothing stored
    }
  };
  let resendAt = 0;
  let recoverySendAt = 0;
  let recoveryClient: SupabaseClient | null = null;
  let recoveryEmail = '';

  async function applyRememberMe(email: string | null, remember: boolean): Promise<void> {
    if (remember) {
      if (email) set(SAVED_EMAIL_KEY, email);
      set(REMEMBER_ME_KEY, 'true');
    } else {
      del(SAVED_EMAIL_KEY);
      set(REMEMBER_ME_KEY, 'false');
      await deps.clearStoredSession().catch((err) => console.warn('clearing the stored session failed', err));
    }
  }

  function pendingSignup(): PendingSignup | null {
    return readPendingSignup(get(SIGNUP_PENDING_KEY));
  }

  // Hands a session from a short-lived client to the main client, checking its user.
  async function handOver(session: { access_token: string; refresh_token: string }, expectedUserId: string): Promise<boolean> {
    const { data, error } = await withDeadline(deps.main.setSession(session));
    return !error && data.user?.id === expectedUserId;
  }

  async function signIn(email: string, password: string, remember: boolean): Promise<Outcome> {
    email = email.trim();
    if (!email || !password) return { messageKey: 'login_fields_required', tone: 'error' };
    const now = deps.now();
    const until = Number(get(LOCKOUT_KEY));
    const seconds = lockoutSecondsLeft(Number.isFinite(until) && until > 0 ? until : null, now);
    if (seconds > 0) return { messageKey: 'login_lockout_wait', params: { seconds }, tone: 'error' };
    const ticket = deps.gate.begin(deps.currentAccountId());
    if (!ticket) return busy;
    try {
      await applyRememberMe(email, remember);
      const temp = deps.shortLived();
      let result;
      try {
        result = await withDeadline(temp.auth.signInWithPassword({ email, password }));
      } catch (err) {
        return { messageKey: authErrorKey('sign_in', err), tone: 'error' };
      }
      if (result.error) {
        const k = authErrorKey('sign_in', result.error);
        if (k === 'login_invalid_credentials') {
          const failed = recordFailedSignIn(parseAttemptList(get(ATTEMPTS_KEY)), deps.now());
          set(ATTEMPTS_KEY, JSON.stringify(failed.attempts));
          if (failed.lockoutUntil !== null && failed.reason) {
            set(LOCKOUT_KEY, String(failed.lockoutUntil));
            return { messageKey: LOCKOUT_TEXT_KEYS[failed.reason], tone: 'error' };
          }
        }
        if (k === 'login_unverified') return enterCodeStep(email, { messageKey: k, tone: 'error' });
        return { messageKey: k, tone: 'error' };
      }
      const account = readAccount(result.data.user);
      const session = result.data.session;
      if (!account || !session || !ticket.current()) return { messageKey: 'error_generic', tone: 'error' };
      del(ATTEMPTS_KEY);
      if (!account.emailConfirmedAt) return enterCodeStep(email, { messageKey: 'login_unverified', tone: 'error' });
      const { data: row, error: rowError } = await withDeadline(
        temp.from('profiles').select('id, legal_accepted_at, legal_terms_version, privacy_notice_version').eq('id', account.id).maybeSingle(),
      ).catch((err: unknown) => ({ data: null, error: err }));
      if (rowError) return { messageKey: authErrorKey('sign_in', rowError), tone: 'error' };
      const profileRead = readProfileRow(row);
      if (profileRead.kind === 'missing') return { messageKey: 'login_profile_missing', tone: 'error' };
      if (profileRead.kind === 'error') return { messageKey: 'error_generic', tone: 'error' };
      ticket.expectAccountChange();
      if (!(await handOver(session, account.id))) return { messageKey: 'error_generic', tone: 'error' };
      deps.log('login_welcome', 'success');
      return {};
    } catch (err) {
      return { messageKey: authErrorKey('sign_in', err), tone: 'error' };
    } finally {
      ticket.end();
    }
  }

  function enterCodeStep(email: string, outcome: Outcome, cooldownMs = 0): Outcome {
    const pending = pendingSignup();
    if (!pending || pending.email.toLowerCase() !== email.toLowerCase()) {
      set(SIGNUP_PENDING_KEY, JSON.stringify({ email, diagnostics: false, noticeVersion: DIAGNOSTICS_NOTICE_VERSION, termsAccepted: false }));
    }
    resendAt = deps.now() + cooldownMs;
    return { ...outcome, mode: 'code', resendAt };
  }

  async function signUp(input: {
    email: string;
    password: string;
    termsAccepted: boolean;
    diagnostics: boolean;
    avatar: Avatar;
  }): Promise<Outcome> {
    const email = input.email.trim();
    if (!email || !input.password) return { messageKey: 'login_fields_required', tone: 'error' };
    if (!input.termsAccepted) return { messageKey: 'signup_terms_required', tone: 'error' };
    if (!passwordMeetsRule(input.password)) return { messageKey: 'password_rule', tone: 'error' };
    const ticket = deps.gate.begin(deps.currentAccountId());
    if (!ticket) return busy;
    const record: PendingSignup = {
      email,
      diagnostics: input.diagnostics,
      noticeVersion: DIAGNOSTICS_NOTICE_VERSION,
      termsAccepted: true,
    };
    try {
      const temp = deps.shortLived();
      let result;
      try {
        result = await withDeadline(
          temp.auth.signUp({ email, password: input.password, options: { data: { tavolenda_avatar: input.avatar } } }),
        );
      } catch (err) {
        const k = authErrorKey('sign_up', err);
        if (k !== 'auth_send_unknown') return { messageKey: k, tone: 'error' };
        set(SIGNUP_PENDING_KEY, JSON.stringify(record));
        resendAt = deps.now() + SIGNUP_RESEND_COOLDOWN_MS;
        return { messageKey: k, tone: 'info', mode: 'code', resendAt };
      }
      if (result.error) {
        const k = authErrorKey('sign_up', result.error);
        if (k === 'auth_send_unknown') {
          set(SIGNUP_PENDING_KEY, JSON.stringify(record));
          resendAt = deps.now() + SIGNUP_RESEND_COOLDOWN_MS;
          return { messageKey: k, tone: 'info', mode: 'code', resendAt };
        }
        return { messageKey: k, tone: 'error' };
      }
      const user = result.data.user as { identities?: unknown[] } | null;
      if (!user) return { messageKey: 'error_generic', tone: 'error' };
      if (Array.isArray(user.identities) && user.identities.length === 0) {
        return { messageKey: 'signup_email_in_use', tone: 'error' };
      }
      set(SIGNUP_PENDING_KEY, JSON.stringify(record));
      // A short-lived client holds nothing worth revoking here; dropping it is its sign-out.
      resendAt = deps.now() + SIGNUP_RESEND_COOLDOWN_MS;
      return { messageKey: 'signup_success', tone: 'success', mode: 'code', resendAt };
    } finally {
      ticket.end();
    }
  }

  async function verifySignupCode(code: string): Promise<Outcome> {
    if (!/^\d{6}$/.test(code)) return { messageKey: 'code_required', tone: 'error' };
    const pending = pendingSignup();
    if (!pending) return { messageKey: 'error_generic', tone: 'error', mode: 'signin' };
    const ticket = deps.gate.begin(deps.currentAccountId());
    if (!ticket) return busy;
    const temp = deps.shortLived();
    try {
      let result;
      try {
        result = await withDeadline(temp.auth.verifyOtp({ email: pending.email, token: code, type: 'signup' }));
      } catch (err) {
        return { messageKey: authErrorKey('verify_signup', err), tone: 'error' };
      }
      if (result.error) return { messageKey: authErrorKey('verify_signup', result.error), tone: 'error' };
      del(SIGNUP_PENDING_KEY);
      const account = readAccount(result.data.user);
      if (account) {
        // Registered on this device: the tour starts by itself on the first dashboard.
        try {
          deps.local.setItem(storageKey(REGISTRATION_TOUR_PREFIX + account.id, deps.profile), '1');
        } catch {
          // the tour then simply does not start on its own
        }
      }
      const session = result.data.session;
      if (pending.diagnostics && account && session) {
        // The choice made while registering, written now that the account exists.
        const rpc = (name: string, args: Record<string, unknown>) => temp.rpc(name, args);
        const read = await fetchConsent(rpc);
        const written = read.ok ? await storeConsent(rpc, true, read.record.revision) : read;
        if (!written.ok) console.warn('storing the diagnostics choice made at registration failed');
      }
      if (pending.termsAccepted && account && session) {
        const terms = await acceptLegalTerms((name, args) => temp.rpc(name, args));
        if (!terms.ok) {
          // The terms screen follows: the account is signed in on the main client.
          ticket.expectAccountChange();
          if (await handOver(session, account.id)) return { mode: 'signin' };
          return { messageKey: terms.errorKey, tone: 'error', mode: 'signin' };
        }
      }
      if (session) await temp.auth.signOut({ scope: 'local' }).catch(() => undefined);
      return { messageKey: 'code_verified', tone: 'success', mode: 'signin' };
    } finally {
      ticket.end();
    }
  }

  async function resendSignupCode(): Promise<Outcome> {
    const now = deps.now();
    if (now < resendAt) {
      return { messageKey: 'code_resend_wait', params: { seconds: Math.ceil((resendAt - now) / 1000) }, tone: 'info' };
    }
    const pending = pendingSignup();
    if (!pending) return { messageKey: 'error_generic', tone: 'error', mode: 'signin' };
    const ticket = deps.gate.begin(deps.currentAccountId());
    if (!ticket) return busy;
    try {
      const { error } = await withDeadline(deps.shortLived().auth.resend({ type: 'signup', email: pending.email }));
      if (error) return { messageKey: authErrorKey('resend', error), tone: 'error' };
      resendAt = deps.now() + RESEND_COOLDOWN_MS;
      return { messageKey: 'code_resent', tone: 'success', resendAt };
    } catch (err) {
      const k = authErrorKey('resend', err);
      if (k === 'auth_send_unknown') resendAt = deps.now() + SIGNUP_RESEND_COOLDOWN_MS;
      return { messageKey: k, tone: 'error' };
    } finally {
      ticket.end();
    }
  }

  function abandonCodeStep(): Outcome {
    del(SIGNUP_PENDING_KEY);
    return { mode: 'signin' };
  }

  async function sendRecoveryCode(email: string): Promise<Outcome> {
    email = email.trim();
    if (!email) return { messageKey: 'login_fields_required', tone: 'error' };
    const now = deps.now();
    if (now < recoverySendAt) {
      return { messageKey: 'code_resend_wait', params: { seconds: Math.ceil((recoverySendAt - now) / 1000) }, tone: 'info' };
    }
    const ticket = deps.gate.begin(deps.currentAccountId());
    if (!ticket) return busy;
    try {
      recoveryClient = deps.shortLived();
      recoveryEmail = email;
      const { error } = await withDeadline(recoveryClient.auth.resetPasswordForEmail(email));
      // An unknown address counts as sent, so the answer tells nobody whether an account exists.
      if (error && error.code !== 'user_not_found') {
        return { messageKey: authErrorKey('recovery_send', error), tone: 'error' };
      }
      recoverySendAt = deps.now() + RECOVERY_SEND_COOLDOWN_MS;
      return { messageKey: 'recovery_sent', tone: 'info', mode: 'recovery_code', resendAt: recoverySendAt };
    } catch (err) {
      const k = authErrorKey('recovery_send', err);
      if (k === 'auth_send_unknown') {
        recoverySendAt = deps.now() + RECOVERY_SEND_COOLDOWN_MS;
        return { messageKey: k, tone: 'info', mode: 'recovery_code', resendAt: recoverySendAt };
      }
      return { messageKey: k, tone: 'error' };
    } finally {
      ticket.end();
    }
  }

  async function verifyRecoveryCode(code: string): Promise<Outcome> {
    if (!/^\d{6}$/.test(code)) return { messageKey: 'code_required', tone: 'error' };
    if (!recoveryClient || !recoveryEmail) return { mode: 'recovery_email' };
    const ticket = deps.gate.begin(deps.currentAccountId());
    if (!ticket) return busy;
    try {
      const { data, error } = await withDeadline(
        recoveryClient.auth.verifyOtp({ email: recoveryEmail, token: code, type: 'recovery' }),
      );
      if (error) return { messageKey: authErrorKey('recovery_verify', error), tone: 'error' };
      if (!data.session) return { messageKey: 'error_generic', tone: 'error' };
      return { mode: 'recovery_password' };
    } catch (err) {
      return { messageKey: authErrorKey('recovery_verify', err), tone: 'error' };
    } finally {
      ticket.end();
    }
  }

  async function saveRecoveredPassword(password: string, repeat: string): Promise<Outcome> {
    if (!passwordMeetsRule(password)) return { messageKey: 'password_rule', tone: 'error' };
    if (password !== repeat) return { messageKey: 'recovery_mismatch', tone: 'error' };
    if (!recoveryClient) return { mode: 'recovery_email' };
    const ticket = deps.gate.begin(deps.currentAccountId());
    if (!ticket) return busy;
    try {
      const { error } = await withDeadline(recoveryClient.auth.updateUser({ password }));
      if (error) return { messageKey: authErrorKey('recovery_update', error), tone: 'error' };
      await recoveryClient.auth.signOut({ scope: 'local' }).catch(() => undefined);
      recoveryClient = null;
      recoveryEmail = '';
      return { messageKey: 'recovery_done', tone: 'success', mode: 'signin' };
    } catch (err) {
      return { messageKey: authErrorKey('recovery_update', err), tone: 'error' };
    } finally {
      ticket.end();
    }
  }

  function abandonRecovery(): Outcome {
    recoveryClient = null;
    recoveryEmail = '';
    return { mode: 'signin' };
  }

  async function startOAuth(provider: 'google' | 'apple', remember: boolean, registering: boolean): Promise<Outcome> {
    const ticket = deps.gate.begin(deps.currentAccountId());
    if (!ticket) return busy;
    try {
      await applyRememberMe(null, remember);
      if (registering) {
        try {
          deps.local.setItem(OAUTH_SIGNUP_INTENT_KEY, 'true');
        } catch {
          // the terms screen then follows from the account's age alone
        }
      }
      const page = deps.pageAddress();
      await deps.prepareOAuthReturn(page.href).catch((err) => console.warn('preparing the way back failed', err));
      const { error } = await deps.main.signInWithOAuth({
        provider,
        options: {
          redirectTo: page.root,
          queryParams: provider === 'google' ? { prompt: 'select_account' } : undefined,
        },
      });
      if (error) {
        if ((error as { code?: string }).code === 'oauth_cancelled') return {};
        return { messageKey: authErrorKey('sign_in', error), tone: 'error' };
      }
      return {};
    } finally {
      ticket.end();
    }
  }

  return {
    signIn,
    signUp,
    verifySignupCode,
    resendSignupCode,
    abandonCodeStep,
    sendRecoveryCode,
    verifyRecoveryCode,
    resendRecoveryCode: () => sendRecoveryCode(recoveryEmail),
    saveRecoveredPassword,
    abandonRecovery,
    startOAuth,
    pendingSignup,
    savedEmail: () => get(SAVED_EMAIL_KEY),
    rememberMe: () => get(REMEMBER_ME_KEY) !== 'false',
  };
}

export type LoginActions = ReturnType<typeof createLoginActions>;
