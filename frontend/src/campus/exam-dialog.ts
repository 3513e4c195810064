// The exam countdown dialog: flip counters (every second), the week strip with imported exams,
// an unfoldable month, previous / next exam, removing the countdown, adding an own exam and the
// import from the portal. Saves go through the study data store with the dialog's edit token.
import { logActivity } from '../activity-log';
import { onLanguageChange, textIn } from '../i18n';
import { parseZonedTime } from '../iso-time';
import { onModalClose, openModal } from '../modal';
import { UNIVERSITY_CHANGE_EVENT } from '../portal';
import type { EditToken } from '../study/store';
import {
  applyExamImport,
  chooseDay,
  clearTarget,
  countdown,
  examStops,
  importedExams,
  MANUAL_SOURCE,
  readExamAnswer,
  readExamArea,
  selectableRange,
  weekDays,
  weekNavigation,
  type ExamArea,
  type ExamRecord,
} from './exam';
import { addDays, daysInMonth, parseDate, viennaDate, viennaInstants, viennaIso, viennaWallTime, weekday } from './vienna-day';
import { syncLabel, syncStatus, wantsSilentSync, type ToolPortalState } from './sync-state';
import { escapeHtml, type CampusViewDeps } from './view-deps';

export const NAME_AUTOSAVE_MS = 400;

export interface ExamPortal extends ToolPortalState {
  universityId(): string | null;
  fetchExams(): Promise<unknown>;
}

export interface ExamDialogDeps extends CampusViewDeps {
  portal?: ExamPortal;
}

function t(deps: CampusViewDeps, key: string, params: Record<string, string | number> = {}): string {
  const text = textIn(deps.language(), key) ?? key;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

function toInstants(day: string, time: string): number[] {
  const d = parseDate(day);
  const m = /^(\d{2}):(\d{2})$/.exec(time);
  if (!d || !m) return [];
  return viennaInstants({ ...d, hour: Number(m[1]), minute: Number(m[2]), second: 0 });
}

function dayLabel(deps: CampusViewDeps, day: string, options: Intl.DateTimeFormatOptions): string {
  const d = parseDate(day)!;
  return new Intl.DateTimeFormat(deps.language() === 'de' ? 'de-AT' : 'en-GB', { ...options, timeZone: 'UTC' }).format(
    new Date(Date.UTC(d.year, d.month - 1, d.day)),
  );
}

function timeLabel(deps: CampusViewDeps, at: number): string {
  return new Intl.DateTimeFormat(deps.language() === 'de' ? 'de-AT' : 'en-GB', {
    timeZone: 'Europe/Vienna',
    weekday: 'short',
    day: '2-digit',
    month: '2-digit',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  }).format(new Date(at));
}

export function openExamDialog(deps: ExamDialogDeps, returnFocus?: HTMLElement | null): void {
  const now = deps.now ?? Date.now;
  const openedIn = deps.context();
  let token: EditToken = deps.store.token('exam');
  let open = true;
  let stale = false;
  let weekOffset = 0;
  let monthOpen = false;
  let error = '';
  let status = '';
  let busy = false;
  let nameTimer: ReturnType<typeof setTimeout> | null = null;
  const fields = { name: '', time: '08:00', addName: '', addDate: '', addTime: '08:00' };

  const area = (): ExamArea => readExamArea(deps.store.read('exam'));
  // The time field follows the target's Vienna time.
  const followTarget = () => {
    const at = parseZonedTime(area().date);
    if (at === null) return;
    const w = viennaWallTime(at);
    fields.time = `${String(w.hour).padStart(2, '0')}:${String(w.minute).padStart(2, '0')}`;
  };
  fields.name = area().name;
  const target = parseZonedTime(area().date);
  followTarget();
  if (target !== null) {
    const today = viennaDate(now());
    weekOffset = Math.max(0, Math.floor((Date.parse(`${weekDays(viennaDate(target))[0]}T00:00:00Z`) - Date.parse(`${weekDays(today)[0]}T00:00:00Z`)) / (7 * 86_400_000)));
  }

  const content = () => document.getElementById('modal-content');
  const contextOk = () => {
    if (!stale && deps.context() !== openedIn) stale = true;
    return !stale;
  };

  const save = (next: ExamArea, failureKey = 'campus_exam_save_failed'): boolean => {
    if (!contextOk()) {
      render();
      return false;
    }
    const result = deps.store.write('exam', next, token);
    if (!result.ok) {
      error = t(deps, failureKey);
      render();
      return false;
    }
    token = result.token;
    error = '';
    followTarget();
    render();
    return true;
  };

  const examsOn = (day: string, exams: readonly ExamRecord[]) =>
    exams.filter((e) => {
      const at = parseZonedTime(e.startsAt);
      return at !== null && at > now() && viennaDate(at) === day;
    });

  const dayButton = (day: string, a: ExamArea, imported: readonly ExamRecord[], format: Intl.DateTimeFormatOptions) => {
    const { first, last } = selectableRange(now());
    const onDay = examsOn(day, imported);
    const targetAt = parseZonedTime(a.date);
    const isTarget = targetAt !== null && viennaDate(targetAt) === day;
    const names = onDay.map((e) => `${e.name} ${t(deps, 'campus_exam_from_lpis')}`).join(', ');
    const label = dayLabel(deps, day, { weekday: 'long', day: 'numeric', month: 'long' }) + (names ? ` · ${names}` : '');
    const disabled = day < first || day > last;
    return (
      `<button type="button" class="exam-day${onDay.length ? ' has-exam' : ''}" data-day="${day}" aria-pressed="${isTarget}"` +
      ` aria-label="${escapeHtml(label)}" title="${escapeHtml(label)}"${disabled ? ' disabled' : ''}>` +
      `${escapeHtml(dayLabel(deps, day, format))}${onDay.length ? '<span class="exam-dot" aria-hidden="true"></span>' : ''}</button>`
    );
  };

  const counterMarkup = () => {
    const c = countdown(area().date, now());
    const values = c.kind === 'ahead' ? [c.days, c.hours, c.minutes] : [0, 0, 0];
    const labels = [t(deps, values[0] === 1 ? 'campus_exam_day' : 'campus_exam_days'), t(deps, 'campus_exam_hours'), t(deps, 'campus_exam_minutes')];
    return values
      .map((v, i) => `<div class="flip-counter"><span class="flip-value" data-counter="${i}">${String(v).padStart(2, '0')}</span><span class="flip-label" data-counter-label="${i}">${escapeHtml(labels[i])}</span></div>`)
      .join('');
  };

  const render = () => {
    const box = content();
    if (!box || !open) return;
    const focusKey = document.activeElement instanceof HTMLElement ? document.activeElement.id || document.activeElement.dataset.day || '' : '';
    const a = area();
    const imported = importedExams(a);
    const all = [...imported, ...(a.imports[MANUAL_SOURCE] ?? [])];
    const today = viennaDate(now());
    const week = weekDays(today, weekOffset);
    const nav = weekNavigation(week[0], now());
    const targetAt = parseZonedTime(a.date);
    const stops = examStops(all, a.date ? { date: a.date, name: a.name } : null, now());
    const at = stops.findIndex((s) => targetAt !== null && s.at === targetAt && s.name === a.name);
    const monthDay = parseDate(week[3])!;
    const monthFirst = `${monthDay.year}-${String(monthDay.month).padStart(2, '0')}-01`;
    const month = Array.from({ length: daysInMonth(monthDay.year, monthDay.month) }, (_, i) => addDays(monthFirst, i));
    const sync = deps.portal?.supported() ? syncMarkup(a) : '';
    box.innerHTML =
      `<div class="exam-tool${stale ? ' is-stale' : ''}" data-stale="${stale}">` +
      `<div class="flip-row" role="timer" aria-live="off">${counterMarkup()}</div>` +
      `<p class="exam-target">${targetAt !== null ? `${escapeHtml(a.name || t(deps, 'campus_exam_untitled'))} · ${escapeHtml(timeLabel(deps, targetAt))}` : escapeHtml(t(deps, 'campus_exam_not_set'))}</p>` +
      `<div class="exam-fields"><input id="exam-name" type="text" maxlength="500" aria-label="${escapeHtml(t(deps, 'campus_exam_name'))}" placeholder="${escapeHtml(t(deps, 'campus_exam_name'))}" value="${escapeHtml(fields.name)}">` +
      `<input id="exam-time" type="time" aria-label="${escapeHtml(t(deps, 'campus_exam_time'))}" value="${escapeHtml(fields.time)}"></div>` +
      `<div class="exam-nav"><button id="exam-prev" type="button" class="text-button"${at > 0 || (at < 0 && stops.length > 0) ? '' : ' disabled'}>‹ ${escapeHtml(t(deps, 'campus_exam_previous'))}</button>` +
      `<button id="exam-next" type="button" class="text-button"${at >= 0 && at < stops.length - 1 ? '' : at < 0 && stops.length > 0 ? '' : ' disabled'}>${escapeHtml(t(deps, 'campus_exam_next'))} ›</button></div>` +
      `<div class="week-strip"><button id="week-earlier" type="button" class="icon-button" aria-label="${escapeHtml(t(deps, 'campus_exam_earlier_week'))}"${nav.earlier ? '' : ' disabled'}>‹</button>` +
      week.map((d) => dayButton(d, a, imported, { weekday: 'short', day: 'numeric' })).join('') +
      `<button id="week-later" type="button" class="icon-button" aria-label="${escapeHtml(t(deps, 'campus_exam_later_week'))}"${nav.later ? '' : ' disabled'}>›</button></div>` +
      `<button id="exam-month-toggle" type="button" class="text-button" aria-expanded="${monthOpen}" aria-controls="exam-month">${escapeHtml(t(deps, 'campus_exam_month'))}</button>` +
      `<div id="exam-month" class="exam-month"${monthOpen ? '' : ' hidden'}>${'<span aria-hidden="true"></span>'.repeat(weekday(monthFirst))}${month.map((d) => dayButton(d, a, imported, { day: 'numeric' })).join('')}</div>` +
      `<p id="exam-error" class="field-error" role="alert"${error ? '' : ' hidden'}>${escapeHtml(error)}</p>` +
      sync +
      `<button id="exam-remove" type="button" class="secondary-button"${a.date ? '' : ' disabled'}>${escapeHtml(t(deps, 'campus_exam_remove'))}</button>` +
      `<div class="exam-add" role="group" aria-labelledby="exam-add-title"><h3 id="exam-add-title">${escapeHtml(t(deps, 'campus_exam_add'))}</h3>` +
      `<input id="exam-add-name" type="text" maxlength="500" aria-label="${escapeHtml(t(deps, 'campus_exam_name'))}" placeholder="${escapeHtml(t(deps, 'campus_exam_name'))}" value="${escapeHtml(fields.addName)}">` +
      `<input id="exam-add-date" type="date" min="${today}" max="${selectableRange(now()).last}" aria-label="${escapeHtml(t(deps, 'campus_exam_date'))}" value="${escapeHtml(fields.addDate)}">` +
      `<input id="exam-add-time" type="time" aria-label="${escapeHtml(t(deps, 'campus_exam_time'))}" value="${escapeHtml(fields.addTime)}">` +
      `<button id="exam-add-submit" type="button" class="primary-button">${escapeHtml(t(deps, 'campus_exam_add'))}</button></div></div>`;
    wire(stops, at);
    if (stale) box.querySelectorAll<HTMLButtonElement | HTMLInputElement>('button, input').forEach((el) => (el.disabled = true));
    if (focusKey) (document.getElementById(focusKey) ?? box.querySelector<HTMLElement>(`[data-day="${focusKey}"]`))?.focus();
  };

  const currentStatus = (a: ExamArea) =>
    syncStatus({
      tool: 'exam',
      snapshot: deps.portal!.snapshot(),
      connected: deps.portal!.connected(),
      sessionFalse: deps.portal!.sessionFalse(),
      stored: a,
      now: now(),
      lang: deps.language(),
    });

  const syncMarkup = (a: ExamArea): string => {
    const st = currentStatus(a);
    const state = busy ? 'busy' : st.state;
    const retry = state === 'err' ? ` · ${t(deps, 'campus_sync_retry')}` : '';
    const note = [status, st.note].filter((x) => x !== '').join(' ');
    return (
      `<div class="grades-sync"><button id="exam-sync" type="button" class="secondary-button" data-sync-state="${state}"${busy ? ' disabled' : ''}>` +
      `${escapeHtml(syncLabel(state, deps.language()) + retry)}</button>` +
      `<span id="exam-sync-status" class="sync-note" role="status">${escapeHtml(note)}</span></div>`
    );
  };

  const logSaved = (name: string) =>
    logActivity({ code: 'examSaved', params: { exam: name.trim() || t(deps, 'campus_exam_untitled') } }, 'success');

  // Saves a typed name of the current target (also when the dialog closes before the delay).
  const flushName = () => {
    if (nameTimer) clearTimeout(nameTimer);
    nameTimer = null;
    const a = area();
    if (!a.date || a.name === fields.name) return;
    const own = (a.imports[MANUAL_SOURCE] ?? []).map((e) =>
      e.name === a.name && parseZonedTime(e.startsAt) === parseZonedTime(a.date) && fields.name.trim() !== '' ? { ...e, name: fields.name } : e,
    );
    const imports = { ...a.imports };
    if (own.length) imports[MANUAL_SOURCE] = own;
    save({ ...a, name: fields.name, imports });
  };

  const pickDay = (day: string) => {
    const r = chooseDay(area(), day, fields.name, fields.time, now(), toInstants, viennaIso);
    if (!r.ok) {
      error = t(deps, 'campus_exam_range');
      render();
      return;
    }
    fields.name = r.area.name;
    if (save(r.area)) logSaved(r.area.name);
  };

  const wire = (stops: Array<{ at: number; name: string }>, at: number) => {
    const box = content()!;
    box.querySelectorAll<HTMLButtonElement>('[data-day]').forEach((b) => b.addEventListener('click', () => pickDay(b.dataset.day!)));
    const name = document.getElementById('exam-name') as HTMLInputElement;
    name.addEventListener('input', () => {
      fields.name = name.value;
      if (nameTimer) clearTimeout(nameTimer);
      if (!area().date) return;
      nameTimer = setTimeout(flushName, NAME_AUTOSAVE_MS);
    });
    const time = document.getElementById('exam-time') as HTMLInputElement;
    time.addEventListener('change', () => (fields.time = time.value || '08:00'));
    document.getElementById('week-earlier')!.addEventListener('click', () => {
      weekOffset -= 1;
      render();
    });
    document.getElementById('week-later')!.addEventListener('click', () => {
      weekOffset += 1;
      render();
    });
    document.getElementById('exam-month-toggle')!.addEventListener('click', () => {
      monthOpen = !monthOpen;
      render();
    });
    const go = (index: number) => {
      const stop = stops[index];
      if (!stop) return;
      const a = area();
      const exam = [...importedExams(a), ...(a.imports[MANUAL_SOURCE] ?? [])].find((e) => parseZonedTime(e.startsAt) === stop.at && e.name === stop.name);
      const date = exam?.startsAt ?? a.date;
      fields.name = stop.name;
      if (save({ ...a, date, name: stop.name })) logSaved(stop.name);
    };
    document.getElementById('exam-prev')!.addEventListener('click', () => go(at < 0 ? stops.length - 1 : at - 1));
    document.getElementById('exam-next')!.addEventListener('click', () => go(at < 0 ? 0 : at + 1));
    document.getElementById('exam-remove')!.addEventListener('click', () => {
      fields.name = '';
      if (save(clearTarget(area()))) logActivity({ code: 'examReset' }, 'info');
    });
    const addName = document.getElementById('exam-add-name') as HTMLInputElement;
    const addDate = document.getElementById('exam-add-date') as HTMLInputElement;
    const addTime = document.getElementById('exam-add-time') as HTMLInputElement;
    addName.addEventListener('input', () => (fields.addName = addName.value));
    addDate.addEventListener('change', () => (fields.addDate = addDate.value));
    addTime.addEventListener('change', () => (fields.addTime = addTime.value || '08:00'));
    document.getElementById('exam-add-submit')!.addEventListener('click', () => {
      fields.addName = addName.value;
      fields.addDate = addDate.value;
      fields.addTime = addTime.value || '08:00';
      const r = chooseDay(
        { ...area(), imports: { ...area().imports } },
        fields.addDate,
        fields.addName.trim() === '' ? '' : fields.addName,
        fields.addTime,
        now(),
        toInstants,
        viennaIso,
      );
      if (!r.ok || !parseDate(fields.addDate)) {
        error = t(deps, 'campus_exam_range');
        render();
        return;
      }
      fields.name = r.area.name;
      fields.addName = '';
      fields.addDate = '';
      if (save(r.area)) logSaved(r.area.name);
    });
    document.getElementById('exam-sync')?.addEventListener('click', () => void runImport());
  };

  const runImport = async () => {
    const portal = deps.portal;
    if (!portal || busy) return;
    if (portal.planActive()) {
      status = t(deps, 'campus_sync_plan_active');
      render();
      return;
    }
    const source = portal.universityId();
    if (!portal.supported() || !portal.connected() || !source) {
      status = t(deps, 'campus_exam_sync_failed');
      render();
      return;
    }
    busy = true;
    status = '';
    render();
    let answer: unknown;
    try {
      answer = await portal.fetchExams();
    } catch {
      answer = undefined;
    }
    busy = false;
    const exams = readExamAnswer(answer);
    if (!contextOk()) {
      status = textIn(deps.language(), 'session_expired') ?? '';
      render();
      return;
    }
    if (!exams) {
      portal.storeSnapshot(null, true);
      status = t(deps, 'campus_exam_sync_failed');
      render();
      return;
    }
    portal.storeSnapshot(exams, false);
    token = deps.store.token('exam');
    const next = applyExamImport(area(), source, exams, now());
    fields.name = next.name;
    save(next, 'campus_exam_imports_failed');
  };

  openModal(t(deps, 'campus_exam_dialog_title'), '', { variant: 'exam', returnFocus });
  render();
  if (deps.portal && wantsSilentSync(deps.portal, currentStatus(area()))) void runImport();
  const tick = setInterval(() => {
    const box = content();
    if (!box || !open) return;
    const c = countdown(area().date, now());
    const values = c.kind === 'ahead' ? [c.days, c.hours, c.minutes] : [0, 0, 0];
    values.forEach((v, i) => {
      const el = box.querySelector(`[data-counter="${i}"]`);
      if (el) el.textContent = String(v).padStart(2, '0');
    });
    const dayLabelEl = box.querySelector('[data-counter-label="0"]');
    if (dayLabelEl) dayLabelEl.textContent = t(deps, values[0] === 1 ? 'campus_exam_day' : 'campus_exam_days');
  }, 1000);
  const offStore = deps.store.subscribe(() => {
    contextOk();
    token = deps.store.token('exam');
    render();
  });
  const onUniversity = () => {
    if (!contextOk()) render();
  };
  window.addEventListener(UNIVERSITY_CHANGE_EVENT, onUniversity);
  const offLang = onLanguageChange(() => {
    const title = document.getElementById('modal-title');
    if (title) title.textContent = t(deps, 'campus_exam_dialog_title');
    render();
  });
  const offClose = onModalClose(() => {
    if (nameTimer) flushName();
    open = false;
    clearInterval(tick);
    offStore();
    offLang();
    offClose();
    window.removeEventListener(UNIVERSITY_CHANGE_EVENT, onUniversity);
  });
}
