// Which university the signed-in account studies at. The selection belongs to the account: binding
// an account takes its stored selection, else the one made before sign-in, else a university
// recognised from a portal address an older version stored. Every change of account or university
// clears the plan inputs and is announced to subscribers and as "tavolenda:university-change".
import { findUniversity, type University } from './universities';
import { clearPlanInputs } from './plan-inputs';
import { readStored, removeStored, writeStored, type KeyValueStorage } from './stored';
import type { FrontendProfile } from '../config';

export const UNIVERSITY_KEY_PREFIX = 'tavolenda:university:';
export const PENDING_ACCOUNT = 'pending';
export const SAVED_PORTAL_URL_KEY = 'saved_portal_url';
export const UNMAPPED_PORTAL_KEY = 'tavolenda:unmapped-portal';
export const UNIVERSITY_CHANGE_EVENT = 'tavolenda:university-change';

export interface UniversityChange {
  university: University | null;
  previousId: string | null;
  accountId: string | null;
}
export type UniversityListener = (change: UniversityChange) => void;

export type SelectResult =
  | { ok: true; changed: boolean; university: University }
  | { ok: false; reason: 'enrollment_in_progress' | 'unknown_university' };

// The storage the selection needs (local storage in the page).
export type { KeyValueStorage };

export interface SelectionDeps {
  local: KeyValueStorage;
  session: KeyValueStorage;
  profile: () => FrontendProfile;
  // Raises a window event; the page passes window.dispatchEvent.
  dispatch: (event: Event) => void;
  // Empties the plan fields and hides the cards that show them; the page passes the DOM version.
  clearInputs?: (local: KeyValueStorage, session: KeyValueStorage) => void;
}

export interface UniversitySelection {
  getSelectedUniversity(): University | null;
  setSelectedUniversity(query: string): SelectResult;
  setUniversityForAuthenticatedUser(accountId: string): University | null;
  clearUniversityForAuthenticatedUser(): void;
  isEnrollmentSupported(university?: University | null): boolean;
  getEnrollmentInProgress(): boolean;
  setEnrollmentInProgress(active: boolean): void;
  getUniversityUserId(): string | null;
  getUnmappedLegacyPortal(): string | null;
  subscribeUniversityChange(listener: UniversityListener): () => void;
  // Counts changes of account or university; asynchronous work compares it before applying results.
  universityEpoch(): number;
  // Told whenever the enrollment flag flips (the panel disables its controls).
  subscribeEnrollmentInProgress(listener: (active: boolean) => void): () => void;
}

const read = readStored;
const write = (storage: KeyValueStorage, key: string, value: string): void =>
  writeStored(storage, key, value, 'the university selection');
const remove = removeStored;

export function createUniversitySelection(deps: SelectionDeps): UniversitySelection {
  const clearInputs = deps.clearInputs ?? clearPlanInputs;
  // undefined: no account state published yet in this page life; null: nobody signed in.
  let account: string | null | undefined;
  let selected: University | null = null;
  let enrolling = false;
  let epoch = 0;
  const listeners = new Set<UniversityListener>();
  const enrollmentListeners = new Set<(active: boolean) => void>();

  const keyFor = (owner: string | null) => UNIVERSITY_KEY_PREFIX + (owner ?? PENDING_ACCOUNT);

  // A stored university id (only ids of the list count).
  function storedUniversity(owner: string | null): University | null {
    const id = read(deps.local, keyFor(owner));
    if (!id) return null;
    const university = findUniversity(id, deps.profile());
    return university && university.id === id ? university : null;
  }

  // The university of a portal address left by an older version; an unknown one is kept aside.
  function legacyUniversity(): University | null {
    const url = read(deps.local, SAVED_PORTAL_URL_KEY);
    if (!url || url.trim() === '') return null;
    const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(url.trim()) ? url.trim() : `https://${url.trim()}`;
    const university = /^https?:\/\//i.test(withScheme) ? findUniversity(withScheme, deps.profile()) : null;
    if (!university) {
      write(deps.local, UNMAPPED_PORTAL_KEY, url);
      remove(deps.local, SAVED_PORTAL_URL_KEY);
    }
    return university;
  }

  function announce(previousId: string | null): void {
    epoch += 1;
    const change: UniversityChange = { university: selected, previousId, accountId: account ?? null };
    for (const listener of Array.from(listeners)) {
      try {
        listener(change);
      } catch (err) {
        console.error('university change listener failed', err);
      }
    }
    deps.dispatch(new CustomEvent(UNIVERSITY_CHANGE_EVENT, { detail: change }));
  }

  // The portal address is kept only for a supported university.
  function syncPortalUrl(): void {
    if (!selected?.supported) remove(deps.local, SAVED_PORTAL_URL_KEY);
  }

  function bind(next: string | null): University | null {
    const previousAccount = account;
    const previous = selected;
    let university: University | null;
    if (next === null) {
      university = storedUniversity(null);
    } else {
      university = storedUniversity(next) ?? storedUniversity(null) ?? legacyUniversity();
      if (university) write(deps.local, keyFor(next), university.id);
      remove(deps.local, keyFor(null));
    }
    account = next;
    selected = university;
    const accountChanged = previousAccount !== undefined && previousAccount !== next;
    // The first account state of a page life is the one the stored plan inputs were made under.
    if (accountChanged) clearInputs(deps.local, deps.session);
    syncPortalUrl();
    if (accountChanged || previousAccount === undefined || previous?.id !== university?.id) {
      announce(previous?.id ?? null);
    }
    return university;
  }

  return {
    getSelectedUniversity: () => selected,
    setSelectedUniversity(query) {
      if (enrolling) return { ok: false, reason: 'enrollment_in_progress' };
      const university = findUniversity(query, deps.profile());
      if (!university) return { ok: false, reason: 'unknown_university' };
      if (selected?.id === university.id) return { ok: true, changed: false, university };
      const previous = selected;
      selected = university;
      write(deps.local, keyFor(account ?? null), university.id);
      clearInputs(deps.local, deps.session);
      syncPortalUrl();
      announce(previous?.id ?? null);
      return { ok: true, changed: true, university };
    },
    setUniversityForAuthenticatedUser(accountId) {
      if (typeof accountId !== 'string' || accountId.trim() === '') throw new Error('an account id is required');
      return bind(accountId);
    },
    clearUniversityForAuthenticatedUser() {
      bind(null);
    },
    isEnrollmentSupported: (university = selected) => !!university?.supported,
    getEnrollmentInProgress: () => enrolling,
    setEnrollmentInProgress(active) {
      const next = !!active;
      if (next === enrolling) return;
      enrolling = next;
      for (const listener of Array.from(enrollmentListeners)) {
        try {
          listener(next);
        } catch (err) {
          console.error('enrollment listener failed', err);
        }
      }
    },
    getUniversityUserId: () => account ?? null,
    getUnmappedLegacyPortal: () => read(deps.local, UNMAPPED_PORTAL_KEY),
    subscribeUniversityChange(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    universityEpoch: () => epoch,
    subscribeEnrollmentInProgress(listener) {
      enrollmentListeners.add(listener);
      return () => enrollmentListeners.delete(listener);
    },
  };
}
