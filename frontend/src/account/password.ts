// The account password rule: at least 8 characters, each an ASCII letter, a digit or one of
// "@$!%*?&", with a lower-case letter, an upper-case letter, a digit and one of "@$!%*?&".

export const PASSWORD_SPECIALS = '@$!%*?&';
// Text key of the refusal.
export const PASSWORD_RULE_TEXT_KEY = 'password_rule';

export function passwordMeetsRule(pw: unknown): boolean {
  if (typeof pw !== 'string') return false;
  return (
    /^[A-Za-z0-9@$!%*?&]{8,}$/.test(pw) &&
    /[a-z]/.test(pw) &&
    /[A-Z]/.test(pw) &&
    /[0-9]/.test(pw) &&
    /[@$!%*?&]/.test(pw)
  );
}
