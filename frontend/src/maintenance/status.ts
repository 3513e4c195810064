// The maintenance status record read from the status service's "/status".
import { parseZonedTime } from '../iso-time';

export type MaintenanceMode = 'normal' | 'scheduled' | 'active';

export interface MaintenanceStatusRecord {
  schema: 1;
  environment: string;
  revision: number;
  mode: MaintenanceMode;
  pendingSync: boolean;
  serverNow: string;
  updatedAt: string;
  messageDe: string;
  messageEn: string;
  startsAt?: string;
  estimatedEndAt?: string;
}

const MAX_MESSAGE = 2000;

function isMessage(value: unknown): boolean {
  return typeof value === 'string' && value.length > 0 && [...value].length <= MAX_MESSAGE;
}

// True when `record` is a status record for the profile `profileName`. Start and end times are
// judged against the record's own `serverNow`, not this machine's clock.
export function isValidStatusRecord(record: unknown, profileName: string): record is MaintenanceStatusRecord {
  if (!record || typeof record !== 'object' || Array.isArray(record)) return false;
  const r = record as Record<string, unknown>;
  if (r.schema !== 1 || r.environment !== profileName) return false;
  if (typeof r.revision !== 'number' || !Number.isSafeInteger(r.revision) || r.revision < 0) return false;
  if (r.mode !== 'normal' && r.mode !== 'scheduled' && r.mode !== 'active') return false;
  if (typeof r.pendingSync !== 'boolean') return false;
  const serverNow = parseZonedTime(r.serverNow);
  if (serverNow === null || parseZonedTime(r.updatedAt) === null) return false;
  if (!isMessage(r.messageDe) || !isMessage(r.messageEn)) return false;

  let startsAt: number | null = null;
  if (r.mode !== 'normal') {
    startsAt = parseZonedTime(r.startsAt);
    if (startsAt === null) return false;
    if (r.mode === 'scheduled' && !(startsAt > serverNow)) return false;
    if (r.mode === 'active' && startsAt > serverNow) return false;
  }
  if (r.estimatedEndAt !== undefined) {
    const end = parseZonedTime(r.estimatedEndAt);
    // An end needs a start to lie after (also in normal mode, where a start is optional).
    const start = startsAt ?? parseZonedTime(r.startsAt);
    if (end === null || start === null || !(end > start)) return false;
  }
  return true;
}
