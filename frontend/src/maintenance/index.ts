// The maintenance client on the page: reads the status service, and shows a banner (scheduled or
// unknown state) or a cover over the whole page (active maintenance).
import { onNativeEvent } from '../bridge';
import { frontendProfile, storageKey } from '../config';
import { currentLanguage, onLanguageChange, translate } from '../i18n';
import { isScreenVisible } from '../screens';
import { createMaintenanceClient, type MaintenanceClient, type SocketLike } from './client';
import { maintenanceView, type MaintenanceView } from './state';

export const DISMISSED_KEY = 'tavolenda:maintenance-dismissed';
export const CHANGE_EVENT = 'tavolenda:maintenance-change';

let client: MaintenanceClient | null = null;
let view: MaintenanceView | null = null;
let retimer: ReturnType<typeof setTimeout> | null = null;
let madeInert: HTMLElement[] = [];

const esc = (s: string) =>
  s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);

// The maintenance state as last derived (before the first read: unknown).
export function maintenanceState(): Pick<MaintenanceView, 'mode' | 'stale' | 'presentation'> {
  return view ? { mode: view.mode, stale: view.stale, presentation: view.presentation } : { mode: 'unknown', stale: true, presentation: 'none' };
}

function dismissed(): string | null {
  try {
    return window.localStorage.getItem(storageKey(DISMISSED_KEY));
  } catch {
    return null;
  }
}

function formatTime(iso: string): string {
  const ms = Date.parse(iso);
  if (Number.isNaN(ms)) return iso;
  try {
    return new Intl.DateTimeFormat(currentLanguage() === 'de' ? 'de-AT' : 'en-GB', {
      dateStyle: 'medium',
      timeStyle: 'short',
      timeZone: 'Europe/Vienna',
    }).format(ms);
  } catch {
    return new Date(ms).toLocaleString();
  }
}

function host(): HTMLElement {
  let el = document.getElementById('maintenance-host');
  if (!el) {
    el = document.createElement('div');
    el.id = 'maintenance-host';
    el.className = 'maintenance-host';
    el.hidden = true;
    document.body.prepend(el);
  }
  return el;
}

function setInert(on: boolean): void {
  for (const el of madeInert) el.removeAttribute('inert');
  madeInert = [];
  if (!on) return;
  for (const el of Array.from(document.body.children)) {
    if (!(el instanceof HTMLElement) || el.id === 'maintenance-host' || el.id === 'update-required-screen' || el.hasAttribute('inert')) continue;
    if (el.tagName === 'SCRIPT') continue;
    el.setAttribute('inert', '');
    madeInert.push(el);
  }
}

function publishHeight(el: HTMLElement): void {
  const height = el.dataset.presentation === 'banner' && !el.hidden ? el.getBoundingClientRect().height : 0;
  document.documentElement.style.setProperty('--maintenance-banner-height', `${Math.round(height)}px`);
}

function render(): void {
  const el = host();
  const v = view;
  const was = el.dataset.presentation ?? 'none';
  if (!v || v.presentation === 'none') {
    el.hidden = true;
    el.dataset.presentation = 'none';
    el.innerHTML = '';
    setInert(false);
    publishHeight(el);
    return;
  }
  const message = currentLanguage() === 'de' ? v.messageDe : v.messageEn;
  el.dataset.presentation = v.presentation;
  el.dataset.mode = v.mode;
  if (v.presentation === 'screen') {
    el.setAttribute('role', 'alertdialog');
    el.setAttribute('aria-modal', 'true');
    el.setAttribute('aria-labelledby', 'maintenance-title');
    el.innerHTML = `<div class="maintenance-card">
        <h1 id="maintenance-title" tabindex="-1">${esc(translate('maintenance_active_title'))}</h1>
        <p>${esc(message || translate('maintenance_active_text'))}</p>
        ${v.estimatedEndAt ? `<p class="maintenance-until">${esc(translate('maintenance_until', { time: formatTime(v.estimatedEndAt) }))}</p>` : ''}
      </div>`;
  } else {
    el.setAttribute('role', 'status');
    el.removeAttribute('aria-modal');
    el.removeAttribute('aria-labelledby');
    const scheduled = v.mode === 'scheduled';
    el.innerHTML = `<div class="maintenance-banner">
        <strong>${esc(translate(scheduled ? 'maintenance_scheduled_title' : 'maintenance_unknown_title'))}</strong>
        <span class="maintenance-banner-text">${esc(scheduled ? message : translate('maintenance_unknown_text'))}${
          scheduled && v.startsAt ? ` ${esc(translate('maintenance_scheduled_at', { time: formatTime(v.startsAt) }))}` : ''
        }</span>
        ${v.dismissible ? `<button id="btn-maintenance-dismiss" type="button" class="text-button">${esc(translate('maintenance_dismiss'))}</button>` : ''}
      </div>`;
    el.querySelector('#btn-maintenance-dismiss')?.addEventListener('click', () => {
      if (!view?.startsAt) return;
      try {
        window.localStorage.setItem(storageKey(DISMISSED_KEY), view.startsAt);
      } catch {
        // not remembered beyond this page
      }
      update();
    });
  }
  el.hidden = false;
  setInert(v.presentation === 'screen');
  publishHeight(el);
  if (v.presentation === 'screen' && was !== 'screen') el.querySelector<HTMLElement>('#maintenance-title')?.focus();
}

// Derives the view again, shows it and tells other modules about a mode change.
function update(): void {
  if (!client) return;
  const before = view?.mode ?? null;
  view = maintenanceView({
    held: client.held(),
    lastReadFailed: client.lastReadFailed(),
    now: performance.now(),
    dismissedStartsAt: dismissed(),
    updateRequiredShown: isScreenVisible('update-required-screen'),
  });
  render();
  if (retimer !== null) clearTimeout(retimer);
  retimer = view.changesInMs !== null ? setTimeout(update, view.changesInMs) : null;
  if (before !== view.mode) window.dispatchEvent(new CustomEvent(CHANGE_EVENT, { detail: { mode: view.mode } }));
}

export interface MaintenanceOptions {
  fetch?: ClientFetch;
  openSocket?: ((url: string) => SocketLike) | null;
}
type ClientFetch = (url: string, init: RequestInit) => Promise<Response>;

// Starts the maintenance client once (page start-up).
export function initMaintenance(options: MaintenanceOptions = {}): void {
  if (client) return;
  const profile = frontendProfile();
  host();
  client = createMaintenanceClient({
    baseUrl: profile.maintenanceUrl,
    profileName: profile.name,
    fetch: options.fetch ?? ((url, init) => window.fetch(url, init)),
    now: () => performance.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    openSocket:
      options.openSocket !== undefined
        ? options.openSocket
        : typeof WebSocket === 'function'
          ? (url) => new WebSocket(url) as unknown as SocketLike
          : null,
    onUpdate: update,
  });
  const wake = () => void client?.refresh(false);
  window.addEventListener('focus', wake);
  window.addEventListener('pageshow', wake);
  window.addEventListener('online', wake);
  window.addEventListener('tavolenda:wake', wake);
  window.addEventListener('tavolenda:auth', wake);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') wake();
  });
  window.addEventListener('tavolenda:update-required', () => update());
  window.addEventListener('resize', () => publishHeight(host()));
  onLanguageChange(render);
  onNativeEvent('start_rejected', (payload) => {
    const code = payload && typeof payload === 'object' ? (payload as { code?: unknown }).code : undefined;
    if (code === 'maintenance' || code === 'status_unavailable') void client?.refresh(true);
  });
  client.start();
}

// Stops the client (tests).
export function stopMaintenanceForTest(): void {
  client?.stop();
  client = null;
  view = null;
  if (retimer !== null) clearTimeout(retimer);
  retimer = null;
  setInert(false);
}
