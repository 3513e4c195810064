import { describe, expect, it } from 'vitest';
import { acknowledge, guideDecision, quietTimesFromFields, readAcks, type GuideAcks } from './guide';

const at = (iso: string) => Date.parse(iso);
const MIN = 60_000;
const none: GuideAcks = { welcome: false, days: [], soon: [] };
const seen: GuideAcks = { welcome: true, days: [], soon: [] };

describe('guideDecision', () => {
  const opening = at('2026-03-30T06:00:00Z'); // 08:00 Vienna summer time, the day after the spring change

  it.each([
    ['welcome before anything is near', '2026-03-20T10:00:00Z', none, { kind: 'welcome' }],
    ['nothing once welcomed and no opening today', '2026-03-20T10:00:00Z', seen, null],
    ['day notice on the opening\'s Vienna date', '2026-03-29T22:30:00Z', seen, { kind: 'day', date: '2026-03-30' }],
    ['day acknowledged', '2026-03-29T22:30:00Z', { ...seen, days: ['2026-03-30'] }, null],
    ['soon notice within 15 minutes', '2026-03-30T05:50:00Z', { ...seen, days: ['2026-03-30'] }, { kind: 'soon', opening }],
    ['soon acknowledged falls back to the day', '2026-03-30T05:50:00Z', { ...seen, soon: [opening] }, { kind: 'day', date: '2026-03-30' }],
    ['quiet from 2 minutes before', '2026-03-30T05:58:00Z', none, null],
    ['quiet until 5 minutes after', '2026-03-30T06:04:59Z', none, null],
    ['welcome again 5 minutes after', '2026-03-30T06:05:00Z', none, { kind: 'welcome' }],
  ])('%s', (_l, now, acks, notice) => {
    expect(guideDecision(at(now), [opening], [], acks).notice).toEqual(notice);
  });

  it.each([
    ['far ahead: start of the Vienna day', '2026-03-20T10:00:00Z', '2026-03-29T22:00:00Z'],
    ['that day: 15 minutes before', '2026-03-29T22:30:00Z', '2026-03-30T05:45:00Z'],
    ['within 15 minutes: 2 minutes before', '2026-03-30T05:50:00Z', '2026-03-30T05:58:00Z'],
    ['quiet: 5 minutes after', '2026-03-30T05:59:00Z', '2026-03-30T06:05:00Z'],
    ['after the opening: nothing ahead', '2026-03-30T07:00:00Z', null],
  ])('next look, %s', (_l, now, next) => {
    expect(guideDecision(at(now), [opening], [], seen).nextLook).toBe(next === null ? null : at(next));
  });

  it('never shows a notice from 2 minutes before to 5 minutes after the planned start', () => {
    const quiet = quietTimesFromFields('2026-10-25', '02:30:00'); // occurs twice in Vienna
    expect(quiet).toEqual([at('2026-10-25T00:30:00Z'), at('2026-10-25T01:30:00Z')]);
    for (const q of quiet) {
      for (let t = q - 2 * MIN; t < q + 5 * MIN; t += 30_000) {
        const d = guideDecision(t, [], quiet, none);
        expect(d.notice).toBeNull();
        expect(d.nextLook).toBe(Math.max(...quiet.filter((x) => x - 2 * MIN <= t && t < x + 5 * MIN)) + 5 * MIN);
      }
    }
    expect(guideDecision(quiet[0] + 5 * MIN, [], quiet, none).notice).toEqual({ kind: 'welcome' });
  });

  it.each([
    ['spring gap is no moment', '2026-03-29', '02:30', []],
    ['ordinary time', '2026-02-03', '08:00', [at('2026-02-03T07:00:00Z')]],
    ['seconds kept', '2026-02-03', '08:00:30', [at('2026-02-03T07:00:30Z')]],
    ['unreadable', '03.02.2026', '08:00', []],
  ])('quiet times: %s', (_l, date, time, expected) => {
    expect(quietTimesFromFields(date, time)).toEqual(expected);
  });
});

describe('acknowledgements', () => {
  it('skipping stores welcome, the date or the opening, within the limits', () => {
    let acks = none;
    for (let i = 0; i < 40; i++) acks = acknowledge(acks, { kind: 'day', date: `2026-01-${String((i % 28) + 1).padStart(2, '0')}` });
    for (let i = 0; i < 300; i++) acks = acknowledge(acks, { kind: 'soon', opening: i });
    expect(acks.welcome).toBe(true);
    expect(acks.days.length).toBeLessThanOrEqual(32);
    expect(acks.soon).toHaveLength(256);
    expect(acks.soon.at(-1)).toBe(299);
  });

  it.each([
    ['round trip', JSON.stringify({ welcome: true, days: ['2026-03-30'], soon: [5] }), { welcome: true, days: ['2026-03-30'], soon: [5] }],
    ['too long', JSON.stringify({ welcome: true, days: [], soon: [], pad: 'x'.repeat(32_001) }), none],
    ['not JSON', '{', none],
    ['wrong members dropped', JSON.stringify({ welcome: 'yes', days: [1, '2026-13'], soon: ['1'] }), none],
    ['absent', null, none],
  ])('read: %s', (_l, text, expected) => {
    expect(readAcks(text)).toEqual(expected);
  });
});
