// The notification wish kept by the account backend's server function "support-notifications":
// POST {action: "get"} reads it, {action: "subscribe", university, language} and
// {action: "unsubscribe", university} change it; every answer is the wish afterwards,
// {subscribed, university}.

export interface Wish {
  subscribed: boolean;
  university: string | null;
}

export type WishRequest =
  | { action: 'get' }
  | { action: 'subscribe'; university: string; language: string }
  | { action: 'unsubscribe'; university: string };

const UNIVERSITY_ID = /^[a-z0-9-]{1,64}$/;

// The function's answer as a wish, or null when it is not one (a failed call).
export function readWish(value: unknown): Wish | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.subscribed !== 'boolean') return null;
  if (v.university !== null && v.university !== undefined && (typeof v.university !== 'string' || !UNIVERSITY_ID.test(v.university))) return null;
  const university = typeof v.university === 'string' ? v.university : null;
  if (v.subscribed && !university) return null;
  return { subscribed: v.subscribed, university };
}

// Whether the wish is for `universityId`.
export function wishFor(wish: Wish | null, universityId: string): boolean {
  return !!wish && wish.subscribed && wish.university === universityId;
}
