// The university access panel at the top of the planner: sign-in to the university portal, the
// connection badge and check, the other-university panel and the session warning banner.
import { logActivity } from '../activity-log';
import { callNative, openExternal } from '../bridge';
import { currentLanguage, onLanguageChange, translate } from '../i18n';
import { playConfirmation } from '../sounds';
import type { KeyValueStorage, UniversitySelection } from './selection';
import {
  CHECK_INTERVAL_MS,
  PORTAL_SESSION_EVENT,
  createPortalSession,
  type Badge,
  type PortalSession,
  type SignInButton,
} from './session';
import { universityDisplayName, universityList, type University } from './universities';
import { frontendProfile } from '../config';

export const PANEL_TEXT_KEYS = [
  'portal_heading',
  'portal_sign_in_wu',
  'portal_connecting',
  'portal_navigating',
  'portal_check_button',
  'portal_other_university',
  'portal_auto_enrollment',
  'portal_only_wu',
  'portal_only_wu_text',
  'portal_back_to_wu',
  'portal_open_official',
  'portal_university_label',
  'portal_university_choose',
  'portal_badge_checking',
  'portal_badge_connected',
  'portal_badge_not_connected',
  'portal_badge_unreachable',
  'portal_banner_title',
  'portal_banner_text',
  'portal_banner_button',
] as const;

const BADGE_TEXT: Record<Exclude<Badge, 'hidden'>, string> = {
  checking: 'portal_badge_checking',
  connected: 'portal_badge_connected',
  not_connected: 'portal_badge_not_connected',
  unreachable: 'portal_badge_unreachable',
};
const BUTTON_TEXT: Record<SignInButton, string> = {
  idle: 'portal_sign_in_wu',
  connecting: 'portal_connecting',
  navigating: 'portal_navigating',
};

// Sections of the planner that make sense only for a supported university.
export const PLANNER_SECTIONS = ['tour-group-coursedata', 'tour-group-timing', 'btn-start-sniper'];
// The controls that are locked while a plan is active.
const LOCKED_CONTROLS = [
  'btn-uni-connect',
  'btn-edit-portal',
  'btn-test-connection',
  'university-select',
  'btn-back-to-wu',
  'btn-open-official-portal',
  'btn-session-warning-login',
];

function el<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export interface UniversityPanel {
  readonly session: PortalSession;
  render(): void;
  dispose(): void;
}

export interface PanelOptions {
  selection: UniversitySelection;
  local: KeyValueStorage;
  session: KeyValueStorage;
  // Replaces the native calls (tests pass a fake bridge).
  callNative?: (name: string, ...args: unknown[]) => Promise<unknown>;
  now?: () => number;
}

export function createUniversityPanel(options: PanelOptions): UniversityPanel {
  const { selection } = options;
  const cleanups: Array<() => void> = [];
  let badge: Badge = 'hidden';
  let button: SignInButton = 'idle';
  let otherOpen = false;
  let cover: HTMLElement | null = null;

  const session = createPortalSession({
    selection,
    local: options.local,
    session: options.session,
    callNative: options.callNative ?? ((name, ...args) => callNative(name, ...args)),
    dispatch: (event) => window.dispatchEvent(event),
    log: (message, type) => logActivity(message, type),
    playConfirmation,
    now: options.now ?? (() => Date.now()),
    language: currentLanguage,
    isPageHidden: () => document.visibilityState === 'hidden',
    isCatalogBusy: () => el('btn-refresh-course-catalog')?.getAttribute('aria-busy') === 'true',
    reducedMotion: prefersReducedMotion,
    currentAddress: () => window.location.href,
    replaceAddress: (address) => window.history.replaceState(window.history.state, '', address),
  });

  function showCover(visible: boolean): void {
    if (!visible) {
      cover?.remove();
      cover = null;
      return;
    }
    if (cover) return;
    const init = el('init-screen');
    if (!init) return;
    cover = init.cloneNode(true) as HTMLElement;
    cover.id = 'portal-sign-in-cover';
    cover.querySelectorAll('[id]').forEach((node) => node.removeAttribute('id'));
    cover.classList.remove('is-leaving', 'is-stopped');
    cover.classList.add('portal-cover');
    cover.hidden = false;
    document.body.appendChild(cover);
    requestAnimationFrame(() => cover?.classList.add('is-visible'));
  }

  function renderBadge(): void {
    const host = el('lpis-connection-badge');
    if (!host) return;
    host.hidden = badge === 'hidden';
    if (badge === 'hidden') return;
    host.textContent = translate(BADGE_TEXT[badge]);
    host.dataset.state = badge;
  }

  function renderBanner(visible: boolean): void {
    const banner = el('session-warning-banner');
    if (banner) banner.hidden = !visible;
  }

  function officialPortal(university: University | null): University | null {
    if (!university || university.supported) return null;
    return /^https:\/\//i.test(university.portalUrl) ? university : null;
  }

  function render(): void {
    const university = selection.getSelectedUniversity();
    const supportedOrNone = !university || university.supported;
    const showOther = otherOpen || !supportedOrNone;
    const locked = selection.getEnrollmentInProgress();
    const signedIn = !!selection.getUniversityUserId();

    const connect = el<HTMLButtonElement>('btn-uni-connect');
    if (connect) {
      connect.hidden = showOther;
      connect.textContent = translate(BUTTON_TEXT[button]);
      connect.setAttribute('aria-busy', String(button !== 'idle'));
    }
    const edit = el('btn-edit-portal');
    if (edit) {
      edit.hidden = showOther;
      edit.setAttribute('aria-expanded', String(showOther));
    }
    const test = el('btn-test-connection');
    if (test) test.hidden = showOther || !university?.supported || !signedIn;
    const other = el('other-university-panel');
    if (other) other.hidden = !showOther;

    const select = el<HTMLSelectElement>('university-select');
    if (select) {
      const list = universityList(frontendProfile());
      const choose = new Option(translate('portal_university_choose'), '');
      choose.disabled = true;
      select.replaceChildren(choose, ...list.map((u) => new Option(u.name, u.id)));
      select.value = university?.id ?? '';
    }
    const portal = officialPortal(university);
    const open = el('btn-open-official-portal');
    if (open) {
      open.hidden = !portal;
      if (portal) open.textContent = translate('portal_open_official', { name: universityDisplayName(portal) });
    }
    for (const id of PLANNER_SECTIONS) el(id)?.classList.toggle('is-university-hidden', showOther);
    for (const id of LOCKED_CONTROLS) {
      const control = el<HTMLButtonElement | HTMLSelectElement>(id);
      if (!control) continue;
      const busy = id === 'btn-uni-connect' && button !== 'idle';
      control.disabled = locked || busy;
    }
    renderBadge();
  }

  function fillBanner(): void {
    const banner = el('session-warning-banner');
    if (!banner || banner.querySelector('#btn-session-warning-login')) return;
    const title = document.createElement('strong');
    title.className = 'session-warning-title';
    title.dataset.i18n = 'portal_banner_title';
    const text = document.createElement('span');
    text.className = 'session-warning-text';
    text.dataset.i18n = 'portal_banner_text';
    const press = document.createElement('button');
    press.type = 'button';
    press.id = 'btn-session-warning-login';
    press.className = 'secondary-button';
    press.dataset.i18n = 'portal_banner_button';
    for (const node of [title, text, press]) node.textContent = translate(node.dataset.i18n!);
    banner.replaceChildren(title, text, press);
  }

  function listen(target: Window | Document, name: string, handler: (e: Event) => void) {
    target.addEventListener(name, handler);
    cleanups.push(() => target.removeEventListener(name, handler));
  }

  function pressSignIn(): void {
    const connect = el<HTMLButtonElement>('btn-uni-connect');
    if (connect && !connect.disabled && !connect.hidden) connect.click();
    else if (!selection.getEnrollmentInProgress()) void session.signIn();
  }

  session.attach({
    badge: (next) => {
      badge = next;
      renderBadge();
    },
    signInButton: (next) => {
      button = next;
      render();
    },
    banner: renderBanner,
    cover: showCover,
  });

  fillBanner();
  const on = (id: string, name: string, handler: (e: Event) => void) => {
    const node = el(id);
    if (!node) return;
    node.addEventListener(name, handler);
    cleanups.push(() => node.removeEventListener(name, handler));
  };
  on('btn-uni-connect', 'click', () => void session.signIn());
  on('btn-test-connection', 'click', () => void session.check({ immediate: true }));
  on('btn-session-warning-login', 'click', pressSignIn);
  on('btn-edit-portal', 'click', () => {
    if (selection.getEnrollmentInProgress()) return;
    otherOpen = true;
    render();
    el('university-select')?.focus();
  });
  on('btn-back-to-wu', 'click', () => {
    if (!selection.setSelectedUniversity('wu').ok) return;
    otherOpen = false;
    render();
    el('btn-uni-connect')?.focus();
  });
  on('university-select', 'change', (event) => {
    const value = (event.target as HTMLSelectElement).value;
    if (value) selection.setSelectedUniversity(value);
    render();
  });
  on('btn-open-official-portal', 'click', () => {
    const portal = officialPortal(selection.getSelectedUniversity());
    if (portal) openExternal(portal.portalUrl);
  });
  on('other-university-panel', 'keydown', (event) => {
    // Escape leaves the panel when a supported (or no) university is selected.
    const university = selection.getSelectedUniversity();
    if ((event as KeyboardEvent).key !== 'Escape' || (university && !university.supported)) return;
    otherOpen = false;
    render();
    el('btn-edit-portal')?.focus();
  });

  cleanups.push(selection.subscribeUniversityChange(() => render()));
  cleanups.push(selection.subscribeEnrollmentInProgress(() => render()));
  cleanups.push(onLanguageChange(render));
  listen(window, PORTAL_SESSION_EVENT, (event) => {
    const detail = (event as CustomEvent<{ authenticated?: unknown }>).detail;
    session.portalSession(detail?.authenticated);
  });
  listen(window, 'focus', () => void session.check());
  listen(window, 'online', () => void session.check());
  listen(document, 'visibilitychange', () => {
    if (document.visibilityState === 'visible') void session.check();
  });
  const timer = setInterval(() => void session.check(), CHECK_INTERVAL_MS);
  cleanups.push(() => clearInterval(timer));

  render();
  void session.check();

  return {
    session,
    render,
    dispose() {
      for (const cleanup of cleanups.splice(0)) cleanup();
      session.dispose();
      showCover(false);
    },
  };
}
