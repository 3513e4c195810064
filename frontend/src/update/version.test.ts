import { describe, expect, it } from 'vitest';
import { compareVersions } from './version';

describe('compareVersions', () => {
  it.each([
    ['0.3.9', '0.3.9', 0],
    ['0.3.9', '0.3.10', -1],
    ['0.10.0', '0.9.99', 1],
    ['1.0.0', '0.99.99', 1],
    ['0.3.09', '0.3.9', 0],
    ['4294967295.0.0', '4294967294.9.9', 1],
    ['0.0.0', '0.0.1', -1],
  ] as const)('%s vs %s -> %s', (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
    expect(compareVersions(b, a)).toBe(want === 0 ? 0 : -want);
  });

  it.each([
    ['0.3', '0.3.9'],
    ['0.3.9.1', '0.3.9'],
    ['v0.3.9', '0.3.9'],
    ['0.3.9-beta', '0.3.9'],
    ['0.3.9+1', '0.3.9'],
    ['0.3.', '0.3.9'],
    ['0..9', '0.3.9'],
    [' 0.3.9', '0.3.9'],
    ['0.3.4294967296', '0.3.9'],
    ['0.3.-1', '0.3.9'],
    ['0.3.1e3', '0.3.9'],
    ['', '0.3.9'],
    [null, '0.3.9'],
    [39, '0.3.9'],
  ])('invalid %j -> null', (a, b) => {
    expect(compareVersions(a, b)).toBeNull();
    expect(compareVersions(b, a)).toBeNull();
  });
});
