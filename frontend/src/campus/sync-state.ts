// The synchronisation status of the grade, ECTS and exam tools: what the last portal read (the
// snapshot) says about the stored values, and the note shown beside the status button.
import { textIn } from '../i18n';
import { parseZonedTime } from '../iso-time';
import { gradeDateValue, gradeNameKey, type GradeRecord } from './grades';
import { MANUAL_SOURCE, type ExamArea, type ExamRecord } from './exam';

export type CampusTool = 'gpa' | 'ects' | 'exam';
export type SyncState = 'new' | 'busy' | 'ok' | 'err' | 'local' | 'changed' | 'stale';

export const STALE_AFTER_MS = 6 * 3_600_000;

export interface PortalSnapshot {
  at: number | null; // last successful read (ms)
  data: unknown;
  failed: boolean;
}

export function snapshotKey(profile: string, accountId: string, universityId: string, tool: CampusTool): string {
  return `tavolenda:${profile}:campus-sync:${accountId}:${universityId}:${tool}:portal`;
}

export function readSnapshot(text: string | null): PortalSnapshot | null {
  if (typeof text !== 'string') return null;
  try {
    const v = JSON.parse(text) as Record<string, unknown>;
    if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
    const at = typeof v.at === 'number' && Number.isFinite(v.at) ? v.at : null;
    return { at, data: v.data, failed: v.failed === true };
  } catch {
    return null;
  }
}

// "vor 5 Min.", "vor 3 Std.", "vor 4 Tagen" (and English); at least one minute.
export function agoText(elapsedMs: number, lang: 'de' | 'en'): string {
  const minutes = Math.max(1, Math.round(elapsedMs / 60_000));
  const [key, n] =
    minutes < 60
      ? ['campus_ago_minutes', minutes]
      : elapsedMs < 48 * 3_600_000
        ? ['campus_ago_hours', Math.round(elapsedMs / 3_600_000)]
        : ['campus_ago_days', Math.round(elapsedMs / 86_400_000)];
  return (textIn(lang, key) ?? '').replace('{n}', String(n));
}

function sameGrade(a: GradeRecord, b: GradeRecord): boolean {
  if (gradeNameKey(a.name) !== gradeNameKey(b.name)) return false;
  const da = gradeDateValue(a.date);
  const db = gradeDateValue(b.date);
  if (da !== null && db !== null && da !== db) return false;
  return a.grade === b.grade && (a.ects ?? 0) === (b.ects ?? 0);
}

// 'local' when the stored values hold something the portal does not, 'changed' when the portal
// holds something not stored, else null.
export function compareWithPortal(tool: CampusTool, stored: unknown, portal: unknown): 'local' | 'changed' | null {
  if (tool === 'gpa') {
    const mine = Array.isArray(stored) ? (stored as GradeRecord[]) : [];
    const theirs = Array.isArray(portal) ? (portal as GradeRecord[]) : [];
    if (mine.some((r) => !theirs.some((p) => sameGrade(r, p)))) return 'local';
    if (theirs.some((p) => !mine.some((r) => sameGrade(r, p)))) return 'changed';
    return null;
  }
  if (tool === 'ects') return stored !== portal ? 'changed' : null;
  const area = stored as ExamArea;
  const listed = Array.isArray(portal) ? (portal as ExamRecord[]) : [];
  const isListed = (at: number | null, name: string) => listed.some((e) => parseZonedTime(e.startsAt) === at && e.name.trim() === name.trim());
  if ((area.imports[MANUAL_SOURCE] ?? []).some((e) => !isListed(parseZonedTime(e.startsAt), e.name))) return 'local';
  if (area.date !== '' && !isListed(parseZonedTime(area.date), area.name)) return 'local';
  return null;
}

export interface SyncStatus {
  state: SyncState;
  note: string;
}

function comparisonNote(kind: 'local' | 'changed', tool: CampusTool, lang: 'de' | 'en'): string {
  const word = textIn(lang, `campus_sync_word_${tool}`) ?? '';
  return `${textIn(lang, 'campus_sync_own')} · ${kind === 'local' ? '+ ' : ''}${word}`;
}

export function syncStatus(input: {
  tool: CampusTool;
  snapshot: PortalSnapshot | null;
  connected: boolean;
  sessionFalse: boolean;
  stored: unknown;
  now: number;
  lang: 'de' | 'en';
}): SyncStatus {
  const { tool, snapshot, now, lang } = input;
  if (snapshot?.failed) {
    return {
      state: 'err',
      note: snapshot.at !== null ? (textIn(lang, 'campus_sync_last') ?? '').replace('{ago}', agoText(now - snapshot.at, lang)).replace(/\.\.$/, '.') : textIn(lang, 'campus_sync_never') ?? '',
    };
  }
  const hasSnapshot = !!snapshot && snapshot.at !== null;
  const diff = hasSnapshot ? compareWithPortal(tool, input.stored, snapshot!.data) : null;
  if (!input.connected || input.sessionFalse) return { state: 'new', note: diff ? comparisonNote(diff, tool, lang) : '' };
  if (!hasSnapshot) return { state: 'new', note: '' };
  if (diff) return { state: diff, note: comparisonNote(diff, tool, lang) };
  if (now - snapshot!.at! > STALE_AFTER_MS) return { state: 'stale', note: textIn(lang, 'campus_sync_old') ?? '' };
  return { state: 'ok', note: '' };
}

// The button's label for a state.
export function syncLabel(state: SyncState, lang: 'de' | 'en'): string {
  const key = { new: 'campus_sync', local: 'campus_sync', changed: 'campus_sync', busy: 'campus_sync_busy', ok: 'campus_sync_ok', err: 'campus_sync_err', stale: 'campus_sync_stale' }[state];
  return textIn(lang, key) ?? '';
}

// What a tool's dialog needs to know about the portal besides its own read.
export interface ToolPortalState {
  supported(): boolean;
  connected(): boolean;
  sessionFalse(): boolean;
  planActive(): boolean;
  snapshot(): PortalSnapshot | null;
  storeSnapshot(data: unknown, failed: boolean): void;
}

// The snapshot after a read: a success replaces it, a failure keeps the last good read and marks
// the failure.
export function nextSnapshot(previous: PortalSnapshot | null, data: unknown, failed: boolean, now: number): PortalSnapshot {
  if (failed) return { at: previous?.at ?? null, data: previous?.data ?? null, failed: true };
  return { at: now, data, failed: false };
}

// Whether opening a tool starts a silent read: connected, no plan running, a snapshot exists and
// it is old or does not match.
export function wantsSilentSync(portal: ToolPortalState, status: SyncStatus): boolean {
  const snap = portal.snapshot();
  return portal.supported() && portal.connected() && !portal.sessionFalse() && !portal.planActive() && !!snap && snap.at !== null && status.state !== 'ok';
}
