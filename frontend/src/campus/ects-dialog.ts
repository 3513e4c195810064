// The ECTS tracker dialog: a dial operated by pointer and keys, a number field with minus and
// plus, the programme choice and the progress message. Saves go to the study data store with
// the dialog's edit token; a dialog whose account or university changed saves nothing.
import { logActivity } from '../activity-log';
import { onLanguageChange, textIn } from '../i18n';
import { closeModal, isModalOpen, onModalClose, openModal } from '../modal';
import { setMascotState } from '../mascot';
import { UNIVERSITY_CHANGE_EVENT } from '../portal';
import { playConfirmation } from '../sounds';
import { showStudySaveError, type EditToken } from '../study/store';
import { angleFor, arcPath, dialSegments, pointAt, valueForKey, valueFromPoint } from './dial';
import { checkEctsEntry, clampEcts, doneSemesters, ectsMessage, PROGRAMMES, semesterCount } from './ects';
import { completedEcts, readGradeAnswer } from './grades';
import { syncLabel, syncStatus, wantsSilentSync, type ToolPortalState } from './sync-state';
import { escapeHtml, type CampusViewDeps } from './view-deps';

export interface EctsPortal extends ToolPortalState {
  // Reads the grades from the portal (they are not stored by the tracker).
  fetchGrades(): Promise<unknown>;
}

export interface EctsDialogDeps extends CampusViewDeps {
  portal?: EctsPortal;
}

const SIZE = 240;
const C = SIZE / 2;
const RING = 96;
const INNER = 62;
const LABEL = 78;

interface State {
  current: number;
  target: number;
  token: EditToken;
  context: string;
  stale: boolean;
}

function t(deps: CampusViewDeps, key: string, params: Record<string, string | number> = {}): string {
  const text = textIn(deps.language(), key) ?? key;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

function readValues(deps: CampusViewDeps): { current: number; target: number } {
  const v = deps.store.read('ects');
  const target = typeof v.target === 'number' && v.target > 0 ? v.target : 180;
  const current = typeof v.current === 'number' ? clampEcts(v.current, target) : 0;
  return { current, target };
}

function dialMarkup(deps: CampusViewDeps, s: State): string {
  const n = semesterCount(s.target);
  const done = doneSemesters(s.current, s.target);
  const segments = dialSegments(n, C, C, LABEL)
    .map(
      (g) =>
        `<path class="ects-dial-segment${g.semester <= done ? ' is-done' : ''}" d="${arcPath(C, C, RING, g.from, g.to)}"/>` +
        `<text class="ects-dial-label" x="${g.label.x.toFixed(1)}" y="${g.label.y.toFixed(1)}">${g.semester}</text>`,
    )
    .join('');
  const angle = angleFor(s.current, s.target);
  const knob = pointAt(C, C, RING, angle);
  const progress = s.current > 0 ? `<path class="ects-dial-progress" d="${arcPath(C, C, RING, -135, angle)}"/>` : '';
  const valueText = `${s.current} ${t(deps, 'campus_ects_of_target', { target: s.target })}`;
  return (
    `<svg id="ects-dial" class="ects-dial" viewBox="0 0 ${SIZE} ${SIZE}" role="slider" tabindex="0" focusable="true"` +
    ` aria-label="ECTS" aria-valuemin="0" aria-valuemax="${s.target}" aria-valuenow="${s.current}"` +
    ` aria-valuetext="${escapeHtml(valueText)}">` +
    `<path class="ects-dial-track" d="${arcPath(C, C, RING, -135, 135)}"/>${segments}${progress}` +
    `<circle class="ects-dial-knob" cx="${knob.x.toFixed(1)}" cy="${knob.y.toFixed(1)}" r="9"/>` +
    `<text class="ects-dial-value" x="${C}" y="${C + 8}">${s.current}</text></svg>`
  );
}

function bodyMarkup(deps: EctsDialogDeps, s: State, sync: string): string {
  const message = ectsMessage(s.current, s.target, deps.language());
  const n = semesterCount(s.target);
  const programmes = PROGRAMMES.map(
    (p) =>
      `<button type="button" class="ects-programme" data-target="${p.target}" aria-pressed="${p.target === s.target}">` +
      `${escapeHtml(t(deps, p.textKey))} · ${p.target}</button>`,
  ).join('');
  const goal = message.goal
    ? `<div class="ects-goal" role="status"><strong>${escapeHtml(message.goal.title)}</strong> <span>${escapeHtml(message.goal.text)}</span></div>`
    : '';
  return (
    `<div class="ects-tracker${s.stale ? ' is-stale' : ''}" data-stale="${s.stale}">` +
    dialMarkup(deps, s) +
    `<div class="ects-entry">` +
    `<button type="button" class="icon-button ects-step" data-step="-1" aria-label="−1">−</button>` +
    `<input id="ects-current-input" class="ects-input" type="number" inputmode="numeric" min="0" max="${s.target}" step="1" value="${s.current}" aria-label="ECTS">` +
    `<button type="button" class="icon-button ects-step" data-step="1" aria-label="+1">+</button>` +
    `<span class="ects-of">${escapeHtml(t(deps, 'campus_ects_of_target', { target: s.target }))}</span></div>` +
    `<p class="ects-semesters">${escapeHtml(t(deps, 'campus_ects_semesters_done', { done: doneSemesters(s.current, s.target), semesters: n }))}</p>` +
    `<p id="ects-message" class="ects-message" aria-live="polite">${escapeHtml(message.text)}</p>${goal}` +
    `<div class="ects-programmes" role="group">${programmes}</div>${sync}</div>`
  );
}

export interface EctsDialog {
  close(): void;
}

// Opens the tracker; `returnFocus` gets the focus back when it closes.
export function openEctsDialog(deps: EctsDialogDeps, returnFocus?: HTMLElement | null): EctsDialog {
  const initial = readValues(deps);
  const s: State = { ...initial, token: deps.store.token('ects'), context: deps.context(), stale: false };
  let dragging = false;
  let open = true;
  let busy = false;
  let status = '';
  const now = deps.now ?? Date.now;

  const currentStatus = () =>
    syncStatus({
      tool: 'ects',
      snapshot: deps.portal!.snapshot(),
      connected: deps.portal!.connected(),
      sessionFalse: deps.portal!.sessionFalse(),
      stored: s.current,
      now: now(),
      lang: deps.language(),
    });

  const syncMarkup = (): string => {
    if (!deps.portal?.supported()) return '';
    const st = currentStatus();
    const state = busy ? 'busy' : st.state;
    const retry = state === 'err' ? ` · ${textIn(deps.language(), 'campus_sync_retry')}` : '';
    const note = [status, st.note].filter((x) => x !== '').join(' ');
    return (
      `<div class="grades-sync"><button id="ects-sync" type="button" class="secondary-button" data-sync-state="${state}"${busy ? ' disabled' : ''}>` +
      `${escapeHtml(syncLabel(state, deps.language()) + retry)}</button>` +
      `<span id="ects-sync-status" class="sync-note" role="status">${escapeHtml(note)}</span></div>`
    );
  };

  // Reads the grades and sets current to the completed ECTS (without storing the grades);
  // `silent` leaves the stored value alone.
  const runSync = async (silent = false) => {
    const portal = deps.portal;
    if (!portal || busy) return;
    if (portal.planActive()) {
      if (!silent) status = t(deps, 'campus_sync_plan_active');
      render();
      return;
    }
    if (!portal.connected()) {
      if (!silent) status = t(deps, 'campus_connect_first');
      render();
      return;
    }
    busy = true;
    status = '';
    render();
    let answer: unknown;
    let failure = '';
    try {
      answer = await portal.fetchGrades();
    } catch (err) {
      failure = err instanceof Error ? err.message : String(err);
    }
    busy = false;
    const grades = failure ? null : readGradeAnswer(answer);
    if (!checkContext()) {
      status = t(deps, 'session_expired');
      render();
      return;
    }
    if (!grades) {
      portal.storeSnapshot(null, true);
      status = failure || t(deps, 'error_generic');
      render();
      return;
    }
    const done = completedEcts(grades);
    const check = checkEctsEntry(done, s.target);
    if (!check.ok) {
      portal.storeSnapshot(null, true);
      status = check.reason === 'not_whole' ? t(deps, 'campus_ects_not_whole') : t(deps, 'campus_ects_above_target', { target: s.target });
      render();
      return;
    }
    portal.storeSnapshot(check.value, false);
    if (silent || check.value === s.current) {
      render();
      return;
    }
    save(check.value, s.target);
  };

  const content = () => document.getElementById('modal-content');

  const render = (focusDial = false) => {
    const box = content();
    if (!box || !open) return;
    const active = document.activeElement;
    const keepFocus = focusDial || (active instanceof Element && active.id === 'ects-dial');
    box.innerHTML = bodyMarkup(deps, s, syncMarkup());
    wire();
    if (keepFocus) document.getElementById('ects-dial')?.focus();
  };

  const checkContext = (): boolean => {
    if (!s.stale && deps.context() !== s.context) s.stale = true;
    return !s.stale;
  };

  // Saves current and target together; on refusal the shown values go back.
  const save = (current: number, target: number): boolean => {
    if (!checkContext()) {
      render();
      return false;
    }
    const before = { current: s.current, target: s.target };
    const result = deps.store.write('ects', { ...deps.store.read('ects'), current, target }, s.token);
    if (!result.ok) {
      Object.assign(s, before);
      render();
      showStudySaveError(result.code);
      return false;
    }
    s.token = result.token;
    s.current = current;
    s.target = target;
    render();
    if (current >= target && before.current < before.target) {
      playConfirmation();
      setMascotState('happy');
    }
    return true;
  };

  const show = (current: number) => {
    s.current = current;
    render(true);
  };

  const wire = () => {
    const dial = document.getElementById('ects-dial');
    const input = document.getElementById('ects-current-input') as HTMLInputElement | null;
    if (!dial || !input) return;
    document.getElementById('ects-sync')?.addEventListener('click', () => void runSync());
    const disabled = s.stale;
    dial.setAttribute('aria-disabled', String(disabled));
    if (disabled) {
      content()?.querySelectorAll<HTMLButtonElement | HTMLInputElement>('button, input').forEach((el) => (el.disabled = true));
      return;
    }

    dial.addEventListener('keydown', (event) => {
      const next = valueForKey(event.key, s.current, s.target);
      if (next === null) return;
      event.preventDefault();
      if (next !== s.current) save(next, s.target);
    });
    const fromEvent = (event: PointerEvent): number | null => {
      const rect = dial.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) return null;
      const x = ((event.clientX - rect.left) / rect.width) * SIZE;
      const y = ((event.clientY - rect.top) / rect.height) * SIZE;
      return valueFromPoint(x, y, C, C, INNER, s.target);
    };
    dial.addEventListener('pointerdown', (event) => {
      const value = fromEvent(event);
      if (value === null) return; // inside the inner ring: no drag
      dragging = true;
      dial.setPointerCapture?.(event.pointerId);
      show(value);
    });
    dial.addEventListener('pointermove', (event) => {
      if (!dragging) return;
      const value = fromEvent(event);
      if (value !== null && value !== s.current) {
        s.current = value;
        const knob = pointAt(C, C, RING, angleFor(value, s.target));
        dial.querySelector('.ects-dial-knob')?.setAttribute('cx', knob.x.toFixed(1));
        dial.querySelector('.ects-dial-knob')?.setAttribute('cy', knob.y.toFixed(1));
      }
    });
    const end = () => {
      if (!dragging) return;
      dragging = false;
      const stored = readValues(deps).current;
      if (s.current !== stored) save(s.current, s.target);
      else render(true);
    };
    dial.addEventListener('pointerup', end);
    dial.addEventListener('pointercancel', end);

    const commitInput = () => {
      const raw = input.value.trim();
      const value = raw === '' ? Number.NaN : Number(raw);
      const check = checkEctsEntry(value, s.target);
      if (!check.ok) {
        logActivity(
          check.reason === 'not_whole' ? { code: 'campus_ects_not_whole' } : { code: 'campus_ects_above_target', params: { target: s.target } },
          'warning',
        );
        input.value = String(s.current);
        return;
      }
      if (check.value !== s.current) save(check.value, s.target);
    };
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        commitInput();
      }
    });
    input.addEventListener('change', commitInput);
    content()
      ?.querySelectorAll<HTMLButtonElement>('.ects-step')
      .forEach((b) =>
        b.addEventListener('click', () => {
          const next = clampEcts(s.current + Number(b.dataset.step), s.target);
          if (next !== s.current) save(next, s.target);
        }),
      );
    content()
      ?.querySelectorAll<HTMLButtonElement>('.ects-programme')
      .forEach((b) =>
        b.addEventListener('click', () => {
          const target = Number(b.dataset.target);
          if (target !== s.target) save(Math.min(s.current, target), target);
        }),
      );
  };

  openModal(textIn(deps.language(), 'campus_ects_title') ?? '', bodyMarkup(deps, s, syncMarkup()), { variant: 'ects', returnFocus });
  wire();
  if (deps.portal && wantsSilentSync(deps.portal, currentStatus())) void runSync(true);

  // Follow remote changes while open; a changed account or university greys the dialog out.
  const offStore = deps.store.subscribe(() => {
    if (!checkContext()) {
      render();
      return;
    }
    if (dragging) return;
    const v = readValues(deps);
    s.current = v.current;
    s.target = v.target;
    s.token = deps.store.token('ects');
    render();
  });
  const onUniversity = () => {
    if (!checkContext()) render();
  };
  window.addEventListener(UNIVERSITY_CHANGE_EVENT, onUniversity);
  const offLang = onLanguageChange(() => {
    const title = document.getElementById('modal-title');
    if (title) title.textContent = textIn(deps.language(), 'campus_ects_title') ?? '';
    render();
  });
  const offClose = onModalClose(() => {
    open = false;
    offStore();
    offLang();
    offClose();
    window.removeEventListener(UNIVERSITY_CHANGE_EVENT, onUniversity);
  });
  return {
    close: () => {
      if (isModalOpen()) closeModal();
    },
  };
}
