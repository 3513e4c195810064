import { afterEach, describe, expect, it, vi } from 'vitest';
import { authErrorKey, DeadlineError, withDeadline, type AuthStep } from './errors';
import { acceptLegalTerms } from './terms';

const timeout = new DeadlineError();
const fetchFailed = { name: 'AuthRetryableFetchError', status: 0, message: 'Failed to fetch' };

describe('authErrorKey', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each<[AuthStep, unknown, string]>([
    ['sign_in', { code: 'invalid_credentials', status: 400, message: 'Invalid login credentials' }, 'login_invalid_credentials'],
    ['sign_in', { status: 400, message: 'Invalid login credentials' }, 'login_invalid_credentials'],
    ['sign_in', { code: 'email_not_confirmed', status: 400 }, 'login_unverified'],
    ['sign_in', { status: 429, code: 'over_request_rate_limit' }, 'auth_rate_limited'],
    ['sign_in', fetchFailed, 'err_legal_timeout'],
    ['sign_in', { status: 500, message: 'PGRST301 JWT expired' }, 'error_generic'],
    ['sign_in', { status: 422, message: 'Some readable sentence' }, 'error_generic'],
    ['sign_up', fetchFailed, 'auth_send_unknown'],
    ['sign_up', { code: 'user_already_exists' }, 'signup_email_in_use'],
    ['verify_signup', { code: 'otp_expired', status: 403 }, 'code_invalid'],
    ['verify_signup', timeout, 'auth_verify_unknown'],
    ['recovery_send', { code: 'over_email_send_rate_limit', status: 429 }, 'auth_rate_limited'],
    ['recovery_send', { code: 'too_many_requests' }, 'auth_rate_limited'],
    ['recovery_send', { status: 500 }, 'code_send_failed'],
    ['recovery_send', timeout, 'auth_send_unknown'],
    ['recovery_verify', { code: 'otp_expired', status: 403 }, 'code_invalid'],
    ['recovery_verify', fetchFailed, 'recovery_verify_unknown'],
    ['recovery_update', { status: 500 }, 'recovery_update_failed'],
    ['recovery_update', timeout, 'recovery_update_unknown'],
    ['terms', timeout, 'err_legal_timeout'],
    ['terms', { code: '22023' }, 'terms_unavailable'],
    ['terms', { code: '42501' }, 'session_expired'],
    ['terms', { code: 'active_session_required' }, 'session_expired'],
    ['terms', { code: 'P0001', message: 'raise' }, 'error_generic'],
  ])('%s: %j → %s', (step, error, key) => {
    expect(authErrorKey(step, error)).toBe(key);
  });

  it('no connection at all says so', () => {
    vi.stubGlobal('navigator', { onLine: false });
    expect(authErrorKey('recovery_send', fetchFailed)).toBe('auth_offline');
  });
});

describe('withDeadline', () => {
  it('rejects with LEGAL_TIMEOUT when nothing answers', async () => {
    await expect(withDeadline(new Promise(() => {}), 5)).rejects.toMatchObject({ code: 'LEGAL_TIMEOUT' });
  });
});

describe('acceptLegalTerms', () => {
  it.each([
    [{ data: { success: true }, error: null }, { ok: true }],
    [{ data: { success: false }, error: null }, { ok: false, errorKey: 'error_generic' }],
    [{ data: 'yes', error: null }, { ok: false, errorKey: 'error_generic' }],
    [{ data: null, error: { code: '22023' } }, { ok: false, errorKey: 'terms_unavailable' }],
  ])('answer %j → %j', async (answer, result) => {
    const rpc = vi.fn(async () => answer);
    expect(await acceptLegalTerms(rpc)).toEqual(result);
    expect(rpc).toHaveBeenCalledWith('accept_legal_terms', { p_terms_version: '2026-10-19.2', p_privacy_notice_version: '2026-10-19.2' });
  });

  it('refuses to send an unknown version', async () => {
    const rpc = vi.fn();
    expect(await acceptLegalTerms(rpc, '2027-01-01')).toEqual({ ok: false, errorKey: 'terms_unavailable' });
    expect(rpc).not.toHaveBeenCalled();
  });
});
