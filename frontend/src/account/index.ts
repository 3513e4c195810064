// The account on the page: the main client's state changes drive the screens; the login card,
// the terms screen and the deletion cleanup are wired here.
import { logActivity } from '../activity-log';
import { callNative, callNativeIfAvailable, hasNativeMethod } from '../bridge';
import { frontendProfile, storageKey } from '../config';
import { translate } from '../i18n';
import { clearUniversityForAuthenticatedUser, setUniversityForAuthenticatedUser } from '../portal';
import { showScreen } from '../screens';
import { startRegistrationTour } from '../tour';
import { checkRequiredUpdate } from '../update';
import { accountClient, sessionStorageKey, shortLivedClient } from './client';
import { cleanUpLocally, DELETION_LIST_KEY, readPendingDeletions, removeFrontEndKeys, deletionConfirmed } from './deletion';
import { createConsentKeeper, fetchConsent } from './consent';
import { withDeadline } from './errors';
import { createActionGate, GATE_BUSY_TEXT_KEY } from './gate';
import { createLoginActions, OAUTH_SIGNUP_INTENT_KEY, REGISTRATION_TOUR_PREFIX } from './login-actions';
import { createLoginView, type LoginView } from './login-view';
import { createAccountRouter } from './router';
import { isFreshOAuthAccount, readAccount, readProfileRow, type AccountInfo, type Route } from './routing';
import { authPreferenceKey } from './storage';
import { acceptLegalTerms } from './terms';

const PROFILE_COLUMNS = 'id, legal_accepted_at, legal_terms_version, privacy_notice_version';

let current: AccountInfo | null = null;
let onDashboard = false;
const consent = createConsentKeeper({
  fetch: () => fetchConsent((name, args) => accountClient().client.rpc(name, args)),
  token: async () => (await accountClient().client.auth.getSession()).data.session?.access_token ?? null,
  sync: (token) => callNativeIfAvailable('SyncDiagnosticsConsent', token),
  schedule: (fn, ms) => {
    const timer = setTimeout(fn, ms);
    return () => clearTimeout(timer);
  },
});

// Reads the account's diagnostics choice again and tells the native side (after a change).
export function refreshDiagnosticsConsent(): void {
  if (current && onDashboard) consent.start();
}
let view: LoginView | null = null;
const gate = createActionGate();

export function currentAccount(): AccountInfo | null {
  return current;
}
export function accountGate() {
  return gate;
}

function local(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function quitApplication(): boolean {
  const runtime = window.tavolenda?.runtime as unknown as Record<string, unknown> | undefined;
  const quit = runtime?.Quit;
  if (typeof quit !== 'function') return false;
  try {
    Promise.resolve((quit as () => unknown).call(runtime)).catch((err) => console.error('quit failed', err));
  } catch (err) {
    console.error('quit failed', err);
  }
  return true;
}

export function syncDiagnosticsOff(): Promise<unknown> {
  return callNativeIfAvailable('SyncDiagnosticsConsent', '');
}

// The local cleanup after a confirmed deletion of `account`.
export function cleanUpAfterDeletion(account: AccountInfo): Promise<boolean> {
  const main = accountClient();
  const profile = frontendProfile();
  const stores: Storage[] = [];
  try {
    stores.push(window.localStorage, window.sessionStorage);
  } catch {
    // storage blocked: nothing stored to remove
  }
  return cleanUpLocally({
    signOutLocally: async () => {
      const { error } = await main.client.auth.signOut({ scope: 'local' });
      if (error) throw error;
    },
    removeStoredSession: () => main.storage.removeItem(sessionStorageKey(profile)),
    clearLocalTraces: () => (hasNativeMethod('ClearLocalTraces') ? callNative('ClearLocalTraces', account.id) : Promise.resolve()),
    resetConsent: () => consent.stop(),
    removeKeys: (dropEntry) => removeFrontEndKeys(stores, profile, hasNativeMethod('GetEnvironment'), account.id, dropEntry),
    log: (key) => logActivity(translate(key), 'success'),
    syncDiagnosticsOff,
    quit: quitApplication,
  });
}

function pendingDeletionOf(accountId: string) {
  const list = readPendingDeletions(local()?.getItem(authPreferenceKey(DELETION_LIST_KEY, frontendProfile())) ?? null);
  return list.find((e) => e.userId === accountId) ?? null;
}

function renderTerms(onAccepted: () => void): void {
  const screen = document.getElementById('legal-consent-screen');
  if (!screen) return;
  screen.innerHTML = `<div class="terms-card" role="dialog" aria-modal="true" aria-labelledby="terms-title">
      <h2 id="terms-title" data-i18n="terms_title">${translate('terms_title')}</h2>
      <p data-i18n="terms_text">${translate('terms_text')}</p>
      <label class="check"><input id="terms-accept" type="checkbox" /> <span data-i18n="terms_checkbox">${translate('terms_checkbox')}</span></label>
      <p id="terms-error" class="login-error" role="alert" hidden></p>
      <button id="btn-terms-confirm" type="button" class="primary-button" aria-disabled="true" data-i18n="terms_confirm">${translate('terms_confirm')}</button>
    </div>`;
  const box = screen.querySelector<HTMLInputElement>('#terms-accept')!;
  const btn = screen.querySelector<HTMLButtonElement>('#btn-terms-confirm')!;
  const error = screen.querySelector<HTMLElement>('#terms-error')!;
  box.addEventListener('change', () => btn.setAttribute('aria-disabled', String(!box.checked)));
  btn.addEventListener('click', async () => {
    if (!box.checked) {
      btn.classList.remove('shake');
      void btn.offsetWidth;
      btn.classList.add('shake');
      return;
    }
    const ticket = gate.begin(current?.id ?? null);
    if (!ticket) {
      error.textContent = translate(GATE_BUSY_TEXT_KEY);
      error.hidden = false;
      return;
    }
    btn.setAttribute('aria-busy', 'true');
    try {
      const result = await acceptLegalTerms((name, args) => accountClient().client.rpc(name, args));
      if (!ticket.current()) return;
      if (result.ok) {
        onAccepted();
      } else {
        error.textContent = translate(result.errorKey);
        error.hidden = false;
      }
    } finally {
      btn.removeAttribute('aria-busy');
      ticket.end();
    }
  });
  box.focus();
}

function loginMessage(): HTMLElement {
  return document.getElementById('login-error')!;
}

function enterDashboard(account: AccountInfo): Promise<void> {
  const store = local();
  const intent = store?.getItem(OAUTH_SIGNUP_INTENT_KEY) === 'true';
  if (intent || isFreshOAuthAccount(account, Date.now())) {
    try {
      store?.setItem(storageKey(REGISTRATION_TOUR_PREFIX + account.id), '1');
    } catch {
      // the tour then simply does not start on its own
    }
  }
  store?.removeItem(OAUTH_SIGNUP_INTENT_KEY);
  setUniversityForAuthenticatedUser(account.id);
  onDashboard = true;
  consent.start();
  const shown = showScreen('dashboard-screen');
  void callNativeIfAvailable('StartAppUpdater')
    .catch((err) => console.warn('StartAppUpdater failed', err))
    .then(() => checkRequiredUpdate(account.id));
  void shown.then(() => startRegistrationTour(account.id));
  return shown;
}

// Starts the account handling once (page start-up).
export function initAccount(): void {
  const main = accountClient();
  const profile = frontendProfile();
  const host = document.getElementById('login-form-host');
  if (!host) throw new Error('login card missing');
  const actions = createLoginActions({
    profile,
    local: local() ?? { getItem: () => null, setItem: () => undefined, removeItem: () => undefined },
    gate,
    main: main.client.auth,
    clearStoredSession: () => main.storage.removeItem(sessionStorageKey(profile)),
    shortLived: shortLivedClient,
    currentAccountId: () => current?.id ?? null,
    now: () => Date.now(),
    log: (key, type) => logActivity(translate(key), type),
    prepareOAuthReturn: async (address) => {
      await callNativeIfAvailable('StartGoogleAuthBackButton', address, document.documentElement.lang || 'de');
    },
    pageAddress: () => ({ href: window.location.href, root: new URL('/', window.location.href).href }),
  });
  view = createLoginView(host, loginMessage(), actions);
  const loginView = view;
  if (actions.pendingSignup()) loginView.setMode('code', { messageKey: 'code_resume', tone: 'info' });
  else loginView.setMode('signin');

  let lastSession: { access_token: string; refresh_token: string } | null = null;
  let routedKey = '';

  const router = createAccountRouter({
    publish: (account) => {
      current = account;
      onDashboard = false;
      if (!account) clearUniversityForAuthenticatedUser();
      consent.stop();
      window.dispatchEvent(new CustomEvent('tavolenda:auth', { detail: { accountId: account?.id ?? null } }));
    },
    clearLocalTraces: async () => {
      if (hasNativeMethod('ClearLocalTraces')) await callNative('ClearLocalTraces', '');
    },
    hasPendingDeletion: (id) => pendingDeletionOf(id) !== null,
    finishDeletion: async (account) => {
      const entry = pendingDeletionOf(account.id);
      if (!entry || !(await deletionConfirmed((n, a) => main.client.rpc(n, a), entry))) throw new Error('deletion not confirmed');
      if (!(await cleanUpAfterDeletion(account))) throw new Error('local cleanup failed');
    },
    readProfile: async (id) => {
      const { data, error } = await withDeadline(main.client.from('profiles').select(PROFILE_COLUMNS).eq('id', id).maybeSingle());
      return error ? { kind: 'error' } : readProfileRow(data);
    },
    signOut: async () => {
      await main.client.auth.signOut({ scope: 'local' });
    },
    show: (route: Route) => {
      if (route.screen === 'terms') {
        renderTerms(() => void router.route(current));
        void showScreen('legal-consent-screen');
        return;
      }
      if (route.screen !== 'login') return;
      if (route.resetCodeStep) loginView.setMode('signin');
      if (route.errorKey) loginView.showMessage(route.errorKey, 'error');
      void showScreen('login-screen');
    },
    enterDashboard,
    oauthSignupPending: () => local()?.getItem(OAUTH_SIGNUP_INTENT_KEY) === 'true',
    awaitingCode: () => loginView.mode() === 'code',
    now: () => Date.now(),
  });

  main.client.auth.onAuthStateChange((event, session) => {
    if (event === 'TOKEN_REFRESHED') {
      if (session) lastSession = { access_token: session.access_token, refresh_token: session.refresh_token };
      return;
    }
    const account = readAccount(session?.user);
    const key = `${account?.id ?? ''}|${account?.emailConfirmedAt ?? ''}`;
    if (event === 'SIGNED_IN' && key === routedKey) return;
    routedKey = key;
    // Outside the client's callback: the router calls the client again.
    setTimeout(() => {
      if (gate.accountChanged(account?.id ?? null)) {
        // An account change that the running action did not expect: undo it.
        const previous = lastSession;
        void (previous ? main.client.auth.setSession(previous) : main.client.auth.signOut({ scope: 'local' }));
        return;
      }
      if (session) lastSession = { access_token: session.access_token, refresh_token: session.refresh_token };
      else lastSession = null;
      void router.route(account).catch((err) => {
        console.error('account routing failed', err);
        loginView.showMessage('error_generic', 'error');
        void showScreen('login-screen');
      });
    }, 0);
  });

  window.addEventListener('online', () => refreshDiagnosticsConsent());

  main.started.catch((err) => {
    console.error('account start failed', err);
    void router.route(null);
  });
}
