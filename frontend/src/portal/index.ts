// The page's university selection (one per page) and the university access panel.
import { frontendProfile } from '../config';
import { createUniversityPanel, type UniversityPanel } from './panel';
import { createUniversitySelection, type UniversitySelection } from './selection';

export type { UniversityChange, UniversityListener, SelectResult } from './selection';
export { UNIVERSITY_CHANGE_EVENT } from './selection';
export type { University } from './universities';
export { findUniversity, universityDisplayName, universityList } from './universities';

const memory = new Map<string, string>();
const memoryStorage = {
  getItem: (key: string) => memory.get(key) ?? null,
  setItem: (key: string, value: string) => void memory.set(key, value),
  removeItem: (key: string) => void memory.delete(key),
};

function storage(kind: 'localStorage' | 'sessionStorage') {
  try {
    return window[kind] ?? memoryStorage;
  } catch {
    return memoryStorage;
  }
}

const local = storage('localStorage');
const session = storage('sessionStorage');

export const selection: UniversitySelection = createUniversitySelection({
  local,
  session,
  profile: frontendProfile,
  dispatch: (event) => window.dispatchEvent(event),
});

export const getSelectedUniversity = selection.getSelectedUniversity;
export const setSelectedUniversity = selection.setSelectedUniversity;
export const setUniversityForAuthenticatedUser = selection.setUniversityForAuthenticatedUser;
export const clearUniversityForAuthenticatedUser = selection.clearUniversityForAuthenticatedUser;
export const isEnrollmentSupported = selection.isEnrollmentSupported;
export const getEnrollmentInProgress = selection.getEnrollmentInProgress;
export const setEnrollmentInProgress = selection.setEnrollmentInProgress;
export const getUniversityUserId = selection.getUniversityUserId;
export const getUnmappedLegacyPortal = selection.getUnmappedLegacyPortal;
export const subscribeUniversityChange = selection.subscribeUniversityChange;

let panel: UniversityPanel | null = null;

// Starts the university access panel once (page start-up).
export function initUniversityAccess(): UniversityPanel {
  panel ??= createUniversityPanel({ selection, local, session });
  return panel;
}
