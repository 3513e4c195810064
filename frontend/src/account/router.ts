// Acts on every change of the account state: publishes the account, runs the once-per-life local
// cleanup and pending deletions, then shows login, terms or dashboard. A newer change makes the
// results of an older one stale; they are dropped.
import { decideRoute, type AccountInfo, type ProfileRead, type Route } from './routing';

export const DELETION_PENDING_TEXT_KEY = 'account_deletion_pending';

export interface RouterDeps {
  publish(account: AccountInfo | null): void;
  // ClearLocalTraces("") (resolves when done; rejects on failure).
  clearLocalTraces(): Promise<void>;
  hasPendingDeletion(accountId: string): boolean;
  // Finishes a pending deletion; rejects when it could not.
  finishDeletion(account: AccountInfo): Promise<void>;
  readProfile(accountId: string): Promise<ProfileRead>;
  signOut(): Promise<void>;
  // Shows the login screen (with a text key), the terms screen or nothing else.
  show(route: Route): void;
  enterDashboard(account: AccountInfo): Promise<void>;
  oauthSignupPending(): boolean;
  // The login screen was waiting for this account's code.
  awaitingCode(account: AccountInfo): boolean;
  now(): number;
}

export interface AccountRouter {
  route(account: AccountInfo | null): Promise<Route | 'stale' | 'deletion_finished'>;
  // Marks that the terms screen was shown to this account in this page life.
  termsShownTo(accountId: string): boolean;
}

export function createAccountRouter(deps: RouterDeps): AccountRouter {
  let generation = 0;
  let tracesCleared = false;
  const termsShown = new Set<string>();

  async function route(account: AccountInfo | null): Promise<Route | 'stale' | 'deletion_finished'> {
    const mine = ++generation;
    const stale = () => mine !== generation;
    deps.publish(account);
    try {
      if (!tracesCleared) {
        await deps.clearLocalTraces();
        tracesCleared = true;
      }
      if (stale()) return 'stale';
      if (account && deps.hasPendingDeletion(account.id)) {
        await deps.finishDeletion(account);
        return 'deletion_finished';
      }
    } catch (err) {
      console.warn('local cleanup or pending deletion failed', err);
      if (stale()) return 'stale';
      const r: Route = { screen: 'login', errorKey: DELETION_PENDING_TEXT_KEY };
      deps.show(r);
      return r;
    }
    if (stale()) return 'stale';

    let resetCodeStep = false;
    if (account?.emailConfirmedAt && deps.awaitingCode(account)) resetCodeStep = true;

    let profile: ProfileRead | undefined;
    if (account?.emailConfirmedAt) {
      try {
        profile = await deps.readProfile(account.id);
      } catch {
        profile = { kind: 'error' };
      }
      if (stale()) return 'stale';
    }
    let r = decideRoute({
      account,
      profile,
      oauthSignupPending: deps.oauthSignupPending(),
      termsShownThisLife: !!account && termsShown.has(account.id),
      now: deps.now(),
    });
    if (r.screen === 'login' && resetCodeStep) r = { ...r, resetCodeStep: true };
    if (r.screen === 'sign_out') {
      await deps.signOut().catch((err) => console.warn('sign-out failed', err));
      return r;
    }
    if (r.screen === 'terms' && account) termsShown.add(account.id);
    if (r.screen === 'dashboard' && account) {
      await deps.enterDashboard(account);
      return r;
    }
    deps.show(r);
    return r;
  }

  return { route, termsShownTo: (id) => termsShown.has(id) };
}
