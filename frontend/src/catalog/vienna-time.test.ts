import { describe, expect, it } from 'vitest';
import { parseWallTime, viennaDate, viennaInstants, viennaWallTime } from './vienna-time';

describe('Vienna wall times', () => {
  it.each([
    // ordinary winter and summer times
    ['2026-01-15', '10:00:00', ['2026-01-15T09:00:00.000Z']],
    ['2026-07-01', '14:00:00', ['2026-07-01T12:00:00.000Z']],
    // the spring gap (29 March 2026, 02:00 -> 03:00) is no moment at all
    ['2026-03-29', '02:30:00', []],
    ['2026-03-29', '03:00:00', ['2026-03-29T01:00:00.000Z']],
    ['2026-03-29', '01:59:59', ['2026-03-29T00:59:59.000Z']],
    // the autumn overlap (25 October 2026, 03:00 -> 02:00) happens twice
    ['2026-10-25', '02:30:00', ['2026-10-25T00:30:00.000Z', '2026-10-25T01:30:00.000Z']],
    ['2026-10-25', '03:00:00', ['2026-10-25T02:00:00.000Z']],
  ])('%s %s', (date, time, expected) => {
    expect(viennaInstants({ date, time }).map((t) => new Date(t).toISOString())).toEqual(expected);
  });

  it('turns instants back into the Vienna date and time', () => {
    expect(viennaWallTime(Date.parse('2026-10-25T01:30:00Z'))).toEqual({ date: '2026-10-25', time: '02:30:00' });
    expect(viennaDate(Date.parse('2027-02-28T23:30:00Z'))).toBe('2027-03-01');
  });

  it.each([
    ['2026-02-29', '10:00', null],
    ['2028-02-29', '10:00', { date: '2028-02-29', time: '10:00:00' }],
    ['2026-13-01', '10:00', null],
    ['2026-1-01', '10:00', null],
    ['2026-01-01', '24:00', null],
    ['2026-01-01', '10:60', null],
    ['2026-01-01', '10:00:61', null],
    ['2026-01-01', '7:05', null],
    ['2026-01-01', '07:05:09', { date: '2026-01-01', time: '07:05:09' }],
  ])('reads fields %s %s', (date, time, expected) => {
    expect(parseWallTime(date, time)).toEqual(expected);
  });
});
