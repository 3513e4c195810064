// The dashboard's grade, ECTS and exam cards and the tools behind them.
import { initCampusCards } from './cards';
import { openEctsDialog } from './ects-dialog';
import type { CampusViewDeps } from './view-deps';

export type { CampusStore, CampusViewDeps } from './view-deps';

// Fills the stat cards and opens the ECTS tracker from its card. Returns the stop function.
export function initCampusViews(deps: CampusViewDeps): () => void {
  const cards = initCampusCards(deps);
  const ectsButton = document.getElementById('btn-ects');
  const onEcts = () => openEctsDialog(deps, ectsButton);
  ectsButton?.addEventListener('click', onEcts);
  return () => {
    cards.dispose();
    ectsButton?.removeEventListener('click', onEcts);
  };
}
