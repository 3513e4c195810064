// The plan inputs that belong to one account and university: what is stored in browser storage
// and what the planner form shows. A change of account or university removes all of it.

export const PLAN_INPUT_LOCAL_KEYS = [
  'saved_portal_url',
  'saved_target_url',
  'tavolenda_target_url',
  'tavolenda_target_lv',
  'tavolenda_fallback_lv',
  'wu_login_success',
  'wu_session_timestamp',
] as const;

export const PLAN_INPUT_SESSION_KEYS = [
  'tavolenda_target_url',
  'tavolenda_target_history_index',
  'tavolenda_target_lv',
  'tavolenda_fallback_lv',
] as const;

export const PLAN_INPUT_FIELDS = ['target-url', 'fallback-url', 'target-lv', 'fallback-lv'] as const;

// The two course selection cards of the planner form carry this class.
export const COURSE_SELECTION_CARD_SELECTOR = '.course-selection-card';
export const SESSION_BANNER_ID = 'session-warning-banner';
export const CONNECTION_BADGE_ID = 'lpis-connection-badge';

interface Removable {
  removeItem(key: string): void;
}

function removeAll(storage: Removable, keys: readonly string[]): void {
  for (const key of keys) {
    try {
      storage.removeItem(key);
    } catch {
      // storage unavailable: nothing to remove
    }
  }
}

export function clearPlanInputs(local: Removable, session: Removable, doc: Document = document): void {
  removeAll(local, PLAN_INPUT_LOCAL_KEYS);
  removeAll(session, PLAN_INPUT_SESSION_KEYS);
  for (const id of PLAN_INPUT_FIELDS) {
    const field = doc.getElementById(id);
    if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) field.value = '';
  }
  doc.querySelectorAll<HTMLElement>(COURSE_SELECTION_CARD_SELECTOR).forEach((card) => (card.hidden = true));
  const banner = doc.getElementById(SESSION_BANNER_ID);
  if (banner) banner.hidden = true;
  const badge = doc.getElementById(CONNECTION_BADGE_ID);
  if (badge) badge.hidden = true;
}
