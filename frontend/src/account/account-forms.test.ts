import { describe, expect, it, vi } from 'vitest';
import { changeEmail, changePassword, type AccountFormDeps } from './account-forms';

function deps(check: 'ok' | 'wrong' | 'failed', answer: unknown): AccountFormDeps & { updateUser: ReturnType<typeof vi.fn> } {
  return {
    checkPassword: vi.fn(async () => check),
    updateUser: vi.fn(async () => {
      if (answer === 'throw') throw Object.assign(new Error('t'), { code: 'LEGAL_TIMEOUT' });
      return { error: answer };
    }),
  };
}

describe('e-mail change', () => {
  const base = { currentEmail: 'anna@example.at', newEmail: 'neu@example.at', password: 'pw', usesPassword: true };
  it.each([
    ['accepted', base, 'ok', null, 'settings_email_done'],
    ['same address, other case', { ...base, newEmail: 'ANNA@example.at' }, 'ok', null, 'settings_email_invalid'],
    ['no address', { ...base, newEmail: 'neu' }, 'ok', null, 'settings_email_invalid'],
    ['wrong password', base, 'wrong', null, 'deletion_wrong_password'],
    ['OAuth account needs no password', { ...base, usesPassword: false }, 'wrong', null, 'settings_email_done'],
    ['no answer', base, 'ok', 'throw', 'settings_email_unknown'],
    ['refused', base, 'ok', { status: 422, message: 'Email address is invalid' }, 'settings_email_failed'],
  ] as const)('%s', async (_l, input, check, answer, key) => {
    expect((await changeEmail(deps(check, answer), input)).messageKey).toBe(key);
  });
});

describe('password change', () => {
  const base = { current: 'Old1!pass', next: 'New1!pass', repeat: 'New1!pass', usesPassword: true };
  it.each([
    ['accepted', base, 'ok', null, 'settings_password_done'],
    ['rule not met', { ...base, next: 'short', repeat: 'short' }, 'ok', null, 'settings_password_rule'],
    ['repetition differs', { ...base, repeat: 'New1!pasS' }, 'ok', null, 'settings_password_mismatch'],
    ['wrong current password', base, 'wrong', null, 'deletion_wrong_password'],
    ['no answer', base, 'ok', { name: 'AuthRetryableFetchError', status: 0 }, 'settings_password_unknown'],
    ['refused', base, 'ok', { status: 422, code: 'same_password' }, 'settings_password_failed'],
  ] as const)('%s', async (_l, input, check, answer, key) => {
    const d = deps(check, answer);
    expect((await changePassword(d, input)).messageKey).toBe(key);
    if (key === 'settings_password_rule') expect(d.updateUser).not.toHaveBeenCalled();
  });
});
