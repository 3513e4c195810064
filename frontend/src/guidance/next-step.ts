// The next-step card's decision: from the planner's inputs to the one suggested step.

export type NextStepId =
  | 'resolve-uncertain'
  | 'refresh-status'
  | 'connect-university'
  | 'resume-package'
  | 'choose-course'
  | 'fix-backup'
  | 'fix-timing'
  | 'review-plan';

export const HISTORY_STATES = ['starting', 'armed', 'submitting', 'finished', 'cancelled_before_start'] as const;
export type HistoryState = (typeof HISTORY_STATES)[number];

export interface HistoryEntry {
  target_lv: string;
  state: HistoryState;
  outcome?: string;
  is_fallback?: boolean;
  started_at?: string;
  completed_at?: string;
  waitlisted_lvs?: string[];
}

export type HistoryRead = { status: 'unread' } | { status: 'failed' } | { status: 'read'; entries: readonly HistoryEntry[] };

// A saved semester-plan course as the card weighs it.
export interface PackageCourse {
  planKey: string;
  number: string;
  title: string;
  backup?: string;
  status: string; // catalog status: "open", "full", "upcoming", ...
  opensAt: number | null;
  closesAt: number | null;
  done: boolean;
}

export interface NextStepInput {
  now: number;
  // Everything outside the planner that hides the card: account not ready, unsupported university,
  // hidden dashboard, maintenance not confirmed normal, update screen, dialog, tour, confirmation.
  blocked: boolean;
  planActive: boolean;
  lastResultUnclear: boolean;
  history: HistoryRead;
  wishListFocused: boolean;
  catalogEmpty: boolean;
  session: 'true' | 'false' | 'unknown';
  courseText: string;
  // The entered course when it is a current selection.
  course: { number: string; done: boolean } | null;
  backupText: string;
  backupValid: boolean;
  timingValid: boolean;
  packages: readonly PackageCourse[];
  // Steps whose help text is already visible elsewhere (a field error, the session banner).
  visibleHelp: ReadonlySet<NextStepId>;
}

export interface TextRef {
  key: string;
  params?: Record<string, string>;
}

export interface NextStep {
  id: NextStepId;
  title: TextRef;
  // `lead` (the course title) goes before the detail text.
  detail: TextRef & { lead?: string };
  button: TextRef;
  // The course handed to the pickers by resume-package.
  pkg?: PackageCourse;
}

const ACTIVE_STATES: ReadonlySet<string> = new Set(['starting', 'armed', 'submitting']);
const SETTLED_STATES: ReadonlySet<string> = new Set(['finished', 'cancelled_before_start']);

// Reads a history answer's entries; entries with an unknown state are left out. Null when the
// answer is not a history at all.
export function readHistoryEntries(answer: unknown): HistoryEntry[] | null {
  if (!answer || typeof answer !== 'object') return null;
  const list = (answer as { entries?: unknown }).entries;
  if (!Array.isArray(list)) return null;
  const out: HistoryEntry[] = [];
  for (const item of list) {
    if (!item || typeof item !== 'object') continue;
    const e = item as Record<string, unknown>;
    if (typeof e.state !== 'string' || !(HISTORY_STATES as readonly string[]).includes(e.state)) continue;
    out.push({
      target_lv: typeof e.target_lv === 'string' ? e.target_lv : '',
      state: e.state as HistoryState,
      outcome: typeof e.outcome === 'string' ? e.outcome : undefined,
      is_fallback: e.is_fallback === true,
      started_at: typeof e.started_at === 'string' ? e.started_at : undefined,
      completed_at: typeof e.completed_at === 'string' ? e.completed_at : undefined,
      waitlisted_lvs: Array.isArray(e.waitlisted_lvs) ? e.waitlisted_lvs.filter((x): x is string => typeof x === 'string') : undefined,
    });
  }
  return out;
}

// Saved courses not yet done that are open now or open later: open ones by earliest closing,
// then upcoming ones by earliest opening, then by plan key and number.
export function resumeCandidates(packages: readonly PackageCourse[], now: number): PackageCourse[] {
  const open: PackageCourse[] = [];
  const later: PackageCourse[] = [];
  for (const p of packages) {
    if (p.done) continue;
    if ((p.status === 'open' || p.status === 'full') && p.closesAt !== null && p.closesAt > now) open.push(p);
    else if (p.opensAt !== null && p.opensAt > now) later.push(p);
  }
  const tie = (a: PackageCourse, b: PackageCourse) =>
    a.planKey < b.planKey ? -1 : a.planKey > b.planKey ? 1 : a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
  open.sort((a, b) => a.closesAt! - b.closesAt! || tie(a, b));
  later.sort((a, b) => a.opensAt! - b.opensAt! || tie(a, b));
  return [...open, ...later];
}

function step(id: NextStepId, title: string, detail: string, button: string, params?: Record<string, string>): NextStep {
  return { id, title: { key: title, params }, detail: { key: detail, params }, button: { key: button, params } };
}

const CONNECT = (): NextStep => step('connect-university', 'next_connect_title', 'next_connect_detail', 'next_connect_button');

// The suggested step, or null when the card shows nothing. `formatTime` writes an opening time
// for "Ab <time>".
export function nextStep(input: NextStepInput, formatTime: (ms: number) => string = (ms) => new Date(ms).toISOString()): NextStep | null {
  if (input.blocked || input.planActive) return null;
  const entries = input.history.status === 'read' ? input.history.entries : [];
  if (entries.some((e) => ACTIVE_STATES.has(e.state))) return null;
  const chosen = pick(input, entries, formatTime);
  if (!chosen || input.visibleHelp.has(chosen.id)) return null;
  return chosen;
}

function pick(input: NextStepInput, entries: readonly HistoryEntry[], formatTime: (ms: number) => string): NextStep | null {
  if (input.lastResultUnclear || entries.some((e) => e.outcome === 'uncertain')) {
    return step('resolve-uncertain', 'next_resolve_title', 'next_resolve_detail', 'next_resolve_button');
  }
  if (input.history.status === 'failed') return step('refresh-status', 'next_refresh_title', 'next_refresh_detail', 'next_refresh_button');
  if (input.history.status === 'unread' || entries.some((e) => !SETTLED_STATES.has(e.state)) || input.wishListFocused) return null;
  if (input.catalogEmpty && input.session === 'false') return CONNECT();

  const courseText = input.courseText.trim();
  const after = courseText !== '' && input.course?.done === true;
  if (courseText === '' || after) {
    const pkg = resumeCandidates(input.packages, input.now)[0];
    if (pkg) {
      const params = { number: pkg.number };
      const state =
        pkg.status === 'open' && pkg.closesAt !== null && pkg.closesAt > input.now
          ? { key: 'next_resume_open' }
          : pkg.status === 'full' && pkg.closesAt !== null && pkg.closesAt > input.now
            ? { key: 'next_resume_full' }
            : { key: 'next_resume_from', params: { time: formatTime(pkg.opensAt!) } };
      return {
        id: 'resume-package',
        title: { key: after ? 'next_resume_title_after' : 'next_resume_title', params },
        detail: { lead: pkg.title, ...state },
        button: { key: after ? 'next_resume_button_after' : 'next_resume_button', params },
        pkg,
      };
    }
  }
  if (courseText === '' || !input.course) {
    const detail = input.catalogEmpty ? 'next_choose_detail_empty' : courseText !== '' ? 'next_choose_detail_invalid' : 'next_choose_detail';
    return step('choose-course', 'next_choose_title', detail, input.catalogEmpty ? 'next_choose_button_empty' : 'next_choose_button');
  }
  if (input.session === 'false') return CONNECT();
  if (input.backupText.trim() !== '' && !input.backupValid) return step('fix-backup', 'next_backup_title', 'next_backup_detail', 'next_backup_button');
  if (!input.timingValid) return step('fix-timing', 'next_timing_title', 'next_timing_detail', 'next_timing_button');
  return step(
    'review-plan',
    'next_review_title',
    input.session === 'unknown' ? 'next_review_detail_unknown' : 'next_review_detail',
    'next_review_button',
    { number: input.course.number },
  );
}

export type ProgressMark = 'done' | 'current' | 'open';

// The progress line "LV", "Termin", "Start".
export function stepProgress(input: Pick<NextStepInput, 'course' | 'backupText' | 'backupValid' | 'timingValid'>): [ProgressMark, ProgressMark, ProgressMark] {
  const courseDone = !!input.course && (input.backupText.trim() === '' || input.backupValid);
  const timeDone = courseDone && input.timingValid;
  const marks: ProgressMark[] = [courseDone ? 'done' : 'current', timeDone ? 'done' : courseDone ? 'current' : 'open', timeDone ? 'current' : 'open'];
  return marks as [ProgressMark, ProgressMark, ProgressMark];
}

export type HistoryStatusKey = 'success' | 'uncertain' | 'submitting' | 'cancelled' | 'armed' | 'failed' | 'interrupted' | 'other';

// The state word of a history entry in the status dialog.
export function historyStatus(entry: Pick<HistoryEntry, 'state' | 'outcome'>): HistoryStatusKey {
  if (entry.outcome === 'success') return 'success';
  if (entry.outcome === 'uncertain') return 'uncertain';
  if (entry.state === 'submitting') return 'submitting';
  if (entry.outcome === 'cancelled' || entry.state === 'cancelled_before_start') return 'cancelled';
  if (entry.state === 'armed' || entry.state === 'starting') return 'armed';
  if (entry.outcome === 'interrupted') return 'interrupted';
  if (entry.outcome === 'failed') return 'failed';
  return 'other';
}
