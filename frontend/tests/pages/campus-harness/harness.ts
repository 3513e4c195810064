// Test page driver: the campus views against an in-memory store; the page test scripts answers
// through window.__campus.
import '../../../src/styles.css';
import { initActivityLog } from '../../../src/activity-log';
import { applyTranslations, currentLanguage, setLanguage } from '../../../src/i18n';
import { initModal } from '../../../src/modal';
import { initCampusViews } from '../../../src/campus';
import { memoryStore } from '../../../src/campus/test-store';
import { initNextStepCard } from '../../../src/guidance/card';
import { initStartGuide } from '../../../src/guidance/guide-view';
import { nextSnapshot, type PortalSnapshot } from '../../../src/campus/sync-state';

interface Harness {
  context: string;
  now: number | null;
  gradeAnswer: unknown;
  gradeError: string | null;
  examAnswer: unknown;
  snapshots: unknown[];
  store: ReturnType<typeof memoryStore>;
  setLanguage: typeof setLanguage;
}

declare global {
  interface Window {
    __campus: Harness;
  }
}

const params = new URLSearchParams(location.search);
const store = memoryStore(JSON.parse(params.get('data') ?? '{}'));
const h: Harness = { context: 'acc-1:wu', now: null, gradeAnswer: [], gradeError: null, examAnswer: [], snapshots: [], store, setLanguage };
window.__campus = h;
setLanguage(params.get('lang') === 'en' ? 'en' : 'de');
applyTranslations();
initActivityLog();
initModal();
const snaps: Record<string, PortalSnapshot | null> = { gpa: null, ects: null, exam: null };
const state = (tool: 'gpa' | 'ects' | 'exam') => ({
  supported: () => true,
  connected: () => true,
  sessionFalse: () => false,
  planActive: () => false,
  snapshot: () => snaps[tool],
  storeSnapshot: (data: unknown, failed: boolean) => {
    h.snapshots.push({ tool, data, failed });
    snaps[tool] = nextSnapshot(snaps[tool], data, failed, Date.now());
  },
});
async function fetchGrades(): Promise<unknown> {
  if (h.gradeError) throw new Error(h.gradeError);
  return h.gradeAnswer;
}
initCampusViews(
  { store, language: currentLanguage, context: () => h.context, now: () => h.now ?? Date.now() },
  {
    grades: { ...state('gpa'), fetchGrades },
    ects: { ...state('ects'), fetchGrades },
    exam: { ...state('exam'), universityId: () => 'wu', fetchExams: async () => h.examAnswer },
  },
);
if (params.get('guidance') === '1') {
  // Planner inputs as the plan form would report them: a course and time entered.
  const base = Date.now();
  initNextStepCard(document.getElementById('planner-bento-container')!, {
    inputs: () => ({
      now: Date.now(),
      blocked: false,
      planActive: false,
      lastResultUnclear: false,
      history: { status: 'read', entries: [] },
      wishListFocused: false,
      catalogEmpty: false,
      session: 'true',
      courseText: '5141',
      course: { number: '5141', done: false },
      backupText: '',
      backupValid: false,
      timingValid: true,
      packages: [],
      visibleHelp: new Set(),
    }),
    actions: { 'review-plan': () => document.getElementById('btn-start-sniper')?.focus() },
    language: currentLanguage,
  });
  let acks = { welcome: false, days: [] as string[], soon: [] as number[] };
  initStartGuide({
    eligible: () => true,
    openings: () => [base + 10 * 60_000],
    quietTimes: () => [],
    loadAcks: () => acks,
    saveAcks: (a) => (acks = a),
    anchor: () => document.getElementById('btn-start-sniper'),
    language: currentLanguage,
  });
}
document.body.dataset.ready = 'true';
