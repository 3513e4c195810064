// The next-step card at the top of the planner: one suggested step with its button and the
// progress line, re-evaluated on every change the page reports and every 15 seconds.
import { onLanguageChange, textIn, type Language } from '../i18n';
import { nextStep, stepProgress, type NextStep, type NextStepId, type NextStepInput, type TextRef } from './next-step';

export const CARD_INTERVAL_MS = 15_000;
export const HIGHLIGHT_MS = 1_000;

export interface NextStepCardDeps {
  // The planner's current inputs (from the plan form, history, session and maintenance state).
  inputs(): NextStepInput;
  // What each step's button does; a step without an action shows no button.
  actions: Partial<Record<NextStepId, (step: NextStep) => void>>;
  language(): Language;
}

function text(lang: Language, ref: TextRef): string {
  const raw = textIn(lang, ref.key) ?? ref.key;
  const params = ref.params ?? {};
  return raw.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => params[name] ?? whole);
}

// "Mo., 03.02., 08:00" in Vienna time.
export function openingTimeText(ms: number, lang: Language): string {
  return new Intl.DateTimeFormat(lang === 'de' ? 'de-AT' : 'en-GB', {
    timeZone: 'Europe/Vienna',
    weekday: 'short',
    day: '2-digit',
    month: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  }).format(new Date(ms));
}

// Briefly highlights the element a step's button leads to.
export function highlightTarget(el: HTMLElement | null): void {
  if (!el) return;
  el.classList.add('next-action-target');
  setTimeout(() => el.classList.remove('next-action-target'), HIGHLIGHT_MS);
}

export function initNextStepCard(container: HTMLElement, deps: NextStepCardDeps): { refresh: () => void; current: () => NextStep | null; dispose: () => void } {
  let card = document.getElementById('next-action');
  if (!card) {
    card = document.createElement('section');
    card.id = 'next-action';
    card.className = 'next-action';
    card.setAttribute('aria-live', 'polite');
    container.prepend(card);
  }
  const el = card;
  let shown: NextStep | null = null;

  const refresh = () => {
    const lang = deps.language();
    const input = deps.inputs();
    shown = nextStep(input, (ms) => openingTimeText(ms, lang));
    if (!shown) {
      el.hidden = true;
      el.replaceChildren();
      delete el.dataset.step;
      return;
    }
    const step = shown;
    el.hidden = false;
    el.dataset.step = step.id;
    const title = document.createElement('h3');
    title.className = 'next-action-title';
    title.textContent = text(lang, step.title);
    const detail = document.createElement('p');
    detail.className = 'next-action-detail';
    detail.textContent = (step.detail.lead ? `${step.detail.lead} · ` : '') + text(lang, step.detail);
    const parts: HTMLElement[] = [title, detail];
    const action = deps.actions[step.id];
    if (action) {
      const button = document.createElement('button');
      button.type = 'button';
      button.id = 'next-action-button';
      button.className = 'primary-button next-action-button';
      button.textContent = text(lang, step.button);
      button.addEventListener('click', () => action(step));
      parts.push(button);
    }
    const progress = document.createElement('ol');
    progress.className = 'next-action-progress';
    const marks = stepProgress(input);
    (['next_progress_course', 'next_progress_time', 'next_progress_start'] as const).forEach((key, i) => {
      const item = document.createElement('li');
      item.dataset.mark = marks[i];
      item.textContent = `${textIn(lang, key)} · ${textIn(lang, `next_progress_${marks[i]}`)}`;
      if (marks[i] === 'current') item.setAttribute('aria-current', 'step');
      progress.append(item);
    });
    parts.push(progress);
    const focused = document.activeElement?.id === 'next-action-button';
    el.replaceChildren(...parts);
    if (focused) document.getElementById('next-action-button')?.focus();
  };

  refresh();
  const timer = setInterval(refresh, CARD_INTERVAL_MS);
  const offLang = onLanguageChange(refresh);
  return {
    refresh,
    current: () => shown,
    dispose: () => {
      clearInterval(timer);
      offLang();
      el.remove();
    },
  };
}
