// What the page makes of the held maintenance record: the effective mode, whether it is stale,
// and how it is presented. Server time is the record's `serverNow` plus the time elapsed since it
// was received, measured on the monotonic clock (a wall-clock step moves nothing).
import { parseZonedTime } from '../iso-time';
import type { MaintenanceStatusRecord } from './status';

export const STALE_AFTER_MS = 30_000;
export const DISMISS_LEAD_MS = 15 * 60_000;

export type EffectiveMode = 'normal' | 'scheduled' | 'active' | 'unknown';
export type Presentation = 'none' | 'banner' | 'screen';

export interface Held {
  record: MaintenanceStatusRecord;
  // Monotonic reading (ms) when the record was received.
  receivedAt: number;
}

export interface ViewInput {
  held: Held | null;
  lastReadFailed: boolean;
  // Monotonic now (ms).
  now: number;
  // The `startsAt` the student dismissed, if any.
  dismissedStartsAt: string | null;
  updateRequiredShown: boolean;
}

export interface MaintenanceView {
  mode: EffectiveMode;
  stale: boolean;
  presentation: Presentation;
  // A scheduled banner whose start is more than 15 minutes away.
  dismissible: boolean;
  startsAt: string | null;
  estimatedEndAt: string | null;
  messageDe: string;
  messageEn: string;
  // Milliseconds until the view can change by time alone (start reached, dismissal window
  // closed, record going stale), or null.
  changesInMs: number | null;
}

export function serverNow(held: Held, now: number): number {
  return (parseZonedTime(held.record.serverNow) ?? 0) + Math.max(0, now - held.receivedAt);
}

// The mode the record stands for at server time `at`: a scheduled start that has passed is active.
function modeAt(record: MaintenanceStatusRecord, at: number): 'normal' | 'scheduled' | 'active' {
  if (record.mode === 'scheduled') {
    const start = parseZonedTime(record.startsAt);
    if (start !== null && start <= at) return 'active';
  }
  return record.mode;
}

export function maintenanceView(input: ViewInput): MaintenanceView {
  const { held, now } = input;
  const record = held?.record ?? null;
  const at = held ? serverNow(held, now) : 0;
  const known = record ? modeAt(record, at) : null;
  const age = held ? now - held.receivedAt : Infinity;
  const stale =
    input.lastReadFailed || age > STALE_AFTER_MS || (!!record && record.pendingSync && known !== 'active');
  const mode: EffectiveMode = stale && (known === null || known === 'normal') ? 'unknown' : (known ?? 'unknown');

  const start = record && mode !== 'normal' ? parseZonedTime(record.startsAt) : null;
  const dismissible = mode === 'scheduled' && start !== null && start - at > DISMISS_LEAD_MS;
  let presentation: Presentation = mode === 'active' ? 'screen' : mode === 'normal' ? 'none' : 'banner';
  if (presentation === 'banner' && dismissible && record?.startsAt === input.dismissedStartsAt) presentation = 'none';
  if (input.updateRequiredShown) presentation = 'none';

  const changes: number[] = [];
  if (held && age <= STALE_AFTER_MS) changes.push(STALE_AFTER_MS - age + 1);
  if (record && known === 'scheduled' && start !== null) {
    changes.push(start - at);
    if (start - at > DISMISS_LEAD_MS) changes.push(start - at - DISMISS_LEAD_MS);
  }
  const positive = changes.filter((c) => c > 0);
  return {
    mode,
    stale,
    presentation,
    dismissible,
    startsAt: mode === 'normal' || mode === 'unknown' ? null : (record?.startsAt ?? null),
    estimatedEndAt: mode === 'active' || mode === 'scheduled' ? (record?.estimatedEndAt ?? null) : null,
    messageDe: record && mode !== 'unknown' ? record.messageDe : '',
    messageEn: record && mode !== 'unknown' ? record.messageEn : '',
    changesInMs: positive.length ? Math.min(...positive) : null,
  };
}

// Whether a newly read record replaces the held one (a lower revision never does).
export function replacesHeld(held: Held | null, record: MaintenanceStatusRecord): boolean {
  return !held || record.revision >= held.record.revision;
}
