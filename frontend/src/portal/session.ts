// The university portal session as the page knows it: the sign-in round trip through the native
// side, the connection checks, and the remembered state ("wu_login_success") that the catalog,
// the imports and the planner read. Every asynchronous answer is applied only while the
// university, the account and the sign-in epoch are still the ones it was asked for.
import type { UniversitySelection, KeyValueStorage } from './selection';
import type { University } from './universities';
import { readStored, removeStored, writeStored } from './stored';

export const LOGIN_SUCCESS_KEY = 'wu_login_success';
export const SESSION_TIMESTAMP_KEY = 'wu_session_timestamp';
export const SAVED_PORTAL_URL_KEY = 'saved_portal_url';
export const PENDING_SIGN_IN_KEY = 'tavolenda:portal-login-sound';
export const RETURN_PARAMETER = 'tavolenda_login_success';

export const PORTAL_STATE_EVENT = 'tavolenda:portal-state';
export const PORTAL_CONNECTED_EVENT = 'tavolenda:portal-connected';
export const PORTAL_SESSION_EVENT = 'tavolenda:portal-session';

export const CHECK_INTERVAL_MS = 60_000;
export const CHECK_MIN_GAP_MS = 30_000;
export const COVER_FADE_MS = 180;
export const COVER_FADE_REDUCED_MS = 80;
export const COVER_MAX_MS = 10_000;

export type Badge = 'hidden' | 'checking' | 'connected' | 'not_connected' | 'unreachable';
export type SignInButton = 'idle' | 'connecting' | 'navigating';

export interface PortalState {
  connected: boolean;
  needsReconnect: boolean;
}

export interface PendingSignIn {
  accountId: string;
  universityId: string;
  epoch: number;
  wasConnected: boolean;
}

export interface TestSessionAnswer {
  success: boolean;
  session_valid: boolean;
  ping_ms?: number;
  message?: string;
  status_code?: number;
}

export interface SessionDeps {
  selection: UniversitySelection;
  local: KeyValueStorage;
  session: KeyValueStorage;
  // Calls a bound method; rejects when it is missing or fails.
  callNative: (name: string, ...args: unknown[]) => Promise<unknown>;
  dispatch: (event: Event) => void;
  log: (message: { code: string }, type: 'info' | 'success' | 'warning' | 'error') => void;
  playConfirmation: () => void;
  now: () => number;
  language: () => 'de' | 'en';
  isPageHidden: () => boolean;
  isCatalogBusy: () => boolean;
  reducedMotion: () => boolean;
  currentAddress: () => string;
  replaceAddress: (address: string) => void;
}

// What the panel shows; the controller tells it about every change.
export interface SessionView {
  badge(state: Badge): void;
  signInButton(state: SignInButton): void;
  banner(visible: boolean): void;
  cover(visible: boolean): void;
}

export const SIGN_IN_TEXTS = {
  unreachable: 'portal_unreachable',
  checkFailed: 'portal_check_failed',
} as const;

const read = readStored;
const write = (storage: KeyValueStorage, key: string, value: string): void =>
  writeStored(storage, key, value, 'the university session state');
const remove = removeStored;

// The answer of TestSessionConnection, or null when it is not one.
export function readTestSessionAnswer(value: unknown): TestSessionAnswer | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.success !== 'boolean') return null;
  if (v.success && typeof v.session_valid !== 'boolean') return null;
  return { ...(v as object), success: v.success, session_valid: v.session_valid === true } as TestSessionAnswer;
}

export function readPendingSignIn(text: string | null): PendingSignIn | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as Record<string, unknown>;
    if (
      v &&
      typeof v.accountId === 'string' &&
      typeof v.universityId === 'string' &&
      typeof v.epoch === 'number' &&
      typeof v.wasConnected === 'boolean'
    ) {
      return { accountId: v.accountId, universityId: v.universityId, epoch: v.epoch, wasConnected: v.wasConnected };
    }
  } catch {
    // an unreadable record counts as none
  }
  return null;
}

interface Stamp {
  university: number;
  account: string | null;
  signIn: number;
}

export interface CheckOptions {
  // Pressed by the student: runs at once and confirms a valid session even if it was known.
  immediate?: boolean;
  // Runs despite the 30-second gap (the university or account changed since the last check).
  force?: boolean;
}

export type CheckOutcome = 'skipped' | 'dropped' | 'unreachable' | 'connected' | 'not_connected';
export type SignInOutcome = 'refused' | 'unreachable' | 'failed' | 'dropped' | 'opened';

export interface PortalSession {
  state(): PortalState;
  evaluate(): PortalState;
  check(options?: CheckOptions): Promise<CheckOutcome>;
  signIn(): Promise<SignInOutcome>;
  handleReturn(): void;
  portalSession(authenticated: unknown): void;
  signInEpoch(): number;
  isSigningIn(): boolean;
  attach(view: SessionView): void;
  dispose(): void;
}

export function createPortalSession(deps: SessionDeps): PortalSession {
  const { selection } = deps;
  let signInEpoch = 0;
  let checkedThisLife = false;
  let checksRun = 0;
  let inFlight: Promise<CheckOutcome> | null = null;
  let rerun = false;
  let lastCheckAt: number | null = null;
  let signingIn = false;
  let returnHandled = false;
  let coverTimer: ReturnType<typeof setTimeout> | null = null;
  let view: SessionView | null = null;

  const stamp = (): Stamp => ({
    university: selection.universityEpoch(),
    account: selection.getUniversityUserId(),
    signIn: signInEpoch,
  });
  const current = (s: Stamp) =>
    s.university === selection.universityEpoch() &&
    s.account === selection.getUniversityUserId() &&
    s.signIn === signInEpoch;

  const supported = (): University | null => {
    const u = selection.getSelectedUniversity();
    return u && selection.isEnrollmentSupported(u) ? u : null;
  };

  function state(): PortalState {
    const stored = read(deps.local, LOGIN_SUCCESS_KEY);
    const ok = !!supported();
    return { connected: ok && stored === 'true', needsReconnect: ok && stored === 'false' };
  }

  function evaluate(): PortalState {
    const s = state();
    view?.banner(checkedThisLife && s.needsReconnect);
    deps.dispatch(new CustomEvent(PORTAL_STATE_EVENT, { detail: { ...s } }));
    return s;
  }

  function storeSession(valid: boolean): void {
    write(deps.local, LOGIN_SUCCESS_KEY, String(valid));
    if (valid) write(deps.local, SESSION_TIMESTAMP_KEY, String(deps.now()));
  }

  function mayCheck(options: CheckOptions): boolean {
    if (deps.isPageHidden() || !selection.getUniversityUserId() || !supported()) return false;
    if (selection.getEnrollmentInProgress() || deps.isCatalogBusy()) return false;
    if (options.immediate || options.force || lastCheckAt === null) return true;
    return deps.now() - lastCheckAt >= CHECK_MIN_GAP_MS;
  }

  async function runCheck(options: CheckOptions, university: University, s: Stamp): Promise<CheckOutcome> {
    view?.badge('checking');
    let answer: TestSessionAnswer | null = null;
    try {
      answer = readTestSessionAnswer(await deps.callNative('TestSessionConnection', university.portalUrl));
    } catch (err) {
      console.warn('university connection check failed', err);
    }
    if (!current(s)) return 'dropped';
    checksRun += 1;
    checkedThisLife = true;
    if (!answer || !answer.success) {
      view?.badge('unreachable');
      evaluate();
      return 'unreachable';
    }
    const stored = read(deps.local, LOGIN_SUCCESS_KEY);
    const wasConnected = stored === 'true';
    if (answer.session_valid || stored !== null) storeSession(answer.session_valid);
    view?.badge(answer.session_valid ? 'connected' : 'not_connected');
    evaluate();
    if (answer.session_valid && (!wasConnected || options.immediate)) {
      deps.dispatch(new CustomEvent(PORTAL_CONNECTED_EVENT));
    }
    return answer.session_valid ? 'connected' : 'not_connected';
  }

  function check(options: CheckOptions = {}): Promise<CheckOutcome> {
    if (inFlight) {
      if (options.force || options.immediate) rerun = true;
      return inFlight;
    }
    if (!mayCheck(options)) return Promise.resolve('skipped');
    const university = supported()!;
    lastCheckAt = deps.now();
    const run = runCheck(options, university, stamp()).finally(() => {
      inFlight = null;
      if (rerun) {
        rerun = false;
        void check({ force: true });
      }
    });
    inFlight = run;
    return run;
  }

  function restoreButton(): void {
    signingIn = false;
    view?.signInButton('idle');
  }

  function hideCover(): void {
    if (coverTimer !== null) clearTimeout(coverTimer);
    coverTimer = null;
    view?.cover(false);
  }

  function failSignIn(code: string, outcome: SignInOutcome): SignInOutcome {
    deps.log({ code }, 'error');
    hideCover();
    restoreButton();
    return outcome;
  }

  async function signIn(): Promise<SignInOutcome> {
    if (signingIn || selection.getEnrollmentInProgress()) return 'refused';
    if (!selection.getSelectedUniversity()) {
      const picked = selection.setSelectedUniversity('wu');
      if (!picked.ok) return 'refused';
    }
    const university = supported();
    if (!university) return 'refused';
    signingIn = true;
    signInEpoch += 1;
    const s = stamp();
    view?.signInButton('connecting');

    let reachable: unknown;
    try {
      reachable = await deps.callNative('CheckUrlReachable', university.portalUrl);
    } catch (err) {
      console.warn('portal reachability check failed', err);
      return failSignIn(SIGN_IN_TEXTS.checkFailed, 'failed');
    }
    if (!current(s)) {
      restoreButton();
      return 'dropped';
    }
    if (typeof reachable !== 'boolean') return failSignIn(SIGN_IN_TEXTS.checkFailed, 'failed');
    if (!reachable) {
      remove(deps.local, SAVED_PORTAL_URL_KEY);
      return failSignIn(SIGN_IN_TEXTS.unreachable, 'unreachable');
    }

    write(deps.local, SAVED_PORTAL_URL_KEY, university.portalUrl);
    view?.signInButton('navigating');
    view?.cover(true);
    coverTimer = setTimeout(() => {
      coverTimer = null;
      view?.cover(false);
      if (signingIn && current(s)) restoreButton();
    }, COVER_MAX_MS);
    await new Promise((resolve) => setTimeout(resolve, deps.reducedMotion() ? COVER_FADE_REDUCED_MS : COVER_FADE_MS));
    if (!current(s)) {
      hideCover();
      restoreButton();
      return 'dropped';
    }
    const record: PendingSignIn = {
      accountId: s.account ?? '',
      universityId: university.id,
      epoch: s.university,
      wasConnected: state().connected,
    };
    write(deps.session, PENDING_SIGN_IN_KEY, JSON.stringify(record));
    try {
      await deps.callNative('OpenPortalLogin', university.portalUrl, deps.currentAddress(), deps.language());
    } catch (err) {
      console.warn('opening the portal sign-in failed', err);
      remove(deps.session, PENDING_SIGN_IN_KEY);
      return failSignIn(SIGN_IN_TEXTS.checkFailed, 'failed');
    }
    // The native side now shows the portal in this window; the cover stays until it navigates
    // (at most COVER_MAX_MS).
    return 'opened';
  }

  function handleReturn(): void {
    const university = supported();
    if (!university) return;
    const address = deps.currentAddress();
    let url: URL | null = null;
    try {
      url = new URL(address);
    } catch {
      url = null;
    }
    const record = readPendingSignIn(read(deps.session, PENDING_SIGN_IN_KEY));
    remove(deps.session, PENDING_SIGN_IN_KEY);
    if (url && url.searchParams.get(RETURN_PARAMETER) === 'true') {
      storeSession(true);
      url.searchParams.delete(RETURN_PARAMETER);
      deps.replaceAddress(url.toString());
      const account = selection.getUniversityUserId();
      if (record && record.accountId === account && record.universityId === university.id && !record.wasConnected) {
        deps.playConfirmation();
      }
      deps.dispatch(new CustomEvent(PORTAL_CONNECTED_EVENT));
    } else if (checksRun === 0 && read(deps.local, LOGIN_SUCCESS_KEY) === 'false') {
      remove(deps.local, LOGIN_SUCCESS_KEY);
    }
    evaluate();
  }

  function portalSession(authenticated: unknown): void {
    if (typeof authenticated !== 'boolean' || !supported() || !selection.getUniversityUserId()) return;
    view?.badge(authenticated ? 'connected' : 'not_connected');
    if (read(deps.local, LOGIN_SUCCESS_KEY) !== String(authenticated)) storeSession(authenticated);
    evaluate();
  }

  // A new account or university: older answers and pending sign-ins are void, and a new check runs.
  const unsubscribe = selection.subscribeUniversityChange(() => {
    signInEpoch += 1;
    // A record left by the previous page life is read once, at the first supported university;
    // after that every change voids it.
    if (returnHandled) remove(deps.session, PENDING_SIGN_IN_KEY);
    if (signingIn) {
      hideCover();
      restoreButton();
    }
    const ready = !!supported() && !!selection.getUniversityUserId();
    view?.badge(ready ? 'checking' : 'hidden');
    if (ready && !returnHandled) {
      // The first supported university of this page life: learn how the portal sign-in went.
      returnHandled = true;
      handleReturn();
    } else {
      evaluate();
    }
    void check({ force: true });
  });

  return {
    state,
    evaluate,
    check,
    signIn,
    handleReturn,
    portalSession,
    signInEpoch: () => signInEpoch,
    isSigningIn: () => signingIn,
    attach(next) {
      view = next;
    },
    dispose() {
      unsubscribe();
      hideCover();
    },
  };
}
