// Test page driver: the campus views against an in-memory store; the page test scripts answers
// through window.__campus.
import '../../../src/styles.css';
import { initActivityLog } from '../../../src/activity-log';
import { applyTranslations, currentLanguage, setLanguage } from '../../../src/i18n';
import { initModal } from '../../../src/modal';
import { initCampusViews } from '../../../src/campus';
import { memoryStore } from '../../../src/campus/test-store';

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
initCampusViews(
  { store, language: currentLanguage, context: () => h.context, now: () => h.now ?? Date.now() },
  {
    supported: () => true,
    connected: () => true,
    fetchGrades: async () => {
      if (h.gradeError) throw new Error(h.gradeError);
      return h.gradeAnswer;
    },
    storeSnapshot: (records, failed) => h.snapshots.push({ records, failed }),
  },
  {
    supported: () => true,
    connected: () => true,
    universityId: () => 'wu',
    fetchExams: async () => h.examAnswer,
    storeSnapshot: (exams, failed) => h.snapshots.push({ exams, failed }),
  },
);
document.body.dataset.ready = 'true';
