// The plan form of the dashboard: course and backup pickers, opening date and time, start and
// cancel, the phases of the page's plan, the results and the confirmation page.
import { logActivity, setLogTextMapper, type LogMessage, type LogType } from '../activity-log';
import { callNative, hasNativeMethod, onNativeEvent } from '../bridge';
import { eligibleBackups, openingDateTime, searchCourses, type Course } from '../catalog/courses';
import { VIENNA, viennaWallTime } from '../catalog/vienna-time';
import { currentLanguage, onLanguageChange, translate } from '../i18n';
import { setMascotState } from '../mascot';
import { playCancel, playInvalid, playPlanningStart, playSuccess, unlockAudio } from '../sounds';
import { buildConfirmationPage, readResultPayload, showConfirmationPage, type ResultPayload } from './confirmation';
import { logCodeFor } from './log-table';
import { createPicker, type Picker, type PickerOption } from './picker';
import {
  buildStartRequest,
  timingChanged,
  validatePlanForm,
  type FilledTiming,
  type PlanFormErrors,
} from './start-request';

export type PlanPhase = 'idle' | 'starting' | 'armed';
export const PLAN_STATE_EVENT = 'tavolenda:plan-state';
export const PLANS_UPDATED_EVENT = 'tavolenda:plans-updated';
export const PICKER_LIMIT = 8;
export const CELEBRATE_EVERY_MS = 3_300;
export const TARGET_LV_KEY = 'tavolenda_target_lv';
export const FALLBACK_LV_KEY = 'tavolenda_fallback_lv';
const OBSOLETE_LOCAL_KEYS = ['tavolenda_target_url', 'saved_target_url', TARGET_LV_KEY, FALLBACK_LV_KEY];
const OBSOLETE_SESSION_KEYS = ['tavolenda_target_history_index'];

// Where each rejection code's message appears, and its text.
type Place = 'session' | 'course' | 'fallback' | 'general';
export const REJECTIONS: Readonly<Record<string, [Place, string]>> = {
  lpis_login_required: ['session', 'plan_err_lpis_login_required'],
  unsupported: ['session', 'plan_err_unsupported'],
  invalid_course: ['course', 'plan_err_invalid_course'],
  fallback_mismatch: ['fallback', 'plan_err_fallback_mismatch'],
  account_unverified: ['general', 'plan_err_account_unverified'],
  update_required: ['general', 'plan_err_update_required'],
  maintenance: ['general', 'plan_err_maintenance'],
  status_unavailable: ['general', 'plan_err_status_unavailable'],
  rate_limited: ['general', 'plan_err_rate_limited'],
  plan_exists: ['general', 'plan_err_plan_exists'],
  plan_cancelled: ['general', 'plan_err_plan_exists'],
};
export function rejectionOf(code: string): [Place, string] {
  return REJECTIONS[code] ?? ['general', 'plan_err_other'];
}

const ERROR_IDS: Record<Place, string> = {
  session: 'planner-session-error',
  course: 'planner-course-error',
  fallback: 'planner-fallback-error',
  general: 'planner-start-error',
};
const FIELD_OF: Record<Place, string | null> = {
  session: null,
  course: 'target-lv',
  fallback: 'fallback-lv',
  general: null,
};

// Controls disabled while a plan is active.
export const LOCKED_IDS = [
  'btn-edit-portal',
  'btn-uni-connect',
  'target-lv',
  'btn-refresh-course-catalog',
  'btn-test-connection',
  'toggle-fallback',
  'fallback-lv',
  'start-date',
  'start-time',
  'btn-clear-log',
];

export interface PlanScreenDeps {
  courses: () => Course[];
  isSupported: () => boolean;
  setEnrollmentInProgress: (active: boolean) => void;
  accessToken: () => Promise<string>;
  // Suspends the wish list and the catalog's refreshes while a plan is active or unclear.
  onActiveChange?: (active: boolean, unclear: boolean) => void;
  onSuccess?: () => void;
  now: () => number;
}

// A random version-4 UUID (randomUUID exists only in secure contexts; getRandomValues everywhere).
export function newPlanId(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// Reads a result member also with a capital first letter.
function member(value: unknown, name: string): unknown {
  if (!value || typeof value !== 'object') return undefined;
  const v = value as Record<string, unknown>;
  if (name in v) return v[name];
  const capital = name[0].toUpperCase() + name.slice(1);
  if (capital in v) return v[capital];
  if (name === 'planId' && 'PlanID' in v) return v.PlanID;
  return undefined;
}
const textMember = (value: unknown, name: string) => {
  const m = member(value, name);
  return typeof m === 'string' ? m : '';
};

function el<K extends keyof HTMLElementTagNameMap>(tag: K, props: Record<string, string> = {}, text?: string) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function storage(kind: 'localStorage' | 'sessionStorage'): Storage | null {
  try {
    return window[kind];
  } catch {
    return null;
  }
}
const store = (kind: 'localStorage' | 'sessionStorage', f: (s: Storage) => void) => {
  const s = storage(kind);
  if (!s) return;
  try {
    f(s);
  } catch {
    // storage refused: the value lasts for this page only
  }
};


// "1. Sep., 14:00" in Vienna time.
export function openingLabel(course: Course, lang: 'de' | 'en'): string {
  const at = Date.parse(course.opens_at ?? '');
  if (Number.isNaN(at)) return '';
  return new Intl.DateTimeFormat(lang === 'de' ? 'de-AT' : 'en-GB', {
    timeZone: VIENNA,
    day: 'numeric',
    month: 'short',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  }).format(at);
}

export function availabilityText(course: Course): string {
  switch (course.status) {
    case 'upcoming': {
      const label = openingLabel(course, currentLanguage());
      return label ? translate('plan_opens_on', { time: label }) : translate('plan_status_unknown');
    }
    case 'open':
      return translate('plan_status_open');
    case 'full':
      return translate('plan_status_full');
    case 'closed':
      return translate('plan_status_closed');
    default:
      return translate('plan_status_unknown');
  }
}

function optionOf(course: Course): PickerOption {
  const title = [course.type, course.title].filter((s) => typeof s === 'string' && s.trim()).join(' ');
  return {
    course,
    title: title || translate('plan_course_generic'),
    semester: typeof course.semester === 'string' ? course.semester : '',
    availability: availabilityText(course),
    disabled: course.status === 'closed',
  };
}

export interface PlanScreen {
  phase(): PlanPhase;
  unclear(): boolean;
  isActive(): boolean;
  // Hands a course and its backup to the form (from the wish list).
  prepareNext(course: Course, backup: Course | null): boolean;
  // The catalog was replaced: look the selections up again.
  catalogChanged(): void;
  // Account, sign-out or university change.
  reset(): void;
  // Once at start: a plan still running in the background.
  resumeIfActive(): Promise<void>;
  hasSelection(): boolean;
}

export function createPlanScreen(deps: PlanScreenDeps): PlanScreen {
  const container = document.getElementById('planner-bento-container') as HTMLElement;
  const courseHost = document.getElementById('tour-group-coursedata') as HTMLElement;
  const timingHost = document.getElementById('tour-group-timing') as HTMLElement;
  const startButton = document.getElementById('btn-start-sniper') as HTMLButtonElement;

  // --- markup -------------------------------------------------------------------------------
  const sessionError = el('p', { id: 'planner-session-error', class: 'field-error', role: 'alert' });
  sessionError.hidden = true;
  document.getElementById('university-access')?.after(sessionError);

  function pickerBlock(kind: 'target' | 'fallback') {
    const wrap = el('div', { class: 'plan-field', id: `${kind}-field` });
    const label = el('label', { for: `${kind}-lv`, class: 'field-label' });
    const combo = el('div', { class: 'picker' });
    const input = el('input', { id: `${kind}-lv`, type: 'text', class: 'text-field', inputmode: 'search', spellcheck: 'false' });
    const list = el('ul', { id: `${kind}-lv-list`, class: 'picker-list' });
    list.hidden = true;
    combo.append(input, list);
    const hidden = el('input', { id: `${kind}-url`, type: 'hidden' });
    const status = el('div', { id: `${kind}-lv-status`, class: 'visually-hidden' });
    const card = el('div', { class: 'course-selection-card', id: `${kind}-card` });
    card.hidden = true;
    const error = el('p', { id: kind === 'target' ? 'planner-course-error' : 'planner-fallback-error', class: 'field-error', role: 'alert' });
    error.hidden = true;
    input.setAttribute('aria-describedby', error.id);
    wrap.append(label, combo, hidden, status, card, error);
    return { wrap, label, input, list, hidden, status, card, error };
  }
  const target = pickerBlock('target');
  const fallback = pickerBlock('fallback');
  const toggle = el('button', { id: 'toggle-fallback', type: 'button', class: 'text-button', 'aria-expanded': 'false', 'aria-controls': 'fallback-section' });
  const fallbackSection = el('div', { id: 'fallback-section' });
  fallbackSection.hidden = true;
  fallbackSection.append(fallback.wrap);
  const catalogRow = el('div', { class: 'catalog-row' });
  const refreshButton = el('button', { id: 'btn-refresh-course-catalog', type: 'button', class: 'text-button' });
  const catalogStatus = el('p', { id: 'catalog-status', class: 'catalog-status', role: 'status', 'aria-live': 'polite' });
  catalogRow.append(refreshButton, catalogStatus);
  courseHost.replaceChildren(target.wrap, toggle, fallbackSection, catalogRow);

  const dateLabel = el('label', { for: 'start-date', class: 'field-label' });
  const dateInput = el('input', { id: 'start-date', type: 'date', class: 'text-field' });
  const timeLabel = el('label', { for: 'start-time', class: 'field-label' });
  const timeInput = el('input', { id: 'start-time', type: 'time', step: '1', class: 'text-field' });
  timeInput.value = '14:00:00';
  const timingError = el('p', { id: 'planner-timing-error', class: 'field-error', role: 'alert' });
  timingError.hidden = true;
  dateInput.setAttribute('aria-describedby', timingError.id);
  timeInput.setAttribute('aria-describedby', timingError.id);
  const timingRow = el('div', { class: 'timing-row' });
  const dateBox = el('div', { class: 'plan-field' });
  dateBox.append(dateLabel, dateInput);
  const timeBox = el('div', { class: 'plan-field' });
  timeBox.append(timeLabel, timeInput);
  timingRow.append(dateBox, timeBox);
  timingHost.replaceChildren(timingRow, timingError);

  const startError = el('p', { id: 'planner-start-error', class: 'field-error', role: 'alert' });
  startError.hidden = true;
  startButton.before(startError);

  // Activity panel: confirmation frame and its buttons.
  const frame = document.getElementById('mini-browser') as HTMLIFrameElement | null;
  const activityTitle = document.querySelector('#log-bento-container .activity-head h2') as HTMLElement | null;
  const resultButtons = el('div', { class: 'result-actions' });
  const viewTarget = el('button', { id: 'btn-view-target', type: 'button', class: 'text-button' });
  const backToLog = el('button', { id: 'btn-back-to-activity', type: 'button', class: 'text-button' });
  viewTarget.hidden = true;
  backToLog.hidden = true;
  resultButtons.append(viewTarget, backToLog);
  document.querySelector('#log-bento-container .activity-head')?.append(resultButtons);

  // --- state --------------------------------------------------------------------------------
  let phase: PlanPhase = 'idle';
  let unclear = false;
  let planId: string | null = null;
  let planCounter = 0;
  let planCourse: Course | null = null;
  let planBackup: Course | null = null;
  let filled: FilledTiming | null = null;
  let confirmation: ResultPayload | null = null;
  let celebrateTimer: ReturnType<typeof setInterval> | null = null;
  let cancelBusy = false;
  let refocusStart = false;
  const lockedBefore = new Map<string, boolean>();

  const targetPicker: Picker = createPicker({
    input: target.input,
    list: target.list,
    status: target.status,
    options: (query) => searchCourses(deps.courses(), query, PICKER_LIMIT).map(optionOf),
    countText: countText,
    onSelect: (course) => selectCourse(course, true),
    onDrop: () => dropCourse(),
    onInput: () => {
      store('sessionStorage', (s) => s.setItem(TARGET_LV_KEY, target.input.value));
      clearFieldError('course');
    },
  });
  const fallbackPicker: Picker = createPicker({
    input: fallback.input,
    list: fallback.list,
    status: fallback.status,
    options: (query, focused) => {
      const course = targetPicker.selected();
      const backups = course ? eligibleBackups(course, deps.courses()) : [];
      const q = query.trim();
      const found = focused && !q ? searchCourses(backups, '', backups.length, true) : searchCourses(backups, q, PICKER_LIMIT);
      return found.map(optionOf);
    },
    countText,
    onSelect: (course) => selectBackup(course, true),
    onDrop: () => dropBackup(),
    onInput: () => {
      store('sessionStorage', (s) => s.setItem(FALLBACK_LV_KEY, fallback.input.value));
      clearFieldError('fallback');
    },
  });

  function countText(count: number): string {
    return count > 0 ? translate('plan_matches', { count }) : translate('plan_no_match');
  }

  // --- texts --------------------------------------------------------------------------------
  function renderTexts(): void {
    target.label.textContent = translate('plan_course_label');
    target.input.placeholder = translate('plan_course_placeholder');
    fallback.label.textContent = translate('plan_fallback_label');
    fallback.input.placeholder = translate('plan_course_placeholder');
    toggle.replaceChildren(translate('plan_fallback_toggle'), ' ', el('span', { class: 'pill' }, translate('plan_fallback_optional')));
    refreshButton.textContent = translate('catalog_refresh');
    dateLabel.textContent = translate('plan_date_label');
    timeLabel.textContent = translate('plan_time_label');
    viewTarget.textContent = translate('plan_view_target');
    backToLog.textContent = translate('plan_back_to_activity');
    renderCard(target, targetPicker.selected(), 'plan_remove_course');
    renderCard(fallback, fallbackPicker.selected(), 'plan_remove_fallback');
    renderStartButton();
    for (const place of Object.keys(ERROR_IDS) as Place[]) {
      const node = document.getElementById(ERROR_IDS[place]);
      const key = node?.dataset.textKey;
      if (node && key) node.textContent = translate(key);
    }
    if (confirmation && frame && !frame.hidden) {
      showConfirmationPage(frame, buildConfirmationPage(confirmation, currentLanguage()));
      if (activityTitle) activityTitle.textContent = translate('plan_confirm_title');
    }
    targetPicker.rerender();
    fallbackPicker.rerender();
  }

  function renderCard(block: typeof target, course: Course | null, removeKey: string): void {
    block.card.hidden = !course;
    if (!course) {
      block.card.replaceChildren();
      return;
    }
    const title = el('strong', { class: 'card-title' }, optionOf(course).title);
    const meta = el('span', { class: 'card-meta' }, `${course.number} · ${availabilityText(course)}`);
    const parts: Node[] = [title, meta];
    const free = course.free_seats;
    const total = course.total_seats;
    if (typeof free === 'number' && typeof total === 'number' && total > 0) {
      parts.push(el('span', { class: 'card-seats' }, translate('plan_seats', { free, total })));
    }
    const remove = el('button', { type: 'button', class: 'text-button card-remove' }, translate(removeKey));
    remove.disabled = phase !== 'idle';
    remove.addEventListener('click', () => {
      if (block === target) {
        targetPicker.select(null);
        dropCourse();
        target.input.focus();
      } else {
        fallbackPicker.select(null);
        dropBackup();
        fallback.input.focus();
      }
    });
    parts.push(remove);
    block.card.replaceChildren(...parts);
  }

  function renderStartButton(): void {
    const active = phase !== 'idle';
    startButton.textContent = translate(active ? 'plan_cancel' : 'plan_start');
    startButton.classList.toggle('is-cancel', active);
    startButton.disabled = phase === 'starting' || cancelBusy;
    container.dataset.planPhase = phase;
    container.dataset.planUnclear = String(unclear);
  }

  function updateVisibility(): void {
    const supported = deps.isSupported();
    courseHost.hidden = !supported;
    timingHost.hidden = !supported;
    startButton.hidden = !supported;
    if (!supported) startError.hidden = true;
  }

  // --- selection ----------------------------------------------------------------------------
  function fillTiming(course: Course): void {
    let wall: FilledTiming | null = null;
    if (course.status === 'open' || course.status === 'full') wall = viennaWallTime(deps.now());
    else wall = openingDateTime(course);
    if (!wall) return;
    dateInput.value = wall.date;
    timeInput.value = wall.time;
    filled = { date: wall.date, time: wall.time };
  }

  function selectCourse(course: Course, announce: boolean): void {
    targetPicker.select(course);
    target.hidden.value = course.target_url ?? '';
    store('sessionStorage', (s) => s.setItem(TARGET_LV_KEY, course.number));
    renderCard(target, course, 'plan_remove_course');
    fillTiming(course);
    clearFieldError('course');
    const backup = fallbackPicker.selected();
    if (backup && !eligibleBackups(course, deps.courses()).includes(backup)) {
      fallbackPicker.select(null);
      dropBackup();
    }
    if (announce) {
      const parts = [translate('plan_selected', { number: course.number })];
      if (openingDateTime(course)) parts.push(translate('plan_opening_taken'));
      targetPicker.announce(parts.join(' '));
    }
  }

  function dropCourse(): void {
    target.hidden.value = '';
    renderCard(target, null, 'plan_remove_course');
    dateInput.value = '';
    timeInput.value = '';
    filled = null;
    store('sessionStorage', (s) => s.setItem(TARGET_LV_KEY, target.input.value));
  }

  function selectBackup(course: Course, announce: boolean): void {
    fallbackPicker.select(course);
    fallback.hidden.value = course.target_url ?? '';
    store('sessionStorage', (s) => s.setItem(FALLBACK_LV_KEY, course.number));
    renderCard(fallback, course, 'plan_remove_fallback');
    clearFieldError('fallback');
    if (announce) fallbackPicker.announce(translate('plan_selected', { number: course.number }));
  }

  function dropBackup(): void {
    fallback.hidden.value = '';
    renderCard(fallback, null, 'plan_remove_fallback');
    store('sessionStorage', (s) => s.setItem(FALLBACK_LV_KEY, fallback.input.value));
  }

  function setFallbackOpen(open: boolean): void {
    fallbackSection.hidden = !open;
    toggle.setAttribute('aria-expanded', String(open));
  }

  // Looks a selection up in the new catalog; a typed number alone is selected when exactly one
  // course that is not closed has it.
  function reselect(picker: Picker, input: HTMLInputElement, pool: () => Course[]): Course | null {
    const held = picker.selected();
    const courses = pool();
    if (held) {
      const same =
        courses.find((c) => c.number === held.number && c.semester === held.semester && c.target_url === held.target_url) ??
        courses.find((c) => c.number === held.number && c.semester === held.semester && c.status !== 'closed');
      return same ?? null;
    }
    const typed = input.value.trim();
    if (!/^\d{4}$/.test(typed)) return null;
    const open = courses.filter((c) => c.number === typed && c.status !== 'closed');
    return open.length === 1 ? open[0] : null;
  }

  function catalogChanged(): void {
    if (phase !== 'idle') return;
    const hadCourse = targetPicker.selected();
    const course = reselect(targetPicker, target.input, deps.courses);
    if (course) {
      if (course !== hadCourse) {
        const keepFilled = filled;
        selectCourse(course, false);
        // a re-found course keeps what the student entered
        if (hadCourse && keepFilled && timingChanged(keepFilled, dateInput.value, timeInput.value)) filled = keepFilled;
      }
    } else if (hadCourse) {
      targetPicker.select(null);
      dropCourse();
    }
    const hadBackup = fallbackPicker.selected();
    const now = targetPicker.selected();
    const backup = now ? reselect(fallbackPicker, fallback.input, () => eligibleBackups(now, deps.courses())) : null;
    if (backup) {
      if (backup !== hadBackup) selectBackup(backup, false);
    } else if (hadBackup) {
      fallbackPicker.select(null);
      dropBackup();
    }
    targetPicker.rerender();
    fallbackPicker.rerender();
  }

  // --- errors -------------------------------------------------------------------------------
  function showError(place: Place, key: string): void {
    const node = document.getElementById(ERROR_IDS[place]);
    if (!node) return;
    node.dataset.textKey = key;
    node.textContent = translate(key);
    node.hidden = false;
    const fieldId = FIELD_OF[place];
    const field = fieldId ? document.getElementById(fieldId) : null;
    if (field) {
      field.setAttribute('aria-invalid', 'true');
      field.closest('.plan-field')?.classList.add('is-invalid');
    }
  }

  function clearFieldError(place: Place | 'timing'): void {
    const ids = place === 'timing' ? ['planner-timing-error'] : [ERROR_IDS[place as Place]];
    ids.push('planner-start-error');
    for (const id of ids) {
      const node = document.getElementById(id);
      if (node) {
        node.hidden = true;
        node.textContent = '';
        delete node.dataset.textKey;
      }
    }
    const fields = place === 'timing' ? [dateInput, timeInput] : FIELD_OF[place as Place] ? [document.getElementById(FIELD_OF[place as Place]!)] : [];
    for (const f of fields) {
      f?.removeAttribute('aria-invalid');
      f?.closest('.plan-field')?.classList.remove('is-invalid');
    }
  }

  function clearAllErrors(): void {
    (['course', 'fallback', 'session', 'general'] as Place[]).forEach(clearFieldError);
    clearFieldError('timing');
  }

  function showValidation(errors: PlanFormErrors): void {
    const order: Array<[keyof PlanFormErrors, HTMLElement, HTMLElement, string]> = [];
    if (errors.course) {
      order.push(['course', target.input, target.error, errors.course === 'missingCourse' ? 'plan_err_missing_course' : 'plan_err_invalid_course']);
    }
    if (errors.fallback) order.push(['fallback', fallback.input, fallback.error, 'plan_err_fallback_mismatch']);
    if (errors.timing) order.push(['timing', dateInput, timingError, 'plan_err_invalid_timing']);
    for (const [kind, field, node, key] of order) {
      node.dataset.textKey = key;
      node.textContent = translate(key);
      node.hidden = false;
      field.setAttribute('aria-invalid', 'true');
      field.closest('.plan-field')?.classList.add('is-invalid');
      if (kind === 'timing') timeInput.setAttribute('aria-invalid', 'true');
    }
    if (errors.fallback && fallbackSection.hidden) setFallbackOpen(true);
    const first = order[0];
    if (first) {
      first[1].focus();
      first[2].scrollIntoView?.({ block: 'nearest' });
    }
  }

  function showRejection(code: string): void {
    const [place, key] = rejectionOf(code);
    showError(place, key);
    if (place === 'fallback') setFallbackOpen(true);
  }

  // --- phases and locking -------------------------------------------------------------------
  function publish(state: string, extra: Record<string, unknown> = {}): void {
    window.dispatchEvent(
      new CustomEvent(PLAN_STATE_EVENT, {
        detail: { phase: state, source: 'desktop', planId, course: planCourse, fallback: planBackup, ...extra },
      }),
    );
  }

  function setLocked(locked: boolean): void {
    // The university panel disables and enables its own controls on the enrollment flag: take
    // their state before it locks, and give them back before it unlocks.
    if (!locked) {
      for (const [id, was] of lockedBefore) {
        const node = document.getElementById(id) as HTMLButtonElement | HTMLInputElement | null;
        if (node) node.disabled = was;
      }
      lockedBefore.clear();
      deps.setEnrollmentInProgress(false);
    } else {
      for (const id of LOCKED_IDS) {
        const node = document.getElementById(id) as HTMLButtonElement | HTMLInputElement | null;
        if (!node) continue;
        if (!lockedBefore.has(id)) lockedBefore.set(id, node.disabled);
      }
      deps.setEnrollmentInProgress(true);
      for (const id of LOCKED_IDS) {
        const node = document.getElementById(id) as HTMLButtonElement | HTMLInputElement | null;
        if (node) node.disabled = true;
      }
    }
    targetPicker.setLocked(locked);
    fallbackPicker.setLocked(locked);
    target.card.querySelectorAll('button').forEach((b) => (b.disabled = locked));
    fallback.card.querySelectorAll('button').forEach((b) => (b.disabled = locked));
    deps.onActiveChange?.(locked, unclear);
  }

  function setPhase(next: PlanPhase): void {
    const hadFocus = document.activeElement === startButton;
    phase = next;
    renderStartButton();
    // A disabled button loses the focus; give it back once the button works again.
    if (next !== 'starting' && (hadFocus || refocusStart) && !startButton.disabled) {
      refocusStart = false;
      if (document.activeElement === document.body || document.activeElement === null) startButton.focus();
    }
    if (next === 'starting' && hadFocus) refocusStart = true;
  }

  function toIdle(): void {
    setPhase('idle');
    setLocked(false);
  }

  function stopCelebrating(): void {
    if (celebrateTimer !== null) clearInterval(celebrateTimer);
    celebrateTimer = null;
  }

  function hideConfirmation(): void {
    confirmation = null;
    stopCelebrating();
    if (frame) {
      frame.hidden = true;
      frame.removeAttribute('srcdoc');
    }
    document.getElementById('status-log')?.removeAttribute('hidden');
    document.querySelector<HTMLElement>('#log-bento-container .activity-empty')?.removeAttribute('hidden');
    if (activityTitle) {
      activityTitle.setAttribute('data-i18n', 'activity_title');
      activityTitle.textContent = translate('activity_title');
    }
    backToLog.hidden = true;
  }

  // --- start --------------------------------------------------------------------------------
  function log(message: LogMessage, type: LogType = 'info'): void {
    logActivity(message, type);
  }

  async function start(): Promise<void> {
    if (!deps.isSupported()) {
      log({ code: 'wuOnly' }, 'warning');
      return;
    }
    unlockAudio();
    hideConfirmation();
    viewTarget.hidden = true;
    clearAllErrors();
    const course = targetPicker.selected();
    const backup = fallbackPicker.selected();
    const changed = timingChanged(filled, dateInput.value, timeInput.value);
    const errors = validatePlanForm({
      courseText: target.input.value,
      courseUrl: target.hidden.value,
      course,
      backupText: fallback.input.value,
      backupUrl: fallback.hidden.value,
      backup,
      date: dateInput.value,
      time: timeInput.value,
      timingChanged: changed,
    });
    if (errors.course || errors.fallback || errors.timing) {
      playInvalid();
      showValidation(errors);
      if (errors.course === 'missingCourse') log({ code: 'lvRequired' }, 'warning');
      return;
    }
    log({ code: 'checkingEnrollment' }, 'info');
    const id = newPlanId();
    const token = await deps.accessToken();
    const built = buildStartRequest({
      planId: id,
      accessToken: token,
      course: course!,
      backup,
      date: dateInput.value,
      time: timeInput.value,
      changed,
    });
    if (!built.ok) return reject(built.code, id, course, backup, false);
    if (!hasNativeMethod('StartPlan')) return reject('internal', id, course, backup, false);

    planCounter += 1;
    const counter = planCounter;
    planId = id;
    planCourse = course;
    planBackup = backup;
    unclear = false;
    setPhase('starting');
    setLocked(true);
    setMascotState('snipe');
    publish('starting');
    let answer: unknown;
    try {
      answer = await callNative('StartPlan', built.request);
    } catch (err) {
      if (counter !== planCounter) return;
      log({ code: 'startFailed' }, 'error');
      publish('error', { error: err instanceof Error ? err.message : String(err) });
      playCancel();
      toIdle();
      setMascotState('sleep');
      showRejection('internal');
      return;
    }
    if (counter !== planCounter || phase !== 'starting') return;
    const started = member(answer, 'started') === true;
    const code = textMember(answer, 'code');
    const returnedId = textMember(answer, 'planId');
    if (started && (!returnedId || returnedId === id)) {
      setPhase('armed');
      publish('armed', { code });
      playPlanningStart();
      log({ code: 'scheduled', params: { course: course!.number } }, 'success');
      return;
    }
    publish('rejected', { code: started ? 'internal' : code || 'internal' });
    toIdle();
    setMascotState('sleep');
    playCancel();
    showRejection(started ? 'internal' : code || 'internal');
  }

  // A rejection before the native side was asked.
  function reject(code: string, id: string, course: Course | null, backup: Course | null, locked: boolean): void {
    planId = id;
    planCourse = course;
    planBackup = backup;
    publish('rejected', { code });
    if (locked) toIdle();
    playCancel();
    showRejection(code);
  }

  // --- cancel -------------------------------------------------------------------------------
  function endCancelled(): void {
    playCancel();
    publish('cancelled');
    planCounter += 1;
    toIdle();
    setMascotState('sleep');
  }

  async function cancel(): Promise<void> {
    if (cancelBusy) return;
    cancelBusy = true;
    renderStartButton();
    const counter = planCounter;
    try {
      const token = await deps.accessToken();
      let id = planId ?? '';
      if (!id) {
        const active = await callNative('ActivePlan');
        if (counter !== planCounter) return;
        const runPhase = textMember(active, 'runPhase');
        id = textMember(active, 'planId');
        // No run is active any more: the plan ended while the page did not know its id.
        if (runPhase === 'none' || !id) {
          endCancelled();
          return;
        }
      }
      const result = await callNative('CancelPlan', token, id);
      if (counter !== planCounter) return;
      const code = textMember(result, 'code');
      if (code === 'already_submitted') {
        log({ code: 'alreadySubmitted' }, 'warning');
      } else if (code === 'cancelled' || code === 'plan_not_active' || code === 'tombstoned' || code === 'invalid_request') {
        // "tombstoned" and "invalid_request" for the page's own plan mean it no longer runs.
        endCancelled();
      } else {
        showRejection(code || 'internal');
      }
    } catch {
      if (counter === planCounter) log({ code: 'cancelFailed' }, 'error');
    } finally {
      const lost = document.activeElement === document.body || document.activeElement === null;
      cancelBusy = false;
      renderStartButton();
      if (lost && !startButton.hidden) startButton.focus();
    }
  }

  // --- results ------------------------------------------------------------------------------
  function onSuccess(payload: unknown): void {
    planCounter += 1;
    unclear = false;
    toIdle();
    playSuccess();
    setMascotState('celebrate');
    stopCelebrating();
    celebrateTimer = setInterval(() => {
      setMascotState('happy');
      requestAnimationFrame(() => setMascotState('celebrate'));
    }, CELEBRATE_EVERY_MS);
    confirmation = readResultPayload(payload);
    if (frame) {
      showConfirmationPage(frame, buildConfirmationPage(confirmation, currentLanguage()));
      frame.hidden = false;
    }
    document.getElementById('status-log')?.setAttribute('hidden', '');
    document.querySelector<HTMLElement>('#log-bento-container .activity-empty')?.setAttribute('hidden', '');
    if (activityTitle) {
      activityTitle.removeAttribute('data-i18n');
      activityTitle.textContent = translate('plan_confirm_title');
    }
    viewTarget.hidden = false;
    backToLog.hidden = false;
    deps.onSuccess?.();
  }

  function onFail(): void {
    planCounter += 1;
    toIdle();
    playCancel();
    setMascotState('sleep');
  }

  function waitlistNumbers(value: unknown): string[] {
    if (!Array.isArray(value) || value.length > 2) return [];
    const out: string[] = [];
    for (const item of value) {
      const s = typeof item === 'number' && Number.isSafeInteger(item) && item >= 0 ? String(item) : item;
      if (typeof s !== 'string' || !/^\d{1,10}$/.test(s)) return [];
      if (!out.includes(s)) out.push(s);
    }
    return out;
  }

  function onUncertain(payload: unknown): void {
    planCounter += 1;
    unclear = true;
    hideConfirmation();
    toIdle();
    playCancel();
    setMascotState('worried');
    const numbers = waitlistNumbers(member(payload, 'waitlistedLvs'));
    if (numbers.length) log({ code: 'waitlistsConfirmed', params: { courses: numbers.join(', ') } }, 'success');
    log({ code: 'uncertain' }, 'warning');
    viewTarget.hidden = false;
  }

  // --- wiring -------------------------------------------------------------------------------
  startButton.addEventListener('click', () => {
    if (phase === 'idle') void start();
    else if (phase === 'armed') void cancel();
  });
  toggle.addEventListener('click', () => setFallbackOpen(fallbackSection.hidden));
  for (const input of [dateInput, timeInput]) {
    input.addEventListener('input', () => clearFieldError('timing'));
    input.addEventListener('change', () => clearFieldError('timing'));
  }
  viewTarget.addEventListener('click', () => {
    callNative('ShowLPISBrowser').catch((err) => console.warn('ShowLPISBrowser failed', err));
  });
  backToLog.addEventListener('click', () => {
    hideConfirmation();
    setMascotState('sleep');
  });
  window.addEventListener('tavolenda:portal-state', () => clearFieldError('session'));
  onNativeEvent('snipe_success', onSuccess);
  onNativeEvent('snipe_fail', onFail);
  onNativeEvent('snipe_uncertain', onUncertain);
  onNativeEvent('log', (payload) => {
    const message = payload && typeof payload === 'object' ? (payload as { message?: unknown }).message : undefined;
    if (message === 'Planning was cancelled by user.') playCancel();
  });
  onLanguageChange(renderTexts);

  // Browser storage: typed texts come back after a reload; old copies and keys go.
  store('localStorage', (s) => OBSOLETE_LOCAL_KEYS.forEach((k) => s.removeItem(k)));
  store('sessionStorage', (s) => OBSOLETE_SESSION_KEYS.forEach((k) => s.removeItem(k)));
  store('sessionStorage', (s) => {
    target.input.value = s.getItem(TARGET_LV_KEY) ?? '';
    fallback.input.value = s.getItem(FALLBACK_LV_KEY) ?? '';
    if (fallback.input.value) setFallbackOpen(true);
  });

  renderTexts();
  updateVisibility();

  const screen: PlanScreen = {
    phase: () => phase,
    unclear: () => unclear,
    isActive: () => phase !== 'idle',
    hasSelection: () => targetPicker.selected() !== null,
    prepareNext(course, backup) {
      if (phase !== 'idle' || unclear || !deps.isSupported()) return false;
      const courses = deps.courses();
      if (!courses.includes(course)) return false;
      if (backup && !eligibleBackups(course, courses).includes(backup)) return false;
      targetPicker.select(null);
      fallbackPicker.select(null);
      dropBackup();
      clearAllErrors();
      selectCourse(course, true);
      if (backup) {
        selectBackup(backup, false);
        setFallbackOpen(true);
      }
      target.input.focus();
      return true;
    },
    catalogChanged,
    reset() {
      updateVisibility();
      if (phase !== 'idle') return;
      targetPicker.select(null);
      fallbackPicker.select(null);
      dropCourse();
      dropBackup();
      setFallbackOpen(false);
      clearAllErrors();
      store('sessionStorage', (s) => {
        s.removeItem(TARGET_LV_KEY);
        s.removeItem(FALLBACK_LV_KEY);
      });
    },
    async resumeIfActive() {
      if (!hasNativeMethod('IsEnrollmentActive')) return;
      const counter = planCounter;
      let active: unknown;
      try {
        active = await callNative('IsEnrollmentActive');
      } catch {
        return;
      }
      if (active !== true || counter !== planCounter || phase !== 'idle') return;
      planId = null;
      planCourse = null;
      planBackup = null;
      setPhase('armed');
      setLocked(true);
      setMascotState('snipe');
      log({ code: 'resumed' }, 'info');
    },
  };
  return screen;
}

// Native lines of the activity log are shown through the message table.
export function installLogTable(): void {
  setLogTextMapper(logCodeFor);
}

