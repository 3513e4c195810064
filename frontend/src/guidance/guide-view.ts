// The start-on-time guide: a short notice beside the start button around registration openings.
// It can be skipped only after it was visible for 6 seconds; the count pauses while the window is
// hidden or unfocused. Skipping stores the acknowledgement.
import { onLanguageChange, textIn, type Language } from '../i18n';
import { acknowledge, guideDecision, type GuideAcks, type GuideNotice } from './guide';

export const READ_MS = 6_000;
const TICK_MS = 250;
const MAX_DELAY_MS = 2_147_000_000;

export interface GuideViewDeps {
  // Signed in, supported university, dashboard visible, nothing in front, no plan starting or
  // active and no unclear result.
  eligible(): boolean;
  openings(): number[];
  quietTimes(): number[];
  loadAcks(): GuideAcks;
  saveAcks(acks: GuideAcks): void;
  anchor(): HTMLElement | null;
  language(): Language;
  now?: () => number;
}

function windowActive(): boolean {
  return document.visibilityState !== 'hidden' && document.hasFocus();
}

export function initStartGuide(deps: GuideViewDeps): { evaluate: () => void; dispose: () => void } {
  const now = deps.now ?? Date.now;
  let notice: GuideNotice | null = null;
  let element: HTMLElement | null = null;
  let visibleMs = 0;
  let ticker: ReturnType<typeof setInterval> | null = null;
  let lookTimer: ReturnType<typeof setTimeout> | null = null;

  const t = (key: string) => textIn(deps.language(), key) ?? key;

  const close = () => {
    if (ticker) clearInterval(ticker);
    ticker = null;
    deps.anchor()?.classList.remove('guide-spotlight');
    element?.remove();
    element = null;
    notice = null;
  };

  const fill = () => {
    if (!element) return;
    const ready = visibleMs >= READ_MS;
    element.querySelector('.start-guide-title')!.textContent = t('guide_title');
    const steps = element.querySelectorAll('.start-guide-steps li');
    steps[0].textContent = t('guide_step_1');
    steps[1].textContent = t('guide_step_2');
    const skip = element.querySelector<HTMLButtonElement>('.start-guide-skip')!;
    skip.textContent = ready ? t('guide_skip') : t('guide_wait');
    skip.disabled = !ready;
    element.querySelector('.start-guide-status')!.textContent = ready ? t('guide_skip_ready') : '';
  };

  const open = (next: GuideNotice) => {
    notice = next;
    if (element) {
      element.dataset.kind = next.kind;
      return;
    }
    visibleMs = 0;
    const box = document.createElement('div');
    box.id = 'start-guide';
    box.className = 'start-guide';
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-labelledby', 'start-guide-title');
    box.dataset.kind = next.kind;
    box.innerHTML =
      '<h3 id="start-guide-title" class="start-guide-title"></h3><ol class="start-guide-steps"><li></li><li></li></ol>' +
      '<button type="button" class="secondary-button start-guide-skip" disabled></button><p class="start-guide-status" role="status" aria-live="polite"></p>';
    const anchor = deps.anchor();
    anchor?.classList.add('guide-spotlight');
    (anchor?.parentElement ?? document.body).append(box);
    element = box;
    box.querySelector('.start-guide-skip')!.addEventListener('click', () => {
      if (!notice || visibleMs < READ_MS) return;
      deps.saveAcks(acknowledge(deps.loadAcks(), notice));
      close();
      evaluate();
    });
    fill();
    ticker = setInterval(() => {
      if (!windowActive() || visibleMs >= READ_MS) return;
      visibleMs += TICK_MS;
      if (visibleMs >= READ_MS) fill();
    }, TICK_MS);
  };

  const evaluate = () => {
    if (lookTimer) clearTimeout(lookTimer);
    lookTimer = null;
    if (!deps.eligible()) {
      close();
      return;
    }
    const at = now();
    const decision = guideDecision(at, deps.openings(), deps.quietTimes(), deps.loadAcks());
    if (decision.notice) open(decision.notice);
    else close();
    if (decision.nextLook !== null) {
      lookTimer = setTimeout(evaluate, Math.min(MAX_DELAY_MS, Math.max(0, decision.nextLook - at)));
    }
  };

  const offLang = onLanguageChange(fill);
  evaluate();
  return {
    evaluate,
    dispose: () => {
      if (lookTimer) clearTimeout(lookTimer);
      offLang();
      close();
    },
  };
}
