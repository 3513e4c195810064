// Text keys for the account backend's failures. The backend's own messages are never shown.

export const LEGAL_TIMEOUT_MS = 12_000;

export class DeadlineError extends Error {
  readonly code = 'LEGAL_TIMEOUT';
  constructor() {
    super('The account backend did not answer in time');
    this.name = 'DeadlineError';
  }
}

// Rejects with DeadlineError when `promise` has not settled within `ms`.
export function withDeadline<T>(promise: PromiseLike<T>, ms: number = LEGAL_TIMEOUT_MS): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const deadline = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new DeadlineError()), ms);
  });
  return Promise.race([Promise.resolve(promise), deadline]).finally(() => clearTimeout(timer));
}

interface ErrorShape {
  status?: number;
  code?: string;
  name?: string;
  message?: string;
}

function shape(error: unknown): ErrorShape {
  if (!error || typeof error !== 'object') return { message: typeof error === 'string' ? error : undefined };
  const e = error as Record<string, unknown>;
  return {
    status: typeof e.status === 'number' ? e.status : undefined,
    code: typeof e.code === 'string' ? e.code : undefined,
    name: typeof e.name === 'string' ? e.name : undefined,
    message: typeof e.message === 'string' ? e.message : undefined,
  };
}

// No answer at all: the request may have reached the backend (time-out, connection lost).
export function isMissingAnswer(error: unknown): boolean {
  const e = shape(error);
  if (e.code === 'LEGAL_TIMEOUT') return true;
  if (e.name === 'AuthRetryableFetchError' || e.name === 'TypeError' || e.name === 'AbortError') return true;
  return e.status === 0;
}

export function isRateLimited(error: unknown): boolean {
  const e = shape(error);
  const code = (e.code ?? '').toLowerCase();
  return e.status === 429 || code.includes('rate_limit') || code.includes('too_many');
}

export function isOffline(): boolean {
  return typeof navigator !== 'undefined' && navigator.onLine === false;
}

function isWrongCode(error: unknown): boolean {
  const e = shape(error);
  return e.code === 'otp_expired' || e.code === 'otp_invalid' || e.code === 'invalid_otp' || e.status === 403;
}

export type AuthStep =
  | 'sign_in'
  | 'sign_up'
  | 'verify_signup'
  | 'resend'
  | 'recovery_send'
  | 'recovery_verify'
  | 'recovery_update'
  | 'terms';

// The text key for a failure of one step.
export function authErrorKey(step: AuthStep, error: unknown): string {
  const e = shape(error);
  if (step === 'terms') {
    if (e.code === 'LEGAL_TIMEOUT') return 'err_legal_timeout';
    if (e.code === '22023') return 'terms_unavailable';
    if (e.code === '42501' || e.code === 'active_session_required') return 'session_expired';
    return 'error_generic';
  }
  if (isRateLimited(error)) return 'auth_rate_limited';
  switch (step) {
    case 'sign_in':
      if (e.code === 'invalid_credentials' || /invalid login credentials/i.test(e.message ?? '')) {
        return 'login_invalid_credentials';
      }
      if (e.code === 'email_not_confirmed') return 'login_unverified';
      if (isMissingAnswer(error)) return isOffline() ? 'auth_offline' : 'err_legal_timeout';
      return 'error_generic';
    case 'sign_up':
      if (isMissingAnswer(error)) return 'auth_send_unknown';
      if (e.code === 'user_already_exists' || e.code === 'email_exists') return 'signup_email_in_use';
      if (e.code === 'weak_password') return 'password_rule';
      return 'error_generic';
    case 'verify_signup':
      if (isMissingAnswer(error)) return 'auth_verify_unknown';
      if (isWrongCode(error)) return 'code_invalid';
      return 'error_generic';
    case 'resend':
    case 'recovery_send':
      if (isMissingAnswer(error)) return isOffline() ? 'auth_offline' : 'auth_send_unknown';
      return 'code_send_failed';
    case 'recovery_verify':
      if (isMissingAnswer(error)) return isOffline() ? 'auth_offline' : 'recovery_verify_unknown';
      if (isWrongCode(error)) return 'code_invalid';
      return 'error_generic';
    case 'recovery_update':
      if (isMissingAnswer(error)) return isOffline() ? 'auth_offline' : 'recovery_update_unknown';
      if (e.code === 'weak_password') return 'password_rule';
      return 'recovery_update_failed';
  }
}
