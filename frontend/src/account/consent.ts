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
