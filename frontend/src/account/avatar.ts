// The account avatar: a face drawn from a small record derived from a text (the e-mail while
// registering, else the account id). FNV-1a is a few lines; no package hashes code points.

export const AVATAR_EXPRESSIONS = [
  'idle',
  'happy',
  'sad',
  'surprised',
  'wink',
  'sleepy',
  'smug',
  'unsure',
  'love',
  'shy',
  'thinking',
] as const;
export type AvatarExpression = (typeof AVATAR_EXPRESSIONS)[number];

// Face widths, indexed by `shape`.
export const AVATAR_SHAPE_WIDTHS: readonly number[] = [0.11, 0.35, 0.54, 0.65, 0.745, 0.825, 0.887, 0.932, 0.965, 0.99];

export interface Avatar {
  version: 1;
  seed: number;
  hue: number;
  shape: number;
  expression: AvatarExpression;
}

// Hues closer than this to the previous avatar's are turned further around the circle.
export const AVATAR_MIN_HUE_DISTANCE = 40;
const HUE_STEP = 137;

// 32-bit FNV-1a over the text's code points (each code point is one step, not its bytes).
export function fnv1a32(text: string): number {
  let h = 0x811c9dc5;
  for (const ch of text) {
    h = Math.imul(h ^ ch.codePointAt(0)!, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

export function avatarFromText(text: string): Avatar {
  return {
    version: 1,
    seed: fnv1a32(text),
    hue: fnv1a32(text + ':hue') % 360,
    shape: fnv1a32(text + ':shape') % AVATAR_SHAPE_WIDTHS.length,
    expression: AVATAR_EXPRESSIONS[fnv1a32(text + ':expression') % AVATAR_EXPRESSIONS.length],
  };
}

function hueDistance(a: number, b: number): number {
  const d = Math.abs(a - b) % 360;
  return Math.min(d, 360 - d);
}

// The avatar for `text` as it follows typing: it always looks different from the previous one
// (a hue at most 40° away turns by 137°, an equal shape or expression moves to the next one).
export function nextAvatar(previous: Avatar | null | undefined, text: string): Avatar {
  const next = avatarFromText(text);
  if (!previous || !isValidAvatar(previous)) return next;
  if (hueDistance(next.hue, previous.hue) <= AVATAR_MIN_HUE_DISTANCE) next.hue = (next.hue + HUE_STEP) % 360;
  if (next.shape === previous.shape) next.shape = (next.shape + 1) % AVATAR_SHAPE_WIDTHS.length;
  if (next.expression === previous.expression) {
    const i = AVATAR_EXPRESSIONS.indexOf(next.expression);
    next.expression = AVATAR_EXPRESSIONS[(i + 1) % AVATAR_EXPRESSIONS.length];
  }
  return next;
}

function isIntegerIn(value: unknown, min: number, max: number): boolean {
  return typeof value === 'number' && Number.isInteger(value) && value >= min && value <= max;
}

// True for a stored avatar record (`tavolenda_avatar` of the account's metadata).
export function isValidAvatar(value: unknown): value is Avatar {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  return (
    v.version === 1 &&
    isIntegerIn(v.seed, 0, 4294967295) &&
    isIntegerIn(v.hue, 0, 359) &&
    isIntegerIn(v.shape, 0, AVATAR_SHAPE_WIDTHS.length - 1) &&
    (AVATAR_EXPRESSIONS as readonly unknown[]).includes(v.expression)
  );
}

// The avatar an account shows: its stored record when valid, else the one of its id.
export function accountAvatar(stored: unknown, accountId: string): Avatar {
  return isValidAvatar(stored) ? { ...stored } : avatarFromText(accountId);
}
