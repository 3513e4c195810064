// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { buildConfirmationPage, readResultPayload, readWaitlistedLvs } from './confirmation';

const doc = (body: string, attrs = '') => `<!DOCTYPE html><html><head><script>window.bad=1</script></head><body ${attrs}>${body}</body></html>`;
const row = (label: string, value: string) => `<div class="row"><span class="label">${label}</span><span class="value">${value}</span></div>`;

describe('readWaitlistedLvs', () => {
  it.each([
    ['["5141"]', ['5141']],
    ['["5141","5142"]', ['5141', '5142']],
    ['["5141","5141"]', ['5141']],
    ['[5141, 5142]', ['5141', '5142']],
    ['["5141","5142","5143"]', []],
    ['["51a1"]', []],
    ['["12345678901"]', []],
    ['"5141"', []],
    ['[5141', []],
    [`["${'1'.repeat(10)}","${'2'.repeat(10)}"]      ${' '.repeat(40)}`, []],
    [null, []],
  ])('%j', (value, expected) => expect(readWaitlistedLvs(value)).toEqual(expected));
});

describe('readResultPayload', () => {
  it('reads only the named rows, ignoring case and markup', () => {
    const html = doc(
      row('Kurs', '5141 <b>PI</b> Statistik') + row('ANMELDUNG GESTARTET', '01.09.2026 14:00:00') + row('Zeitstempel:', '01.09.2026 14:00:01') + row('Secret', 'x'),
    );
    expect(readResultPayload(html)).toEqual({
      waitlisted: false,
      waitlistedLvs: [],
      course: '5141 PI Statistik',
      started: '01.09.2026 14:00:00',
      confirmedAt: '01.09.2026 14:00:01',
    });
  });

  it.each([
    ['waitlisted with two numbers', 'data-enrollment-outcome="waitlisted" data-waitlisted-lvs=\'["5141","5142"]\'', true, ['5141', '5142']],
    ['waitlisted with three numbers', 'data-enrollment-outcome="waitlisted" data-waitlisted-lvs=\'["1","2","3"]\'', true, []],
    ['other outcome', 'data-enrollment-outcome="enrolled"', false, []],
  ])('%s', (_label, attrs, waitlisted, lvs) => {
    const r = readResultPayload(doc(row('course', '5141'), attrs));
    expect([r.waitlisted, r.waitlistedLvs]).toEqual([waitlisted, lvs]);
  });

  it.each([[undefined], [42], [''], ['not html at all']])('gives an empty result for %j', (payload) => {
    expect(readResultPayload(payload)).toMatchObject({ waitlisted: false, course: null, started: null, confirmedAt: null });
  });
});

describe('buildConfirmationPage', () => {
  it('escapes values and allows inline styles only', () => {
    const html = buildConfirmationPage(
      { waitlisted: false, waitlistedLvs: [], course: '<img src=x onerror=alert(1)>', started: '"a"&b', confirmedAt: null },
      'de',
    );
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;');
    expect(html).toContain('&quot;a&quot;&amp;b');
    expect(html).not.toContain('<img');
    expect(html).not.toMatch(/<script|<form/i);
    expect(html).toContain(`content="default-src 'none'; style-src 'unsafe-inline'`);
    expect(html).toContain('Erfolgreich angemeldet');
    expect(html).toContain('Die Details findest du auf deiner Uni-Zielseite.');
  });

  it.each([
    ['de', false, [], 'Erfolgreich angemeldet', 'Lehrveranstaltung'],
    ['en', true, ['5141'], 'Added to the waitlist', 'Course'],
    ['de', true, ['5141', '5142'], 'Auf beiden Wartelisten eingetragen', 'Lehrveranstaltungen'],
    ['en', true, ['5141', '5142'], 'Added to both waitlists', 'Courses'],
  ] as const)('%s waitlisted=%s %j', (lang, waitlisted, lvs, title, rowLabel) => {
    const html = buildConfirmationPage({ waitlisted, waitlistedLvs: [...lvs], course: '5141', started: null, confirmedAt: 'jetzt' }, lang);
    expect(html).toContain(`<h1>${title}</h1>`);
    expect(html).toContain(`<dt>${rowLabel}</dt><dd>${lvs.length ? lvs.join(', ') : '5141'}</dd>`);
  });
});
