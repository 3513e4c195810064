// Which screen an account state leads to, and the terms versions the page may send.

export const LEGAL_VERSION = '2026-10-19.2';
export const ACCEPTED_LEGAL_VERSIONS: readonly string[] = [
  '2026-10-03',
  '2026-10-06',
  '2026-10-06.1',
  '2026-10-07',
  '2026-10-07.1',
  '2026-10-08',
  '2026-10-09',
  '2026-10-18',
  '2026-10-19',
  '2026-10-19.1',
  '2026-10-19.2',
];
// An account that an OAuth sign-in created this recently counts as registered on this device.
export const FRESH_OAUTH_ACCOUNT_MS = 2 * 60_000;

export interface AccountInfo {
  id: string;
  email: string | null;
  emailConfirmedAt: string | null;
  createdAt: string | null;
  providers: string[];
}

export interface ProfileRow {
  legal_accepted_at: string | null;
  legal_terms_version: string | null;
  privacy_notice_version: string | null;
}

export type ProfileRead = { kind: 'row'; row: ProfileRow } | { kind: 'missing' } | { kind: 'error' };

export type Route =
  | { screen: 'login'; errorKey?: string; resetCodeStep?: boolean }
  | { screen: 'terms' }
  | { screen: 'dashboard' }
  | { screen: 'sign_out' };

// The account record of the backend's user object; anything malformed is no account.
export function readAccount(user: unknown): AccountInfo | null {
  if (!user || typeof user !== 'object') return null;
  const u = user as Record<string, unknown>;
  if (typeof u.id !== 'string' || u.id === '') return null;
  const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  const meta = u.app_metadata && typeof u.app_metadata === 'object' ? (u.app_metadata as Record<string, unknown>) : {};
  const providers = new Set<string>();
  if (typeof meta.provider === 'string') providers.add(meta.provider);
  if (Array.isArray(meta.providers)) for (const p of meta.providers) if (typeof p === 'string') providers.add(p);
  if (Array.isArray(u.identities)) {
    for (const i of u.identities) {
      const p = i && typeof i === 'object' ? (i as Record<string, unknown>).provider : undefined;
      if (typeof p === 'string') providers.add(p);
    }
  }
  return {
    id: u.id,
    email: text(u.email),
    emailConfirmedAt: text(u.email_confirmed_at),
    createdAt: text(u.created_at),
    providers: [...providers],
  };
}

// A profile row as read; a malformed one is a failed read (never taken as "no terms").
export function readProfileRow(value: unknown): ProfileRead {
  if (value === null || value === undefined) return { kind: 'missing' };
  if (typeof value !== 'object' || Array.isArray(value)) return { kind: 'error' };
  const v = value as Record<string, unknown>;
  const col = (x: unknown) => (x === null || x === undefined ? null : typeof x === 'string' ? x : undefined);
  const row = {
    legal_accepted_at: col(v.legal_accepted_at),
    legal_terms_version: col(v.legal_terms_version),
    privacy_notice_version: col(v.privacy_notice_version),
  };
  if (Object.values(row).some((x) => x === undefined)) return { kind: 'error' };
  return { kind: 'row', row: row as ProfileRow };
}

export function termsAccepted(row: ProfileRow): boolean {
  return !!row.legal_accepted_at && !!row.legal_terms_version && !!row.privacy_notice_version;
}

export function usesPassword(account: AccountInfo): boolean {
  return account.providers.length === 0 || account.providers.includes('email');
}

// An account that an OAuth provider created less than two minutes ago.
export function isFreshOAuthAccount(account: AccountInfo, now: number): boolean {
  if (!account.providers.some((p) => p !== 'email')) return false;
  const created = account.createdAt ? Date.parse(account.createdAt) : NaN;
  return Number.isFinite(created) && now - created >= 0 && now - created < FRESH_OAUTH_ACCOUNT_MS;
}

export interface RouteInput {
  account: AccountInfo | null;
  // Only for confirmed accounts.
  profile?: ProfileRead;
  oauthSignupPending: boolean;
  termsShownThisLife: boolean;
  now: number;
}

// Steps 3 to 5 of the account routing (after the once-per-life cleanup and pending deletions).
export function decideRoute(input: RouteInput): Route {
  const { account } = input;
  if (!account || !account.emailConfirmedAt) return { screen: 'login' };
  const profile = input.profile ?? { kind: 'error' };
  if (profile.kind === 'missing') return { screen: 'sign_out' };
  if (profile.kind === 'error') return { screen: 'login', errorKey: 'error_generic' };
  const needsTerms =
    input.oauthSignupPending || input.termsShownThisLife || isFreshOAuthAccount(account, input.now);
  if (needsTerms && !termsAccepted(profile.row)) return { screen: 'terms' };
  return { screen: 'dashboard' };
}
