// The three stat cards on the dashboard: ECTS progress with its bar, the grade average and the
// exam countdown (refreshed every minute).
import { onLanguageChange, textIn } from '../i18n';
import { cardAverage, formatAverage, gradeAverages, type GradeRecord } from './grades';
import { ectsPercent } from './ects';
import { countdownLabel } from './exam';
import type { CampusViewDeps } from './view-deps';

export const CARD_REFRESH_MS = 60_000;

interface CardParts {
  title: HTMLElement;
  value: HTMLElement;
  bar?: HTMLElement;
}

function cardParts(buttonId: string, valueId: string, withBar: boolean): CardParts | null {
  const button = document.getElementById(buttonId);
  if (!button) return null;
  let value = document.getElementById(valueId);
  if (!value) {
    button.replaceChildren();
    const title = document.createElement('span');
    title.className = 'stat-title';
    value = document.createElement('span');
    value.id = valueId;
    value.className = 'stat-value';
    button.append(title, value);
    if (withBar) {
      const track = document.createElement('span');
      track.className = 'stat-bar';
      track.setAttribute('aria-hidden', 'true');
      const fill = document.createElement('span');
      fill.className = 'stat-bar-fill';
      track.append(fill);
      button.append(track);
    }
  }
  return {
    title: button.querySelector<HTMLElement>('.stat-title')!,
    value,
    bar: button.querySelector<HTMLElement>('.stat-bar-fill') ?? undefined,
  };
}

function records(value: Record<string, unknown>): GradeRecord[] {
  return Array.isArray(value.records) ? (value.records as GradeRecord[]) : [];
}

function numberOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

// Fills the cards and keeps them current; returns the function that stops the updates.
export function initCampusCards(deps: CampusViewDeps): { refresh: () => void; dispose: () => void } {
  const now = deps.now ?? Date.now;
  const refresh = () => {
    const lang = deps.language();
    const ects = cardParts('btn-ects', 'status-ects', true);
    if (ects) {
      const v = deps.store.read('ects');
      const current = numberOr(v.current, 0);
      const target = numberOr(v.target, 180);
      ects.title.textContent = textIn(lang, 'campus_ects_title') ?? '';
      ects.value.textContent = `${current} / ${target}`;
      if (ects.bar) ects.bar.style.width = `${ectsPercent(current, target)}%`;
    }
    const gpa = cardParts('btn-gpa', 'status-gpa', false);
    if (gpa) {
      gpa.title.textContent = textIn(lang, 'campus_gpa_title') ?? '';
      gpa.value.textContent = `Ø ${formatAverage(cardAverage(gradeAverages(records(deps.store.read('grades')))), lang)}`;
    }
    const exam = cardParts('btn-exam', 'status-exam', false);
    if (exam) {
      exam.title.textContent = textIn(lang, 'campus_exam_title') ?? '';
      exam.value.textContent = countdownLabel(deps.store.read('exam').date, now(), lang);
    }
  };
  refresh();
  const timer = setInterval(refresh, CARD_REFRESH_MS);
  const offStore = deps.store.subscribe(() => refresh());
  const offLang = onLanguageChange(refresh);
  return {
    refresh,
    dispose: () => {
      clearInterval(timer);
      offStore();
      offLang();
    },
  };
}
