// The dashboard's grade, ECTS and exam cards and the tools behind them.
import { initCampusCards } from './cards';
import { openEctsDialog } from './ects-dialog';
import { openGradesDialog, type GradePortal } from './grades-dialog';
import type { CampusViewDeps } from './view-deps';

export type { CampusStore, CampusViewDeps } from './view-deps';
export type { GradePortal } from './grades-dialog';

// Fills the stat cards and opens the ECTS tracker and the grade list from their cards. Returns
// the stop function.
export function initCampusViews(deps: CampusViewDeps, gradePortal?: GradePortal): () => void {
  const cards = initCampusCards(deps);
  const ectsButton = document.getElementById('btn-ects');
  const gpaButton = document.getElementById('btn-gpa');
  const onEcts = () => openEctsDialog(deps, ectsButton);
  const onGpa = () => openGradesDialog({ ...deps, portal: gradePortal }, gpaButton);
  ectsButton?.addEventListener('click', onEcts);
  gpaButton?.addEventListener('click', onGpa);
  return () => {
    cards.dispose();
    ectsButton?.removeEventListener('click', onEcts);
    gpaButton?.removeEventListener('click', onGpa);
  };
}
