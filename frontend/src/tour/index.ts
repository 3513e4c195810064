// The onboarding tour: a card beside one dashboard element at a time, started after the first
// sign-in on this device and from the settings; finishing or ending it is remembered.
import { storageKey } from '../config';
import { onLanguageChange, translate } from '../i18n';
import { REGISTRATION_TOUR_PREFIX } from '../account/login-actions';

export const TOUR_COMPLETED_KEY = 'tavolenda_tour_completed';
export { REGISTRATION_TOUR_PREFIX };

export interface TourStep {
  target: string;
  key: string;
}

export const TOUR_STEPS: readonly TourStep[] = [
  { target: 'university-access', key: 'university' },
  { target: 'tour-group-coursedata', key: 'course' },
  { target: 'tour-group-timing', key: 'timing' },
  { target: 'log-bento-container', key: 'log' },
  { target: 'btn-settings', key: 'settings' },
];

// The steps whose element is on screen, in order (a hidden or missing element is skipped).
export function availableSteps(isShown: (id: string) => boolean, steps: readonly TourStep[] = TOUR_STEPS): TourStep[] {
  return steps.filter((s) => isShown(s.target));
}

let open = false;
let index = 0;
let steps: TourStep[] = [];
let returnFocus: HTMLElement | null = null;
let wired = false;

function shown(id: string): boolean {
  const el = document.getElementById(id);
  if (!el || el.closest('[hidden]')) return false;
  const style = el.ownerDocument.defaultView?.getComputedStyle(el);
  return !style || style.display !== 'none';
}

function local(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function isTourOpen(): boolean {
  return open;
}

export function tourCompleted(): boolean {
  return local()?.getItem(storageKey(TOUR_COMPLETED_KEY)) === 'true';
}

function card(): HTMLElement {
  let el = document.getElementById('tour-card');
  if (!el) {
    el = document.createElement('div');
    el.id = 'tour-card';
    el.className = 'tour-card';
    el.setAttribute('role', 'dialog');
    el.setAttribute('aria-modal', 'false');
    el.setAttribute('aria-labelledby', 'tour-title');
    el.setAttribute('aria-describedby', 'tour-text');
    el.hidden = true;
    document.body.appendChild(el);
  }
  return el;
}

function clearHighlight(): void {
  document.querySelectorAll('.tour-target').forEach((e) => e.classList.remove('tour-target'));
}

function place(box: HTMLElement, target: HTMLElement): void {
  const r = target.getBoundingClientRect();
  const width = Math.min(340, window.innerWidth - 24);
  const below = r.bottom + 12 + 180 < window.innerHeight;
  const top = below ? r.bottom + 12 : Math.max(12, r.top - 12 - 180);
  const left = Math.min(Math.max(12, r.left), Math.max(12, window.innerWidth - width - 12));
  box.style.top = `${Math.round(top)}px`;
  box.style.left = `${Math.round(left)}px`;
  box.style.width = `${Math.round(width)}px`;
}

function render(): void {
  const box = card();
  const step = steps[index];
  const target = step ? document.getElementById(step.target) : null;
  if (!step || !target) return void finish();
  clearHighlight();
  target.classList.add('tour-target');
  if (typeof target.scrollIntoView === 'function') target.scrollIntoView({ block: 'nearest' });
  const last = index === steps.length - 1;
  box.innerHTML = `<p class="tour-progress">${translate('tour_step_of', { step: index + 1, total: steps.length })}</p>
    <h2 id="tour-title">${translate(`tour_${step.key}_title`)}</h2>
    <p id="tour-text">${translate(`tour_${step.key}_text`)}</p>
    <div class="tour-actions">
      <button type="button" class="text-button" data-tour="skip">${translate('tour_skip')}</button>
      <span class="tour-spacer"></span>
      ${index > 0 ? `<button type="button" class="secondary-button" data-tour="back">${translate('tour_back')}</button>` : ''}
      <button type="button" class="primary-button" data-tour="next">${translate(last ? 'tour_done' : 'tour_next')}</button>
    </div>`;
  box.setAttribute('aria-label', translate('tour_label'));
  box.hidden = false;
  place(box, target);
  box.querySelector<HTMLElement>('[data-tour="next"]')?.focus();
}

function finish(): void {
  if (!open) return;
  open = false;
  clearHighlight();
  const box = card();
  box.hidden = true;
  box.innerHTML = '';
  try {
    local()?.setItem(storageKey(TOUR_COMPLETED_KEY), 'true');
  } catch {
    // not remembered: the tour may start again after the next registration only
  }
  window.dispatchEvent(new CustomEvent('tavolenda:tour-closed'));
  const back = returnFocus;
  returnFocus = null;
  if (back && document.contains(back)) back.focus();
}

function onKey(event: KeyboardEvent): void {
  if (!open) return;
  const box = card();
  if (event.key === 'Escape') {
    event.preventDefault();
    finish();
    return;
  }
  if (event.key !== 'Tab') return;
  const items = [...box.querySelectorAll<HTMLElement>('button')];
  if (!items.length) return;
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

function wire(): void {
  if (wired) return;
  wired = true;
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest<HTMLElement>('#tour-card [data-tour]') : null;
    if (!button || !open) return;
    const action = button.dataset.tour;
    if (action === 'skip') return finish();
    if (action === 'back') index = Math.max(0, index - 1);
    if (action === 'next') {
      if (index === steps.length - 1) return finish();
      index++;
    }
    render();
  });
  window.addEventListener('resize', () => {
    if (!open) return;
    const target = document.getElementById(steps[index]?.target ?? '');
    if (target) place(card(), target);
  });
  onLanguageChange(() => {
    if (open) render();
  });
}

// Opens the tour at `step` (0 = the first shown step). Does nothing without a visible dashboard.
export function startTour(step = 0): boolean {
  wire();
  const dashboard = document.getElementById('dashboard-screen');
  if (!dashboard || dashboard.hidden) return false;
  steps = availableSteps(shown);
  if (!steps.length) return false;
  if (!open) {
    const active = document.activeElement;
    returnFocus = active instanceof HTMLElement ? active : null;
  }
  open = true;
  index = Math.min(Math.max(0, Math.floor(step) || 0), steps.length - 1);
  render();
  return true;
}

export function closeTour(): void {
  finish();
}

// After the first sign-in on this device: the registration flag starts the tour once.
export function startRegistrationTour(accountId: string): boolean {
  const key = storageKey(REGISTRATION_TOUR_PREFIX + accountId);
  const store = local();
  if (!store || store.getItem(key) === null) return false;
  try {
    store.removeItem(key);
  } catch {
    return false;
  }
  return startTour(0);
}
