// The top-level screens; exactly one of them is visible at a time.

export const SCREENS = [
  'init-screen',
  'login-screen',
  'legal-consent-screen',
  'dashboard-screen',
  'update-required-screen',
] as const;
export type ScreenId = (typeof SCREENS)[number];

export const INIT_LEAVE_MS = 260;
export const INIT_LEAVE_REDUCED_MS = 80;

function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function isScreenVisible(id: ScreenId): boolean {
  const el = document.getElementById(id);
  return !!el && !el.hidden;
}

let initLeaving: ReturnType<typeof setTimeout> | null = null;

// Fades the init screen out and hides it 260 ms later (80 ms with reduced motion).
export function hideInitScreen(): Promise<void> {
  const init = document.getElementById('init-screen');
  if (!init || init.hidden) return Promise.resolve();
  init.classList.add('is-leaving');
  if (initLeaving !== null) clearTimeout(initLeaving);
  return new Promise((resolve) => {
    initLeaving = setTimeout(
      () => {
        initLeaving = null;
        init.hidden = true;
        // Start-up timing for diagnosis: when the first screen was ready, and whether the window
        // was already showing then (the shell keeps it hidden behind the splash until now).
        performance.mark('tavolenda:init-screen-left', { detail: { visibility: document.visibilityState } });
        init.classList.remove('is-leaving');
        resolve();
      },
      prefersReducedMotion() ? INIT_LEAVE_REDUCED_MS : INIT_LEAVE_MS,
    );
  });
}

// Shows one screen and hides the others (the init screen fades out).
// The update-required screen stays until the update is installed: no other screen replaces it.
export function showScreen(id: ScreenId): Promise<void> {
  if (id !== 'update-required-screen' && isScreenVisible('update-required-screen')) return Promise.resolve();
  let leaving: Promise<void> = Promise.resolve();
  for (const other of SCREENS) {
    const el = document.getElementById(other);
    if (!el) continue;
    if (other === id) {
      el.hidden = false;
      if (other === 'init-screen') el.classList.remove('is-leaving');
    } else if (other === 'init-screen') {
      leaving = hideInitScreen();
    } else {
      el.hidden = true;
    }
  }
  return leaving;
}

// Replaces the init screen's message (fatal start-up texts) and stops its spinner.
export function showInitMessage(text: string): void {
  const message = document.getElementById('init-message');
  if (message) {
    message.removeAttribute('data-i18n');
    message.textContent = text;
  }
  document.getElementById('init-screen')?.classList.add('is-stopped');
}
