// The dashboard's grade, ECTS and exam cards and the tools behind them.
import { initCampusCards } from './cards';
import { openEctsDialog, type EctsPortal } from './ects-dialog';
import { openExamDialog, type ExamPortal } from './exam-dialog';
import { openGradesDialog, type GradePortal } from './grades-dialog';
import type { CampusViewDeps } from './view-deps';

export type { CampusStore, CampusViewDeps } from './view-deps';
export type { GradePortal } from './grades-dialog';
export type { ExamPortal } from './exam-dialog';
export type { EctsPortal } from './ects-dialog';

// Fills the stat cards and opens the ECTS tracker, the grade list and the exam countdown from
// their cards. Returns the stop function.
export function initCampusViews(
  deps: CampusViewDeps,
  portals: { grades?: GradePortal; ects?: EctsPortal; exam?: ExamPortal } = {},
): () => void {
  const cards = initCampusCards(deps);
  const ectsButton = document.getElementById('btn-ects');
  const gpaButton = document.getElementById('btn-gpa');
  const onEcts = () => openEctsDialog({ ...deps, portal: portals.ects }, ectsButton);
  const examButton = document.getElementById('btn-exam');
  const onGpa = () => openGradesDialog({ ...deps, portal: portals.grades }, gpaButton);
  const onExam = () => openExamDialog({ ...deps, portal: portals.exam }, examButton);
  ectsButton?.addEventListener('click', onEcts);
  gpaButton?.addEventListener('click', onGpa);
  examButton?.addEventListener('click', onExam);
  return () => {
    cards.dispose();
    ectsButton?.removeEventListener('click', onEcts);
    gpaButton?.removeEventListener('click', onGpa);
    examButton?.removeEventListener('click', onExam);
  };
}
