// The minimum-version answer, the status words of the updater and what the update screen and the
// recommendation make of them.
import { compareVersions } from './version';

export type NoteIcon = 'waitlist' | 'link' | 'calendar' | 'check';
export interface NoteItem {
  title: string;
  description: string;
  icon: NoteIcon;
}
export interface ReleaseNotes {
  title: string;
  items: NoteItem[];
}

export interface UpdateStatus {
  blocked: boolean;
  reason: string;
  currentVersion: string;
  minimumVersion: string;
  latestVersion: string;
  downloadUrl: string;
  notes: Record<string, unknown>;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// The native answer as a status, or null when it is not a record with a boolean `blocked`.
// Text fields of another type count as absent.
export function readUpdateStatus(value: unknown): UpdateStatus | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const r = value as Record<string, unknown>;
  if (typeof r.blocked !== 'boolean') return null;
  const notes = r.notes && typeof r.notes === 'object' && !Array.isArray(r.notes) ? (r.notes as Record<string, unknown>) : {};
  return {
    blocked: r.blocked,
    reason: text(r.reason),
    currentVersion: text(r.currentVersion),
    minimumVersion: text(r.minimumVersion),
    latestVersion: text(r.latestVersion),
    downloadUrl: text(r.downloadUrl),
    notes,
  };
}

// A recommendation is due when the answer is not blocking and offers a higher valid version.
export function recommendsUpdate(status: UpdateStatus | null): boolean {
  return !!status && !status.blocked && compareVersions(status.latestVersion, status.currentVersion) === 1;
}

const ICONS: readonly NoteIcon[] = ['waitlist', 'link', 'calendar', 'check'];
const chars = (s: string) => [...s].length;

// The release notes of one language as shown: a title of at most 72 characters (else none, and the
// caller shows its fallback), at most two items whose title (at most 64), description (at most 180)
// and icon are valid; other items are left out.
export function notesFor(status: UpdateStatus, language: string): ReleaseNotes {
  const raw = status.notes[language];
  const record = raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const title = text(record.title).trim();
  const items: NoteItem[] = [];
  for (const item of Array.isArray(record.items) ? record.items : []) {
    if (items.length === 2) break;
    if (!item || typeof item !== 'object') continue;
    const i = item as Record<string, unknown>;
    const t = text(i.title).trim();
    const d = text(i.description).trim();
    if (!t || chars(t) > 64 || chars(d) > 180 || !ICONS.includes(i.icon as NoteIcon)) continue;
    items.push({ title: t, description: d, icon: i.icon as NoteIcon });
  }
  return { title: title && chars(title) <= 72 ? title : '', items };
}

const BUSY = new Set(['checking', 'preparing', 'downloading', 'installing']);
const STAGES = new Set(['preparing', 'downloading', 'installing']);

export interface RequiredScreenView {
  busy: boolean;
  // Keys of the title and subtitle during an update stage; null keeps the screen's own texts.
  titleKey: string | null;
  subtitleKey: string | null;
  labelKey: string | null;
  hintKey: string | null;
}

// How the update-required screen shows a status word.
export function requiredScreenView(word: unknown): RequiredScreenView {
  if (typeof word === 'string' && BUSY.has(word)) {
    const stage = STAGES.has(word);
    return {
      busy: true,
      titleKey: stage ? `update_${word}_title` : null,
      subtitleKey: stage ? `update_${word}_subtitle` : null,
      labelKey: `update_${word}_label`,
      hintKey: null,
    };
  }
  return { busy: false, titleKey: null, subtitleKey: null, labelKey: null, hintKey: 'update_required_retry_hint' };
}

export interface RecommendationView {
  busy: boolean;
  labelKey: string | null;
  lineKey: string | null;
}

// How the recommendation's button and status line show a status word. Every word that ends the
// attempt (an error, "deferred", "not-published", "current", "idle", or a word this page does not
// know) gives the button back with the failure line.
export function recommendationView(word: unknown): RecommendationView {
  if (typeof word === 'string' && BUSY.has(word)) {
    return { busy: true, labelKey: `update_${word}_label`, lineKey: 'update_required_progress_hint' };
  }
  return { busy: false, labelKey: null, lineKey: 'update_start_failed' };
}

export interface PromptConditions {
  promptAllowed: boolean;
  updaterAvailable: boolean;
  pageVisible: boolean;
  dashboardShown: boolean;
  requiredScreenShown: boolean;
  dialogOpen: boolean;
  tourOpen: boolean;
  consentShown: boolean;
  typing: boolean;
  dismissed: boolean;
}

// Whether the recommendation may be on screen now.
export function mayShowRecommendation(c: PromptConditions): boolean {
  return (
    c.promptAllowed &&
    c.updaterAvailable &&
    c.pageVisible &&
    c.dashboardShown &&
    !c.requiredScreenShown &&
    !c.dialogOpen &&
    !c.tourOpen &&
    !c.consentShown &&
    !c.typing &&
    !c.dismissed
  );
}

export const DISMISSED_PREFIX = 'tavolenda:update-dismissed:';
