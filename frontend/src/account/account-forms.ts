// The settings forms that change the account's e-mail address or password.
import { isMissingAnswer, withDeadline } from './errors';
import { passwordMeetsRule } from './password';

export type FormResult = { ok: true; messageKey: string } | { ok: false; messageKey: string };

export interface AccountFormDeps {
  // Checks the current password by a fresh sign-in: 'ok', 'wrong' or 'failed'.
  checkPassword(password: string): Promise<'ok' | 'wrong' | 'failed'>;
  // The main client's user update.
  updateUser(change: { email?: string; password?: string }): PromiseLike<{ error: unknown }>;
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

async function update(deps: AccountFormDeps, change: { email?: string; password?: string }, kind: 'email' | 'password'): Promise<FormResult> {
  try {
    const { error } = await withDeadline(deps.updateUser(change));
    if (!error) return { ok: true, messageKey: kind === 'email' ? 'settings_email_done' : 'settings_password_done' };
    if (isMissingAnswer(error)) return { ok: false, messageKey: `settings_${kind}_unknown` };
    return { ok: false, messageKey: `settings_${kind}_failed` };
  } catch (err) {
    return { ok: false, messageKey: isMissingAnswer(err) ? `settings_${kind}_unknown` : `settings_${kind}_failed` };
  }
}

async function passwordCheck(deps: AccountFormDeps, usesPassword: boolean, current: string): Promise<FormResult | null> {
  if (!usesPassword) return null;
  const check = await deps.checkPassword(current);
  if (check === 'wrong') return { ok: false, messageKey: 'deletion_wrong_password' };
  if (check === 'failed') return { ok: false, messageKey: 'settings_password_check_failed' };
  return null;
}

export async function changeEmail(
  deps: AccountFormDeps,
  input: { currentEmail: string; newEmail: string; password: string; usesPassword: boolean },
): Promise<FormResult> {
  const next = input.newEmail.trim();
  if (!EMAIL.test(next) || next.toLowerCase() === input.currentEmail.trim().toLowerCase()) {
    return { ok: false, messageKey: 'settings_email_invalid' };
  }
  const refused = await passwordCheck(deps, input.usesPassword, input.password);
  if (refused) return refused;
  return update(deps, { email: next }, 'email');
}

export async function changePassword(
  deps: AccountFormDeps,
  input: { current: string; next: string; repeat: string; usesPassword: boolean },
): Promise<FormResult> {
  if (!passwordMeetsRule(input.next)) return { ok: false, messageKey: 'settings_password_rule' };
  if (input.next !== input.repeat) return { ok: false, messageKey: 'settings_password_mismatch' };
  const refused = await passwordCheck(deps, input.usesPassword, input.current);
  if (refused) return refused;
  return update(deps, { password: input.next }, 'password');
}
