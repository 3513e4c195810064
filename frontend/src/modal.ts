// The one shared dialog (modal-overlay / modal-box): focus stays inside while it is open; Escape,
// the close button and the backdrop close it only when it is dismissable.

export interface ModalOptions {
  variant?: string;
  dismissable?: boolean;
  returnFocus?: HTMLElement | null;
  skipAnimation?: boolean;
}

export const MODAL_FADE_MS = 150;

const FOCUSABLE =
  'a[href], area[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), iframe, [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

interface ModalState {
  open: boolean;
  dismissable: boolean;
  returnFocus: HTMLElement | null;
  hideTimer: ReturnType<typeof setTimeout> | null;
}

const state: ModalState = { open: false, dismissable: true, returnFocus: null, hideTimer: null };
const closeHandlers = new Set<() => void>();
let wired = false;

function el(id: string): HTMLElement {
  const found = document.getElementById(id);
  if (!found) throw new Error(`missing element #${id}`);
  return found;
}

function focusables(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (e) => !e.hasAttribute('hidden') && !e.closest('[hidden]'),
  );
}

function onKeydown(event: KeyboardEvent): void {
  if (!state.open) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    if (state.dismissable) closeModal();
    return;
  }
  if (event.key !== 'Tab') return;
  const items = focusables(el('modal-box'));
  if (items.length === 0) {
    event.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement as HTMLElement | null;
  const inside = !!active && el('modal-box').contains(active);
  if (event.shiftKey && (active === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}

// Wires the dialog's keys, close button and backdrop once (delegated from the document).
export function initModal(): void {
  if (wired) return;
  wired = true;
  document.addEventListener('keydown', onKeydown, true);
  document.addEventListener('click', (event) => {
    if (!state.open || !state.dismissable || !(event.target instanceof Element)) return;
    // The close button, or the backdrop itself (not a click inside the box).
    if (event.target.closest('#modal-close') || event.target.id === 'modal-overlay') closeModal();
  });
}

export function isModalOpen(): boolean {
  return state.open;
}

export function openModal(title: string, html: string, options: ModalOptions = {}): void {
  initModal();
  const overlay = el('modal-overlay');
  const box = el('modal-box');
  if (state.hideTimer !== null) {
    clearTimeout(state.hideTimer); // a new dialog wins over the pending hide
    state.hideTimer = null;
  }
  if (!state.open) {
    const active = document.activeElement;
    state.returnFocus = options.returnFocus ?? (active instanceof HTMLElement ? active : null);
  } else if (options.returnFocus) {
    state.returnFocus = options.returnFocus;
  }
  state.open = true;
  state.dismissable = options.dismissable ?? true;
  el('modal-title').textContent = title;
  el('modal-content').innerHTML = html;
  box.dataset.variant = options.variant ?? 'default';
  const close = el('modal-close');
  close.hidden = !state.dismissable;
  overlay.classList.remove('is-closing');
  overlay.classList.toggle('no-animation', !!options.skipAnimation);
  overlay.hidden = false;
  overlay.setAttribute('aria-hidden', 'false');
  if (state.dismissable) {
    close.focus();
  } else {
    (focusables(box)[0] ?? box).focus();
  }
}

// Registers a handler run whenever the dialog closes; returns its unregister function.
export function onModalClose(handler: () => void): () => void {
  closeHandlers.add(handler);
  return () => closeHandlers.delete(handler);
}

export function closeModal(options: { force?: boolean } = {}): void {
  if (!state.open && !options.force) return;
  state.open = false;
  for (const handler of Array.from(closeHandlers)) {
    try {
      handler();
    } catch (err) {
      console.error('modal close handler failed', err);
    }
  }
  const overlay = el('modal-overlay');
  overlay.classList.add('is-closing');
  const returnFocus = state.returnFocus;
  state.returnFocus = null;
  if (state.hideTimer !== null) clearTimeout(state.hideTimer);
  state.hideTimer = setTimeout(() => {
    state.hideTimer = null;
    overlay.hidden = true;
    overlay.setAttribute('aria-hidden', 'true');
    overlay.classList.remove('is-closing');
    window.dispatchEvent(new CustomEvent('tavolenda:modal-closed'));
    if (returnFocus && document.contains(returnFocus)) returnFocus.focus();
  }, MODAL_FADE_MS);
}
