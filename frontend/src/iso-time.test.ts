import { describe, expect, it } from 'vitest';
import { parseIsoTime, parseZonedTime } from './iso-time';

describe('parseIsoTime', () => {
  it.each([
    ['2026-12-15T22:00:00Z', Date.UTC(2026, 11, 15, 22), true, true],
    ['2026-12-15T23:00:00+01:00', Date.UTC(2026, 11, 15, 22), true, true],
    ['2026-12-15T20:30:00-01:30', Date.UTC(2026, 11, 15, 22), true, true],
    ['2026-12-15T22:00:00.5Z', Date.UTC(2026, 11, 15, 22, 0, 0, 500), true, true],
    ['2026-12-15T22:00:00.123456789Z', Date.UTC(2026, 11, 15, 22, 0, 0, 123), true, true],
    ['2026-12-15T22:00', Date.UTC(2026, 11, 15, 22), false, true],
    ['2026-12-15', Date.UTC(2026, 11, 15), false, false],
    ['2028-02-29T00:00:00Z', Date.UTC(2028, 1, 29), true, true],
    ['2000-02-29', Date.UTC(2000, 1, 29), false, false],
  ])('%s', (text, epochMs, zoned, hasTime) => {
    expect(parseIsoTime(text)).toEqual({ epochMs, zoned, hasTime });
  });

  it.each([
    '',
    '2026-13-01',
    '2026-02-29',
    '1900-02-29',
    '2026-04-31',
    '2026-00-10',
    '2026-12-15T24:00:00Z',
    '2026-12-15T23:60:00Z',
    '2026-12-15T23:00:60Z',
    '2026-12-15T23:00:00+24:00',
    '2026-12-15T23:00:00+01:60',
    '2026-12-15T23:00:00+0100',
    '2026-12-15 23:00:00Z',
    '2026-12-15T23Z',
    '26-12-15',
    'Tue, 15 Dec 2026 22:00:00 GMT',
    ' 2026-12-15',
    '2026-12-15T22:00:00Z ',
    '２０２６-12-15',
  ])('refuses %j', (text) => {
    expect(parseIsoTime(text)).toBeNull();
  });

  it('reads years below 100 as themselves, not as 19xx', () => {
    expect(new Date(parseIsoTime('0050-03-01')!.epochMs).toISOString()).toBe('0050-03-01T00:00:00.000Z');
  });

  it('refuses what is not a text', () => {
    expect(parseIsoTime(1765836000000)).toBeNull();
    expect(parseIsoTime(null)).toBeNull();
  });

  it('parseZonedTime needs a time and a zone', () => {
    expect(parseZonedTime('2026-12-15T22:00:00Z')).toBe(Date.UTC(2026, 11, 15, 22));
    expect(parseZonedTime('2026-12-15T22:00:00')).toBeNull();
    expect(parseZonedTime('2026-12-15')).toBeNull();
  });
});
