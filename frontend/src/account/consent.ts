// The diagnostics and analytics choice of the signed-in account.
import { withDeadline } from './errors';
import type { Rpc } from './deletion';

export const CONSENT_NOTICE_VERSION = '2026-10-25.app-telemetry-5';

export interface ConsentRecord {
  analytics: boolean;
  diagnostics: boolean;
  replay: boolean;
  decided: boolean;
  revision: number;
}

// The backend's answer, or null when it is malformed (then nothing local is replaced).
export function readConsent(value: unknown): ConsentRecord | null {
  const v = Array.isArray(value) ? value[0] : value;
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  const bools = ['analytics', 'diagnostics', 'replay', 'decided'] as const;
  if (!bools.every((k) => typeof r[k] === 'boolean')) return null;
  if (typeof r.revision !== 'number' || !Number.isInteger(r.revision) || r.revision < 0) return null;
  return {
    analytics: r.analytics as boolean,
    diagnostics: r.diagnostics as boolean,
    replay: r.replay as boolean,
    decided: r.decided as boolean,
    revision: r.revision,
  };
}

export type ConsentResult = { ok: true; record: ConsentRecord } | { ok: false };

export async function fetchConsent(rpc: Rpc): Promise<ConsentResult> {
  try {
    const { data, error } = await withDeadline(rpc('get_telemetry_consent', {}));
    const record = error ? null : readConsent(data);
    return record ? { ok: true, record } : { ok: false };
  } catch {
    return { ok: false };
  }
}

// Writes one choice for all three kinds against the revision last read.
export async function storeConsent(rpc: Rpc, allowed: boolean, expectedRevision: number): Promise<ConsentResult> {
  try {
    const { data, error } = await withDeadline(
      rpc('set_telemetry_consent', {
        p_analytics: allowed,
        p_diagnostics: allowed,
        p_replay: allowed,
        p_notice_version: CONSENT_NOTICE_VERSION,
        p_expected_revision: expectedRevision,
      }),
    );
    const record = error ? null : readConsent(data);
    return record ? { ok: true, record } : { ok: false };
  } catch {
    return { ok: false };
  }
}

export const CONSENT_REREAD_MS = 240_000;
export const CONSENT_RETRY_FIRST_MS = 2_000;
export const CONSENT_RETRY_MAX_MS = 30_000;

export interface ConsentKeeperDeps {
  fetch(): Promise<ConsentResult>;
  // The access token of the signed-in account, or null.
  token(): Promise<string | null>;
  // SyncDiagnosticsConsent with the token when diagnostics are allowed, else "".
  sync(token: string): Promise<unknown>;
  schedule(fn: () => void, ms: number): () => void;
}

// Keeps the native side's diagnostics switch in step with the account's choice: re-read every
// 240 seconds (the native consent lapses after 300), failures retried after 2 seconds, doubling
// up to 30. `stop` (sign-out) cancels everything and switches diagnostics off.
export function createConsentKeeper(deps: ConsentKeeperDeps) {
  let cancel: (() => void) | null = null;
  let generation = 0;
  let retry = CONSENT_RETRY_FIRST_MS;

  async function check(mine: number): Promise<void> {
    const read = await deps.fetch();
    if (mine !== generation) return;
    if (!read.ok) {
      cancel = deps.schedule(() => void check(mine), retry);
      retry = Math.min(retry * 2, CONSENT_RETRY_MAX_MS);
      return;
    }
    retry = CONSENT_RETRY_FIRST_MS;
    const token = read.record.diagnostics ? await deps.token() : null;
    if (mine !== generation) return;
    await deps.sync(token ?? '').catch((err) => console.warn('SyncDiagnosticsConsent failed', err));
    cancel = deps.schedule(() => void check(mine), CONSENT_REREAD_MS);
  }

  return {
    start(): void {
      cancel?.();
      retry = CONSENT_RETRY_FIRST_MS;
      void check(++generation);
    },
    stop(): void {
      generation++;
      cancel?.();
      cancel = null;
      void deps.sync('').catch((err) => console.warn('SyncDiagnosticsConsent failed', err));
    },
  };
}
