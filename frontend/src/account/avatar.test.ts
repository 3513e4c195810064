import { describe, expect, it } from 'vitest';
import {
  AVATAR_EXPRESSIONS,
  accountAvatar,
  avatarFromText,
  fnv1a32,
  isValidAvatar,
  nextAvatar,
  type Avatar,
} from './avatar';

// Reference FNV-1a with BigInt arithmetic, one step per code point.
function reference(text: string): number {
  let h = 0x811c9dc5n;
  for (const ch of text) h = ((h ^ BigInt(ch.codePointAt(0)!)) * 0x01000193n) & 0xffffffffn;
  return Number(h);
}

describe('fnv1a32', () => {
  it.each([
    ['', 0x811c9dc5],
    ['a', 0xe40c292c],
    ['foobar', 0xbf9cf968],
  ])('known value of %j', (text, want) => {
    expect(fnv1a32(text)).toBe(want);
  });

  it.each(['mia@example.org', 'Jürgen', '😀', 'a😀b', '\u0000', '日本語'])('%j hashes code points', (text) => {
    expect(fnv1a32(text)).toBe(reference(text));
  });

  it('takes a character outside the basic plane as one step, not two halves', () => {
    const halves = Math.imul(Math.imul(0x811c9dc5 ^ 0xd83d, 0x01000193) ^ 0xde00, 0x01000193) >>> 0;
    expect(fnv1a32('😀')).not.toBe(halves);
  });
});

describe('avatarFromText', () => {
  it('derives every member from hashes of the text', () => {
    const t = 'mia@example.org';
    expect(avatarFromText(t)).toEqual({
      version: 1,
      seed: reference(t),
      hue: reference(t + ':hue') % 360,
      shape: reference(t + ':shape') % 10,
      expression: AVATAR_EXPRESSIONS[reference(t + ':expression') % 11],
    });
    expect(isValidAvatar(avatarFromText(t))).toBe(true);
  });
});

describe('nextAvatar', () => {
  const text = 'mia@example.org';
  const fresh = avatarFromText(text);
  const shifted = (hue: number) => (hue + 360) % 360;
  const other = (i: number) => AVATAR_EXPRESSIONS[(AVATAR_EXPRESSIONS.indexOf(fresh.expression) + i) % 11];
  const previous = (p: Partial<Avatar>): Avatar => ({
    version: 1,
    seed: 1,
    hue: shifted(fresh.hue + 180),
    shape: (fresh.shape + 5) % 10,
    expression: other(5),
    ...p,
  });

  it.each([
    ['far hue, other shape and expression', {}, {}],
    ['hue 40° below', { hue: shifted(fresh.hue - 40) }, { hue: (fresh.hue + 137) % 360 }],
    ['hue 40° above', { hue: shifted(fresh.hue + 40) }, { hue: (fresh.hue + 137) % 360 }],
    ['same hue', { hue: fresh.hue }, { hue: (fresh.hue + 137) % 360 }],
    ['hue 41° away', { hue: shifted(fresh.hue + 41) }, {}],
    ['hue across 0°', { hue: shifted(fresh.hue + 350) }, { hue: (fresh.hue + 137) % 360 }],
    ['same shape', { shape: fresh.shape }, { shape: (fresh.shape + 1) % 10 }],
    ['same expression', { expression: fresh.expression }, { expression: other(1) }],
  ] as const)('%s', (_name, prev, change) => {
    expect(nextAvatar(previous(prev), text)).toEqual({ ...fresh, ...change });
  });

  it('without a previous avatar is the text avatar', () => {
    expect(nextAvatar(null, text)).toEqual(fresh);
  });

  it('wraps shape 9 to 0 and the last expression to the first', () => {
    const t = Array.from({ length: 400 }, (_, i) => `s${i}@x.at`).find((s) => avatarFromText(s).shape === 9)!;
    const a = avatarFromText(t);
    expect(nextAvatar({ ...a, hue: (a.hue + 180) % 360 }, t).shape).toBe(0);
    const u = Array.from({ length: 400 }, (_, i) => `e${i}@x.at`).find((s) => avatarFromText(s).expression === 'thinking')!;
    const b = avatarFromText(u);
    expect(nextAvatar({ ...b, hue: (b.hue + 180) % 360 }, u).expression).toBe('idle');
  });
});

describe('stored avatars', () => {
  const good: Avatar = { version: 1, seed: 4294967295, hue: 359, shape: 9, expression: 'thinking' };
  it.each([
    [good, true],
    [{ ...good, version: 2 }, false],
    [{ ...good, seed: 4294967296 }, false],
    [{ ...good, seed: -1 }, false],
    [{ ...good, hue: 360 }, false],
    [{ ...good, hue: 1.5 }, false],
    [{ ...good, shape: 10 }, false],
    [{ ...good, expression: 'angry' }, false],
    [{ ...good, seed: '1' }, false],
    [null, false],
    [[], false],
  ])('isValidAvatar(%j) -> %s', (value, want) => {
    expect(isValidAvatar(value)).toBe(want);
  });

  it('an account without a valid record shows the avatar of its id', () => {
    const id = '7f8e2c1a-0000-4000-8000-000000000001';
    expect(accountAvatar(good, id)).toEqual(good);
    expect(accountAvatar({ ...good, hue: -1 }, id)).toEqual(avatarFromText(id));
    expect(accountAvatar(undefined, id)).toEqual(avatarFromText(id));
  });
});
