import { describe, expect, it } from 'vitest';
import { addWish, readWishEntry, readWishlist, removeWish, setWishBackup, WISHLIST_MAX } from './wishlist';

const entry = (number: string, extra: Record<string, unknown> = {}) => ({ number, semester: 'SS 2027', title: `Kurs ${number}`, type: 'PI', ...extra });

describe('wish-list entries', () => {
  it.each([
    ['a plain entry', entry('5141'), true],
    ['a normalised semester', entry('5141', { semester: 'sose2027' }), true],
    ['three digits', entry('514'), false],
    ['an empty title', entry('5141', { title: '  ' }), false],
    ['a title of 501 characters', entry('5141', { title: 'x'.repeat(501) }), false],
    ['a type of 41 characters', entry('5141', { type: 'x'.repeat(41) }), false],
    ['ECTS with two decimals', entry('5141', { ects: 7.55 }), true],
    ['ECTS with three decimals', entry('5141', { ects: 7.555 }), false],
    ['ECTS above 1000', entry('5141', { ects: 1000.5 }), false],
    ['a backup with another number', entry('5141', { fallback: entry('5142') }), true],
    ['a backup with the same number', entry('5141', { fallback: entry('5141') }), false],
    ['a backup with its own backup', entry('5141', { fallback: entry('5142', { fallback: entry('5143') }) }), false],
  ])('%s', (_label, value, ok) => expect(readWishEntry(value) !== null).toBe(ok));
});

describe('stored lists', () => {
  it.each([
    ['nothing stored', undefined, []],
    ['version 3', { version: 3, courses: [entry('5141'), entry('5142', { semester: 'WS 2026/27' })] }, ['5141', '5142']],
    ['version 1 with semester and count', { version: 1, semester: 'SS 2027', count: 4 }, []],
    ['no version, semester and count', { semester: 'WiSe 2026', count: 30 }, []],
    ['version 2 with its semester', { version: 2, semester: 'SS 2027', courses: [{ number: '5141', title: 'Kurs' }] }, ['5141']],
  ])('reads %s', (_label, value, numbers) => {
    expect(readWishlist(value)?.courses.map((c) => c.number)).toEqual(numbers);
  });

  it.each([
    ['version 1 with 31', { version: 1, semester: 'SS 2027', count: 31 }],
    ['version 1 without semester', { version: 1, count: 3 }],
    ['version 2 without semester', { version: 2, courses: [] }],
    ['version 4', { version: 4, courses: [] }],
    ['a duplicate package', { version: 3, courses: [entry('5141'), entry('5141', { title: 'again' })] }],
    ['101 packages', { version: 3, courses: Array.from({ length: 101 }, (_, i) => entry(String(1000 + i))) }],
  ])('refuses %s', (_label, value) => expect(readWishlist(value)).toBeNull());
});

describe('changes', () => {
  it('refuses the 101st course and duplicates', () => {
    const full = readWishlist({ version: 3, courses: Array.from({ length: WISHLIST_MAX }, (_, i) => entry(String(1000 + i))) })!;
    expect(addWish(full, entry('5141'))).toEqual({ ok: false, reason: 'full' });
    expect(addWish(full, entry('1000'))).toEqual({ ok: false, reason: 'duplicate' });
    const one = removeWish(full, '1000', 'SS 2027');
    expect(one.ok && addWish(one.list, entry('5141')).ok).toBe(true);
  });

  it('sets and removes a backup without touching the stored list', () => {
    const list = readWishlist({ version: 3, courses: [entry('5141')] })!;
    const withBackup = setWishBackup(list, '5141', 'SS 2027', entry('5142'));
    expect(withBackup.ok && withBackup.list.courses[0].fallback?.number).toBe('5142');
    expect(list.courses[0].fallback).toBeUndefined();
    expect(setWishBackup(list, '5141', 'SS 2027', entry('5141'))).toEqual({ ok: false, reason: 'invalid' });
    const cleared = withBackup.ok ? setWishBackup(withBackup.list, '5141', 'SS 2027', null) : null;
    expect(cleared?.ok && cleared.list.courses[0].fallback).toBeUndefined();
  });
});
