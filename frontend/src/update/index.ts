// The update presentations: the blocking update screen and the recommendation over the dashboard,
// both driven by the native minimum-version answer and the updater's status words.
import { callNativeIfAvailable, onNativeEvent } from '../bridge';
import { storageKey } from '../config';
import { currentLanguage, onLanguageChange, translate } from '../i18n';
import { isModalOpen } from '../modal';
import { isScreenVisible, showScreen } from '../screens';
import { isTourOpen } from '../tour';
import {
  DISMISSED_PREFIX,
  mayShowRecommendation,
  notesFor,
  readUpdateStatus,
  recommendationView,
  recommendsUpdate,
  requiredScreenView,
  type UpdateStatus,
} from './status';

export const RECOMMENDATION_INTERVAL_MS = 30_000;
export const GATE_REFRESH_MS = 60 * 60 * 1000;
export const FAILING_OPEN_LOG = 'Kill switch check failed (failing open)';

interface State {
  // Bumped on every account change: answers for an earlier account are dropped.
  generation: number;
  accountId: string | null;
  last: UpdateStatus | null;
  lastGateAt: number;
  timer: ReturnType<typeof setInterval> | null;
  required: UpdateStatus | null;
  requiredWord: string | null;
  recommendationOpen: boolean;
  recommendationWord: string | null;
  returnFocus: HTMLElement | null;
  now: () => number;
}

const state: State = {
  generation: 0,
  accountId: null,
  last: null,
  lastGateAt: 0,
  timer: null,
  required: null,
  requiredWord: null,
  recommendationOpen: false,
  recommendationWord: null,
  returnFocus: null,
  now: () => Date.now(),
};

const esc = (s: string) =>
  s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);

function local(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function dismissedKey(version: string): string {
  return storageKey(DISMISSED_PREFIX + version);
}

export function isVersionDismissed(version: string): boolean {
  try {
    return local()?.getItem(dismissedKey(version)) === '1';
  } catch {
    return false;
  }
}

function rememberDismissed(version: string): void {
  try {
    local()?.setItem(dismissedKey(version), '1');
  } catch {
    // storage unavailable: dismissed for this page life only (the dialog is closed anyway)
  }
}

// ---- update-required screen ----

function requiredEl(): HTMLElement | null {
  return document.getElementById('update-required-screen');
}

function renderRequired(): void {
  const screen = requiredEl();
  const status = state.required;
  if (!screen || !status) return;
  const view = state.requiredWord === null ? null : requiredScreenView(state.requiredWord);
  const title = translate(view?.titleKey ?? 'update_required_title');
  const subtitle = translate(view?.subtitleKey ?? 'update_required_subtitle');
  const latest = /^\d+\.\d+\.\d+$/.test(status.latestVersion) ? status.latestVersion : '';
  const hintKey = screen.dataset.hint ?? '';
  screen.innerHTML = `<div class="update-card" role="alertdialog" aria-modal="true" aria-labelledby="update-required-title" aria-describedby="update-required-subtitle">
      <span class="update-eyebrow">${esc(translate('update_required_eyebrow'))}</span>
      <h1 id="update-required-title">${esc(title)}</h1>
      <p id="update-required-subtitle" class="update-subtitle">${esc(subtitle)}</p>
      ${status.reason ? `<p class="update-reason">${esc(status.reason)}</p>` : ''}
      ${latest ? `<p class="update-latest">${esc(translate('update_required_latest', { version: latest }))}</p>` : ''}
      <button id="btn-update-download" type="button" class="primary-button" aria-busy="${view?.busy ? 'true' : 'false'}" ${view?.busy ? 'disabled' : ''}>${esc(view?.labelKey ? translate(view.labelKey) : translate('update_required_download'))}</button>
      <p id="update-required-progress" class="update-progress" role="status" aria-live="polite">${view?.busy ? esc(translate('update_required_progress_hint')) : ''}</p>
      <p id="update-required-hint" class="update-hint" ${hintKey ? '' : 'hidden'}>${hintKey ? esc(translate(hintKey)) : ''}
        <button id="btn-update-manual" type="button" class="text-button">${esc(translate('update_required_manual'))}</button></p>
    </div>`;
  screen.querySelector('#btn-update-download')?.addEventListener('click', () => void startRequiredUpdate());
  screen.querySelector('#btn-update-manual')?.addEventListener('click', () => void startRequiredUpdate());
}

function setRequiredHint(key: string): void {
  const screen = requiredEl();
  if (!screen) return;
  screen.dataset.hint = key;
  renderRequired();
}

// The download button: the updater when this build has one, else the restart hint.
async function startRequiredUpdate(): Promise<void> {
  let available = false;
  try {
    const answer = await callNativeIfAvailable<unknown>('AppUpdaterAvailable');
    available = answer.available && answer.value === true;
  } catch {
    available = false;
  }
  if (!available) {
    setRequiredHint('update_required_restart_hint');
    return;
  }
  setRequiredHint('update_required_checking_hint');
  try {
    await callNativeIfAvailable('CheckForAppUpdates');
  } catch (err) {
    console.warn('starting the update check failed', err);
    setRequiredHint('update_required_retry_hint');
  }
}

// Opens the blocking update screen (from the gate answer or the native "update_required" event).
export function showUpdateRequired(status: UpdateStatus): void {
  closeRecommendation(false);
  state.required = status;
  const screen = requiredEl();
  if (!screen) return;
  if (!isScreenVisible('update-required-screen')) {
    state.requiredWord = null;
    delete screen.dataset.hint;
  }
  renderRequired();
  void showScreen('update-required-screen');
  window.dispatchEvent(new CustomEvent('tavolenda:update-required'));
  screen.querySelector<HTMLElement>('#btn-update-download')?.focus();
}

// ---- recommendation dialog ----

function recommendationEl(): HTMLElement | null {
  return document.getElementById('update-recommendation');
}

function typingInField(): boolean {
  const el = document.activeElement as HTMLElement | null;
  if (!el || el.closest('#update-recommendation')) return false;
  if (el.isContentEditable) return true;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  return el instanceof HTMLInputElement && !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file'].includes(el.type);
}

async function nativeTrue(method: string): Promise<boolean> {
  try {
    const answer = await callNativeIfAvailable<unknown>(method);
    return answer.available && answer.value === true;
  } catch {
    return false;
  }
}

async function conditionsHold(status: UpdateStatus): Promise<boolean> {
  const promptAllowed = await nativeTrue('AppUpdatePromptAllowed');
  const updaterAvailable = promptAllowed && (await nativeTrue('AppUpdaterAvailable'));
  return mayShowRecommendation({
    promptAllowed,
    updaterAvailable,
    pageVisible: document.visibilityState !== 'hidden',
    dashboardShown: isScreenVisible('dashboard-screen'),
    requiredScreenShown: isScreenVisible('update-required-screen'),
    dialogOpen: isModalOpen(),
    tourOpen: isTourOpen(),
    consentShown: isScreenVisible('legal-consent-screen'),
    typing: typingInField(),
    dismissed: isVersionDismissed(status.latestVersion),
  });
}

const ICON_PATHS: Record<string, string> = {
  waitlist: '<path d="M5 6h14M5 12h14M5 18h9" />',
  link: '<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1" />',
  calendar: '<rect x="3" y="5" width="18" height="16" rx="3" /><path d="M3 10h18M8 3v4M16 3v4" />',
  check: '<path d="M5 12l5 5 9-10" />',
};

function renderRecommendation(): void {
  const box = recommendationEl();
  const status = state.last;
  if (!box || !status) return;
  const notes = notesFor(status, currentLanguage());
  const view = state.recommendationWord === null ? null : recommendationView(state.recommendationWord);
  box.setAttribute('aria-labelledby', 'update-recommendation-title');
  box.innerHTML = `<div class="update-recommendation-box">
      <header class="update-recommendation-head">
        <span class="update-eyebrow">${esc(translate('update_recommended'))}</span>
        <button id="btn-update-close" type="button" class="icon-button" aria-label="${esc(translate('close'))}" title="${esc(translate('close'))}"><svg viewBox="0 0 24 24"><path d="M6 6l12 12M18 6L6 18" /></svg></button>
      </header>
      <p class="update-version">TAVOLENDA ${esc(status.latestVersion)}</p>
      <h2 id="update-recommendation-title">${esc(notes.title || translate('update_notes_fallback'))}</h2>
      ${notes.items.length ? `<ul class="update-notes">${notes.items
        .map(
          (item) =>
            `<li><span class="update-note-icon" data-icon="${item.icon}" aria-hidden="true"><svg viewBox="0 0 24 24">${ICON_PATHS[item.icon]}</svg></span><div><strong>${esc(item.title)}</strong>${item.description ? `<p>${esc(item.description)}</p>` : ''}</div></li>`,
        )
        .join('')}</ul>` : ''}
      <p id="update-recommendation-status" class="update-progress" role="status" aria-live="polite">${view?.lineKey ? esc(translate(view.lineKey)) : ''}</p>
      <div class="update-actions">
        <button id="btn-update-later" type="button" class="secondary-button" ${view?.busy ? 'disabled' : ''}>${esc(translate('update_later'))}</button>
        <button id="btn-update-now" type="button" class="primary-button" aria-busy="${view?.busy ? 'true' : 'false'}" ${view?.busy ? 'disabled' : ''}>${esc(view?.labelKey ? translate(view.labelKey) : translate('update_now'))}</button>
      </div>
    </div>`;
  box.querySelector('#btn-update-close')?.addEventListener('click', () => dismissRecommendation());
  box.querySelector('#btn-update-later')?.addEventListener('click', () => dismissRecommendation());
  box.querySelector('#btn-update-now')?.addEventListener('click', () => void acceptRecommendation());
}

function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>('button:not([disabled])')];
}

function onRecommendationKey(event: KeyboardEvent): void {
  const box = recommendationEl();
  if (!state.recommendationOpen || !box) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    // Escape dismisses like "Später", except while an accepted update is running.
    if (!recommendationView(state.recommendationWord).busy) dismissRecommendation();
    return;
  }
  if (event.key !== 'Tab') return;
  const items = focusables(box);
  if (!items.length) return event.preventDefault();
  const active = document.activeElement as HTMLElement | null;
  const inside = !!active && box.contains(active);
  if (event.shiftKey && (active === items[0] || !inside)) {
    event.preventDefault();
    items[items.length - 1].focus();
  } else if (!event.shiftKey && (active === items[items.length - 1] || !inside)) {
    event.preventDefault();
    items[0].focus();
  }
}

function openRecommendation(): void {
  const box = recommendationEl();
  if (!box || state.recommendationOpen) return;
  state.recommendationOpen = true;
  state.recommendationWord = null;
  const active = document.activeElement;
  state.returnFocus = active instanceof HTMLElement ? active : null;
  renderRecommendation();
  box.hidden = false;
  box.querySelector<HTMLElement>('#btn-update-now')?.focus();
}

// Closes the dialog; `dismissed` remembers the version so it is not offered again.
function closeRecommendation(dismissed: boolean): void {
  const box = recommendationEl();
  if (!state.recommendationOpen || !box) return;
  state.recommendationOpen = false;
  state.recommendationWord = null;
  if (dismissed && state.last) rememberDismissed(state.last.latestVersion);
  box.hidden = true;
  box.innerHTML = '';
  const back = state.returnFocus;
  state.returnFocus = null;
  if (back && document.contains(back)) back.focus();
}

function dismissRecommendation(): void {
  closeRecommendation(true);
}

async function acceptRecommendation(): Promise<void> {
  const status = state.last;
  if (!status || !state.recommendationOpen) return;
  state.recommendationWord = 'checking';
  renderRecommendation();
  try {
    const answer = await callNativeIfAvailable('AcceptRecommendedUpdate', status.latestVersion);
    if (!answer.available) throw new Error('AcceptRecommendedUpdate is not available');
  } catch (err) {
    console.warn('accepting the update failed', err);
    if (!state.recommendationOpen) return;
    state.recommendationWord = 'install-error';
    renderRecommendation();
    recommendationEl()?.querySelector<HTMLElement>('#btn-update-now')?.focus();
  }
}

// ---- the gate answer and the periodic check ----

function stopTimer(): void {
  if (state.timer !== null) clearInterval(state.timer);
  state.timer = null;
}

function dashboardFor(generation: number): boolean {
  return generation === state.generation && isScreenVisible('dashboard-screen');
}

// Asks the native gate once and acts on its answer.
async function runGate(generation: number): Promise<void> {
  let answer;
  try {
    answer = await callNativeIfAvailable<unknown>('CheckForRequiredUpdate');
  } catch (err) {
    console.warn(FAILING_OPEN_LOG, err);
    return;
  }
  if (!answer.available || !dashboardFor(generation)) return;
  const status = readUpdateStatus(answer.value);
  if (!status) {
    console.warn(FAILING_OPEN_LOG, 'malformed answer');
    return;
  }
  state.lastGateAt = state.now();
  if (status.blocked) {
    let allowed: unknown = true;
    try {
      const a = await callNativeIfAvailable<unknown>('AppUpdatePromptAllowed');
      if (a.available) allowed = a.value;
    } catch {
      allowed = true;
    }
    if (!dashboardFor(generation)) return;
    if (allowed !== false) {
      stopTimer();
      showUpdateRequired(status);
      return;
    }
  }
  state.last = status;
  if (recommendsUpdate(status)) {
    if (state.timer === null) state.timer = setInterval(() => void tick(generation), RECOMMENDATION_INTERVAL_MS);
  } else {
    stopTimer();
    closeRecommendation(false);
  }
}

async function tick(generation: number): Promise<void> {
  if (generation !== state.generation) return;
  if (state.now() - state.lastGateAt >= GATE_REFRESH_MS) {
    await runGate(generation);
    return;
  }
  const status = state.last;
  if (!status || !recommendsUpdate(status)) return;
  if (state.recommendationOpen) {
    // The dialog itself is not "another dialog"; everything else must still hold.
    if (!(await stillShowable(status))) closeRecommendation(false);
    return;
  }
  if (await conditionsHold(status)) {
    if (generation === state.generation && state.last === status) openRecommendation();
  }
}

async function stillShowable(status: UpdateStatus): Promise<boolean> {
  // An accepted update that is running keeps its dialog.
  if (recommendationView(state.recommendationWord).busy) return true;
  return conditionsHold(status);
}

// Called once the dashboard is shown for `accountId` (after StartAppUpdater was asked).
export function checkRequiredUpdate(accountId: string): Promise<void> {
  if (state.accountId !== accountId) {
    state.accountId = accountId;
    state.generation++;
    stopTimer();
    state.last = null;
  }
  return runGate(state.generation);
}

let wired = false;

// Subscribes to the native update events and the page events once (start-up).
export function initUpdates(): void {
  if (wired) return;
  wired = true;
  onNativeEvent('update_required', (payload) => {
    const status = readUpdateStatus(payload);
    if (!status || !status.blocked) {
      console.warn('update_required event without a blocking status ignored');
      return;
    }
    showUpdateRequired(status);
  });
  onNativeEvent('app:update-status', (word) => {
    if (isScreenVisible('update-required-screen') && state.required) {
      state.requiredWord = typeof word === 'string' ? word : '';
      const view = requiredScreenView(word);
      const screen = requiredEl();
      if (screen) {
        if (view.hintKey) screen.dataset.hint = view.hintKey;
        else delete screen.dataset.hint;
      }
      renderRequired();
    }
    if (state.recommendationOpen && state.recommendationWord !== null) {
      state.recommendationWord = typeof word === 'string' ? word : '';
      renderRecommendation();
      if (!recommendationView(word).busy) recommendationEl()?.querySelector<HTMLElement>('#btn-update-now')?.focus();
    }
  });
  window.addEventListener('tavolenda:auth', (event) => {
    const id = (event as CustomEvent<{ accountId?: string | null }>).detail?.accountId ?? null;
    if (id === state.accountId) return;
    state.accountId = id;
    state.generation++;
    stopTimer();
    state.last = null;
    closeRecommendation(false);
  });
  document.addEventListener('keydown', onRecommendationKey, true);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden' && state.recommendationOpen && !recommendationView(state.recommendationWord).busy) {
      closeRecommendation(false);
    }
  });
  onLanguageChange(() => {
    renderRequired();
    if (state.recommendationOpen) renderRecommendation();
  });
}

// Test hooks: the clock and a fresh state.
export function resetUpdatesForTest(now: () => number = () => Date.now()): void {
  stopTimer();
  Object.assign(state, {
    generation: 0,
    accountId: null,
    last: null,
    lastGateAt: 0,
    required: null,
    requiredWord: null,
    recommendationOpen: false,
    recommendationWord: null,
    returnFocus: null,
    now,
  });
}
