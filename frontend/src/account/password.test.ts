import { describe, expect, it } from 'vitest';
import { passwordMeetsRule } from './password';

describe('passwordMeetsRule', () => {
  it.each([
    ['Abcdef1!', true],
    ['aB3@aB3@aB3@', true],
    ['Zz9$Zz9$', true],
    ['Abcde1!', false], // 7 characters
    ['abcdef1!', false], // no upper-case letter
    ['ABCDEF1!', false], // no lower-case letter
    ['Abcdefg!', false], // no digit
    ['Abcdefg1', false], // no special
    ['Abcdef1#', false], // "#" is not one of the specials
    ['Abcdef1#!', false], // "#" is not allowed at all
    ['Abcdef1! ', false], // blank
    ['Äbcdef1!', false], // non-ASCII letter
    ['Abcdef1!\n', false],
    ['Abcdef１!', false], // full-width digit
    ['', false],
  ])('%j -> %s', (pw, want) => {
    expect(passwordMeetsRule(pw)).toBe(want);
  });

  it('refuses what is not a text', () => {
    expect(passwordMeetsRule(undefined)).toBe(false);
    expect(passwordMeetsRule(12345678)).toBe(false);
  });
});
