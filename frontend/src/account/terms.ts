// Accepting the current terms and privacy notice on the account backend.
import { authErrorKey, withDeadline } from './errors';
import { ACCEPTED_LEGAL_VERSIONS, LEGAL_VERSION } from './routing';

export type RpcCall = (
  name: string,
  args: Record<string, unknown>,
) => PromiseLike<{ data: unknown; error: unknown }>;

export type TermsResult = { ok: true } | { ok: false; errorKey: string };

export async function acceptLegalTerms(rpc: RpcCall, version: string = LEGAL_VERSION): Promise<TermsResult> {
  if (!ACCEPTED_LEGAL_VERSIONS.includes(version)) return { ok: false, errorKey: 'terms_unavailable' };
  try {
    const { data, error } = await withDeadline(
      rpc('accept_legal_terms', { p_terms_version: version, p_privacy_notice_version: version }),
    );
    if (error) return { ok: false, errorKey: authErrorKey('terms', error) };
    const success = data && typeof data === 'object' && (data as Record<string, unknown>).success === true;
    return success ? { ok: true } : { ok: false, errorKey: 'error_generic' };
  } catch (err) {
    return { ok: false, errorKey: authErrorKey('terms', err) };
  }
}
