// The grade list dialog: averages, the records, adding, editing and removing grades, and the
// import from the portal with its conflicts asked one after another.
import { logActivity } from '../activity-log';
import { onLanguageChange, textIn } from '../i18n';
import { closeModal, isModalOpen, onModalClose, openModal } from '../modal';
import { UNIVERSITY_CHANGE_EVENT } from '../portal';
import { playConfirmation } from '../sounds';
import { showStudySaveError, type EditToken } from '../study/store';
import { checkEctsEntry } from './ects';
import {
  completedEcts,
  formatAverage,
  formatEcts,
  gradeAverages,
  gradeConflicts,
  gradeListOrder,
  mergeGrades,
  passedEctsSum,
  readGradeAnswer,
  type GradeConflict,
  type GradeRecord,
} from './grades';
import { syncLabel, syncStatus, wantsSilentSync, type ToolPortalState } from './sync-state';
import { escapeHtml, type CampusViewDeps } from './view-deps';

export interface GradePortal extends ToolPortalState {
  // Calls the native grade import; rejects with its error.
  fetchGrades(): Promise<unknown>;
}

export interface GradeDialogDeps extends CampusViewDeps {
  portal?: GradePortal;
}

const ECTS_MIN = 0.5;
const ECTS_MAX = 30;

function t(deps: CampusViewDeps, key: string, params: Record<string, string | number> = {}): string {
  const text = textIn(deps.language(), key) ?? key;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

function storedRecords(deps: CampusViewDeps): GradeRecord[] {
  const v = deps.store.read('grades');
  return Array.isArray(v.records) ? (v.records as GradeRecord[]) : [];
}

function gradeWord(deps: CampusViewDeps, grade: number): string {
  return t(deps, `campus_grade_${grade}`);
}

export function openGradesDialog(deps: GradeDialogDeps, returnFocus?: HTMLElement | null): void {
  const openedIn = deps.context();
  let token: EditToken = deps.store.token('grades');
  let stale = false;
  let editing = -1; // index (in stored order) whose grade buttons are open
  let error = '';
  let status = '';
  let busy = false;
  let open = true;
  let conflictView: { conflict: GradeConflict; answer: (take: boolean | null) => void } | null = null;
  const form = { name: '', ects: 4, grade: 0 };

  const content = () => document.getElementById('modal-content');
  const contextOk = () => {
    if (!stale && deps.context() !== openedIn) stale = true;
    return !stale;
  };

  const save = (records: GradeRecord[]): boolean => {
    if (!contextOk()) {
      render();
      return false;
    }
    const result = deps.store.write('grades', { ...deps.store.read('grades'), records }, token);
    if (!result.ok) {
      render();
      showStudySaveError(result.code);
      return false;
    }
    token = result.token;
    render();
    return true;
  };

  const listMarkup = (records: GradeRecord[]): string => {
    if (records.length === 0) return `<p class="grades-empty">${escapeHtml(t(deps, 'campus_grades_empty'))}</p>`;
    const order = gradeListOrder(records.map((r, i) => ({ ...r, key: String(i) })));
    return (
      '<ul class="grades-list">' +
      order
        .map((shown) => {
          const index = Number(shown.key);
          const r = records[index];
          const gradeText = r.grade === 0 ? gradeWord(deps, 0) : `${r.grade} · ${gradeWord(deps, r.grade)}`;
          const ects = typeof r.ects === 'number' && r.ects > 0 ? `${formatEcts(r.ects, deps.language())} ECTS` : '';
          const picker =
            editing === index
              ? `<div class="grade-picker" role="group" aria-label="${escapeHtml(t(deps, 'campus_grades_grade'))}">` +
                [1, 2, 3, 4, 5]
                  .map((g) => `<button type="button" class="grade-choice" data-set-grade="${g}" data-index="${index}" aria-pressed="${r.grade === g}">${g}</button>`)
                  .join('') +
                `<button type="button" class="text-button grade-done" data-done="${index}">${escapeHtml(t(deps, 'campus_grades_done'))}</button></div>`
              : '';
          return (
            `<li class="grade-row${r.grade === 5 ? ' is-failed' : ''}" data-index="${index}">` +
            `<button type="button" class="grade-open" data-edit="${index}" aria-expanded="${editing === index}">` +
            `<span class="grade-name">${escapeHtml(r.name)}</span><span class="grade-ects">${escapeHtml(ects)}</span>` +
            `<span class="grade-value">${escapeHtml(gradeText)}</span></button>` +
            `<button type="button" class="icon-button grade-remove" data-remove="${index}" aria-label="${escapeHtml(`${t(deps, 'campus_grades_remove')}: ${r.name}`)}">×</button>` +
            `${picker}</li>`
          );
        })
        .join('') +
      '</ul>'
    );
  };

  const formMarkup = (): string =>
    `<div class="grades-add" role="group" aria-labelledby="grades-add-title"><h3 id="grades-add-title">${escapeHtml(t(deps, 'campus_grades_add'))}</h3>` +
    `<input id="grade-add-name" class="grade-add-name" type="text" maxlength="500" aria-label="${escapeHtml(t(deps, 'campus_grades_name'))}" placeholder="${escapeHtml(t(deps, 'campus_grades_name'))}" value="${escapeHtml(form.name)}">` +
    `<div class="grade-add-ects"><button type="button" class="icon-button" data-ects-step="-0.5" aria-label="−0,5">−</button>` +
    `<input id="grade-add-ects" type="number" min="${ECTS_MIN}" max="${ECTS_MAX}" step="0.5" value="${form.ects}" aria-label="${escapeHtml(t(deps, 'campus_grades_ects'))}">` +
    `<button type="button" class="icon-button" data-ects-step="0.5" aria-label="+0,5">+</button></div>` +
    `<div class="grade-picker" role="group" aria-label="${escapeHtml(t(deps, 'campus_grades_grade'))}">` +
    [1, 2, 3, 4, 5].map((g) => `<button type="button" class="grade-choice" data-form-grade="${g}" aria-pressed="${form.grade === g}">${g}</button>`).join('') +
    `</div><button id="grade-add-submit" type="button" class="primary-button">${escapeHtml(t(deps, 'campus_grades_add'))}</button>` +
    `<p id="grade-add-error" class="field-error" role="alert"${error ? '' : ' hidden'}>${escapeHtml(error)}</p></div>`;

  const conflictMarkup = (c: GradeConflict): string =>
    `<div class="grade-conflict">` +
    `<p>${escapeHtml(t(deps, 'campus_conflict_text'))}</p><p class="grade-conflict-course"><strong>${escapeHtml(c.name)}</strong> ${escapeHtml(c.date)}</p>` +
    `<p>${escapeHtml(t(deps, 'campus_conflict_current'))} <strong>${c.current}</strong> · ${escapeHtml(t(deps, 'campus_conflict_campus'))} <strong>${c.campus}</strong></p>` +
    `<div class="grade-conflict-actions"><button id="grade-conflict-keep" type="button" class="secondary-button">${escapeHtml(t(deps, 'campus_conflict_keep'))}</button>` +
    `<button id="grade-conflict-take" type="button" class="primary-button">${escapeHtml(t(deps, 'campus_conflict_take'))}</button></div></div>`;

  const render = () => {
    const box = content();
    if (!box || !open) return;
    const focusId = document.activeElement instanceof HTMLElement ? document.activeElement.id : '';
    const title = document.getElementById('modal-title');
    if (title) title.textContent = t(deps, conflictView ? 'campus_conflict_title' : 'campus_grades_title');
    if (conflictView) {
      box.innerHTML = conflictMarkup(conflictView.conflict);
      const answer = conflictView.answer;
      document.getElementById('grade-conflict-keep')!.addEventListener('click', () => answer(false));
      document.getElementById('grade-conflict-take')!.addEventListener('click', () => answer(true));
      document.getElementById('grade-conflict-keep')!.focus();
      return;
    }
    const records = storedRecords(deps);
    const avg = gradeAverages(records).weightedPositive;
    const sync = deps.portal?.supported() ? syncMarkup(records) : '';
    box.innerHTML =
      `<div class="grades-tool${stale ? ' is-stale' : ''}" data-stale="${stale}">` +
      `<p class="grades-average"><span class="grades-avg-symbol">Ø</span> <strong id="grades-average">${escapeHtml(formatAverage(avg, deps.language()))}</strong> <span>${escapeHtml(t(deps, 'campus_grades_weighted'))}</span></p>` +
      sync +
      listMarkup(records) +
      `<p class="grades-sum">${escapeHtml(t(deps, 'campus_grades_sum', { ects: formatEcts(passedEctsSum(records), deps.language()) }))}</p>` +
      formMarkup() +
      '</div>';
    wire(records);
    if (focusId) document.getElementById(focusId)?.focus();
    if (stale) box.querySelectorAll<HTMLButtonElement | HTMLInputElement>('button, input').forEach((el) => (el.disabled = true));
  };

  const currentStatus = (records: GradeRecord[]) =>
    syncStatus({
      tool: 'gpa',
      snapshot: deps.portal!.snapshot(),
      connected: deps.portal!.connected(),
      sessionFalse: deps.portal!.sessionFalse(),
      stored: records,
      now: (deps.now ?? Date.now)(),
      lang: deps.language(),
    });

  const syncMarkup = (records: GradeRecord[]): string => {
    const st = currentStatus(records);
    const state = busy ? 'busy' : st.state;
    const retry = state === 'err' ? ` · ${t(deps, 'campus_sync_retry')}` : '';
    const note = [status, st.note].filter((x) => x !== '').join(' ');
    return (
      `<div class="grades-sync"><button id="grades-sync" type="button" class="secondary-button" data-sync-state="${state}"${busy ? ' disabled' : ''}>` +
      `${escapeHtml(syncLabel(state, deps.language()) + retry)}</button>` +
      `<span id="grades-sync-status" class="sync-note" role="status">${escapeHtml(note)}</span></div>`
    );
  };

  const add = () => {
    const name = form.name.replace(/\s+/g, ' ').trim();
    if (name === '') error = t(deps, 'campus_grades_err_name');
    else if (!(form.ects >= ECTS_MIN && form.ects <= ECTS_MAX) || Math.round(form.ects * 2) !== form.ects * 2) error = t(deps, 'campus_grades_err_ects');
    else if (form.grade < 1 || form.grade > 5) error = t(deps, 'campus_grades_err_grade');
    else error = '';
    if (error) {
      render();
      return;
    }
    const record: GradeRecord = { name, grade: form.grade, ects: form.ects, key: name };
    if (save([...storedRecords(deps), record])) {
      logActivity({ code: 'gradeAdded', params: { grade: form.grade, course: name } }, 'success');
      form.name = '';
      form.ects = 4;
      form.grade = 0;
      render();
      document.getElementById('grade-add-name')?.focus();
    }
  };

  const wire = (records: GradeRecord[]) => {
    const box = content()!;
    box.querySelectorAll<HTMLButtonElement>('[data-edit]').forEach((b) =>
      b.addEventListener('click', () => {
        editing = editing === Number(b.dataset.edit) ? -1 : Number(b.dataset.edit);
        render();
      }),
    );
    box.querySelectorAll<HTMLButtonElement>('[data-done]').forEach((b) =>
      b.addEventListener('click', () => {
        editing = -1;
        render();
      }),
    );
    box.querySelectorAll<HTMLButtonElement>('[data-set-grade]').forEach((b) =>
      b.addEventListener('click', () => {
        const next = records.map((r) => ({ ...r }));
        next[Number(b.dataset.index)].grade = Number(b.dataset.setGrade);
        delete next[Number(b.dataset.index)].grade_text;
        save(next);
      }),
    );
    box.querySelectorAll<HTMLButtonElement>('[data-remove]').forEach((b) =>
      b.addEventListener('click', () => {
        editing = -1;
        save(records.filter((_, i) => i !== Number(b.dataset.remove)));
      }),
    );
    const name = document.getElementById('grade-add-name') as HTMLInputElement;
    name.addEventListener('input', () => (form.name = name.value));
    name.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        add();
      }
    });
    const ects = document.getElementById('grade-add-ects') as HTMLInputElement;
    ects.addEventListener('input', () => (form.ects = Number(ects.value)));
    box.querySelectorAll<HTMLButtonElement>('[data-ects-step]').forEach((b) =>
      b.addEventListener('click', () => {
        const base = Number.isFinite(form.ects) ? form.ects : 4;
        form.ects = Math.min(ECTS_MAX, Math.max(ECTS_MIN, Math.round((base + Number(b.dataset.ectsStep)) * 2) / 2));
        render();
      }),
    );
    box.querySelectorAll<HTMLButtonElement>('[data-form-grade]').forEach((b) =>
      b.addEventListener('click', () => {
        form.grade = Number(b.dataset.formGrade);
        render();
      }),
    );
    document.getElementById('grade-add-submit')!.addEventListener('click', add);
    document.getElementById('grades-sync')?.addEventListener('click', () => void runImport());
  };

  // Asks each conflict in turn; closing the dialog keeps the stored grade for the rest.
  const ask = (c: GradeConflict): Promise<boolean | null> =>
    new Promise((resolve) => {
      conflictView = {
        conflict: c,
        answer: (take) => {
          conflictView = null;
          resolve(take);
        },
      };
      render();
    });

  // `silent`: only the snapshot is refreshed, nothing is asked or stored.
  const runImport = async (silent = false) => {
    const portal = deps.portal;
    if (!portal || busy) return;
    if (portal.planActive()) {
      if (!silent) status = t(deps, 'campus_sync_plan_active');
      render();
      return;
    }
    if (!portal.supported() || !portal.connected()) {
      if (!silent) status = t(deps, 'campus_connect_first');
      render();
      return;
    }
    busy = true;
    status = '';
    render();
    let answer: unknown;
    try {
      answer = await portal.fetchGrades();
    } catch (err) {
      busy = false;
      portal.storeSnapshot(null, true);
      status = err instanceof Error ? err.message : String(err);
      render();
      return;
    }
    busy = false;
    if (!contextOk()) {
      status = textIn(deps.language(), 'session_expired') ?? '';
      render();
      return;
    }
    const imported = readGradeAnswer(answer);
    if (!imported) {
      portal.storeSnapshot(null, true);
      status = textIn(deps.language(), 'error_generic') ?? '';
      render();
      return;
    }
    portal.storeSnapshot(imported, false);
    if (silent) {
      render();
      return;
    }
    if (imported.length === 0) {
      logActivity({ code: 'noGrades' }, 'info');
      render();
      return;
    }
    const stored = storedRecords(deps);
    const take = new Set<number>();
    let asked = false;
    let closed = false;
    for (const c of gradeConflicts(stored, imported)) {
      if (closed) break;
      asked = true;
      const choice = await ask(c);
      if (choice === null) closed = true;
      else if (choice) take.add(c.importedIndex);
    }
    if (!contextOk()) return;
    const merged = mergeGrades(stored, imported, take);
    token = deps.store.token('grades');
    const changed = JSON.stringify(merged) !== JSON.stringify(stored);
    if (!save(merged)) return;
    logActivity({ code: 'gradesImported', params: { count: imported.length } }, 'success');
    if (changed && !asked) playConfirmation();
    applyCompletedEcts(completedEcts(imported));
  };

  // Completed ECTS from the imported grades go to the tracker when they are a whole number not
  // above its target; otherwise the tracker keeps its value and a warning says why.
  const applyCompletedEcts = (done: number) => {
    const ects = deps.store.read('ects');
    const target = typeof ects.target === 'number' ? ects.target : 180;
    const check = checkEctsEntry(done, target);
    if (!check.ok) {
      logActivity(check.reason === 'not_whole' ? { code: 'campus_ects_not_whole' } : { code: 'campus_ects_above_target', params: { target } }, 'warning');
      return;
    }
    if (ects.current === check.value) return;
    const result = deps.store.write('ects', { ...ects, current: check.value, target }, deps.store.token('ects'));
    if (!result.ok) showStudySaveError(result.code);
  };

  openModal(t(deps, 'campus_grades_title'), '', { variant: 'grades', returnFocus });
  render();
  if (deps.portal && wantsSilentSync(deps.portal, currentStatus(storedRecords(deps)))) void runImport(true);
  const offStore = deps.store.subscribe(() => {
    contextOk();
    token = deps.store.token('grades');
    if (!conflictView) render();
  });
  const onUniversity = () => {
    if (!contextOk()) render();
  };
  window.addEventListener(UNIVERSITY_CHANGE_EVENT, onUniversity);
  const offLang = onLanguageChange(render);
  const offClose = onModalClose(() => {
    open = false;
    conflictView?.answer(null);
    offStore();
    offLang();
    offClose();
    window.removeEventListener(UNIVERSITY_CHANGE_EVENT, onUniversity);
  });
}

export function closeGradesDialog(): void {
  if (isModalOpen()) closeModal();
}
