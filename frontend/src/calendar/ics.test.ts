import { describe, expect, it } from 'vitest';
import { buildCalendarText, calendarFileName, escapeText, foldLine, formatUtcBasic, type CalendarEntry, type CalendarOptions } from './ics';

const at = (iso: string) => Date.parse(iso);
const now = at('2026-02-01T09:30:15.500Z');
const DOMAIN = 'calendar.tavolenda.test';
const opts = (over: Partial<CalendarOptions> = {}): CalendarOptions => ({ now, uidDomain: DOMAIN, lang: 'de', alarmMinutes: [15, 1440], ...over });
const entry = (number: string, opens: string, title = 'Marketing', over: Partial<CalendarEntry> = {}): CalendarEntry => ({
  course: { number, title, semester: 'SS 2026' },
  opensAt: at(opens),
  ...over,
});

// The receiving side's rules, checked independently of the builder: byte limits, line shape,
// header, event layout, escaping and reminder times.
function inspect(text: string, when: number): string[] {
  const problems: string[] = [];
  const bytes = new TextEncoder().encode(text);
  if (bytes.length === 0 || bytes.length > 524_288 || !text.endsWith('\r\n')) return ['frame'];
  const physical = text.slice(0, -2).split('\r\n');
  const logical: string[] = [];
  for (const line of physical) {
    if (line === '' || new TextEncoder().encode(line).length > 75 || /[\u0000-\u001f\u007f]/.test(line)) problems.push(`line ${JSON.stringify(line)}`);
    if (line.startsWith(' ')) {
      if (logical.length === 0) problems.push('leading continuation');
      else logical[logical.length - 1] += line.slice(1);
    } else logical.push(line);
  }
  if (logical.length <= 12 || logical.at(-1) !== 'END:VCALENDAR') problems.push('frame lines');
  expect(logical.slice(0, 4)).toEqual(['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Tavolenda//Enrollment opening//EN', 'CALSCALE:GREGORIAN']);
  const escaped = (v: string) => v.length > 0 && !/(^|[^\\])(\\\\)*[,;]/.test(v) && !/\\(?![\\nN;,])/.test(v.replace(/\\\\/g, ''));
  const basic = (v: string) => {
    const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(v);
    return m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : NaN;
  };
  const uids = new Set<string>();
  let i = 4;
  while (i < logical.length - 1) {
    const end = logical.indexOf('END:VEVENT', i);
    if (end < 0) return [...problems, 'unterminated event'];
    const ev = logical.slice(i, end + 1);
    i = end + 1;
    if (ev.length < 8 || ev.length > 28 || (ev.length - 8) % 5 !== 0) problems.push('event size');
    if (ev[0] !== 'BEGIN:VEVENT' || ev[6] !== 'TRANSP:TRANSPARENT') problems.push('event frame');
    const uid = ev[1].slice(4);
    const domain = DOMAIN.replace(/\./g, '\\.');
    if (!ev[1].startsWith('UID:') || !new RegExp(`^lv-[0-9]{4}-[0-9]{8}T[0-9]{6}Z@${domain}$`).test(uid)) problems.push('uid');
    if (uids.has(uid)) problems.push('duplicate uid');
    uids.add(uid);
    const stamp = basic(ev[2].replace(/^DTSTAMP:/, ''));
    const start = basic(ev[3].replace(/^DTSTART:/, ''));
    if (!(start > when) || !(stamp <= when + 60_000)) problems.push('times');
    if (!uid.includes(`-${ev[3].slice(8)}@`)) problems.push('uid time');
    if (!ev[4].startsWith('SUMMARY:') || !escaped(ev[4].slice(8))) problems.push('summary');
    if (!ev[5].startsWith('DESCRIPTION:') || !escaped(ev[5].slice(12))) problems.push('description');
    const triggers = new Set<string>();
    for (let a = 7; a < ev.length - 1; a += 5) {
      const [b, trig, act, desc, e] = ev.slice(a, a + 5);
      const m = /^TRIGGER:-PT(5|15|60|1440)M$/.exec(trig);
      if (b !== 'BEGIN:VALARM' || !m || act !== 'ACTION:DISPLAY' || !desc.startsWith('DESCRIPTION:') || !escaped(desc.slice(12)) || e !== 'END:VALARM') problems.push('alarm');
      else if (triggers.has(m[1]) || !(start - Number(m[1]) * 60_000 > when)) problems.push('alarm time');
      if (m) triggers.add(m[1]);
    }
  }
  if (uids.size > 100) problems.push('too many events');
  return problems;
}

describe('buildCalendarText', () => {
  it('writes one event exactly', () => {
    const text = buildCalendarText([entry('5141', '2026-02-03T08:00:00Z', 'Marketing, Basics; Teil\\1')], opts());
    expect(text).toBe(
      [
        'BEGIN:VCALENDAR',
        'VERSION:2.0',
        'PRODID:-//Tavolenda//Enrollment opening//EN',
        'CALSCALE:GREGORIAN',
        'BEGIN:VEVENT',
        `UID:lv-5141-20260203T080000Z@${DOMAIN}`,
        'DTSTAMP:20260201T093015Z',
        'DTSTART:20260203T080000Z',
        'SUMMARY:Anmeldestart LV 5141 · Marketing\\, Basics\\; Teil\\\\1',
        // 75 bytes ("·" takes two), then continuation lines of a blank and 74 bytes
        'DESCRIPTION:Haupt-LV: 5141 · Marketing\\, Basics\\; Teil\\\\1 (SS 2026)\\nTavol',
        ' enda öffnen und die LV-Anmeldung vorbereiten.\\nDieser Kalendereintrag sta',
        ' rtet keine Anmeldung. Erinnerungen werden von deiner Kalender-App gesteuer',
        ' t.',
        'TRANSP:TRANSPARENT',
        'BEGIN:VALARM',
        'TRIGGER:-PT1440M',
        'ACTION:DISPLAY',
        'DESCRIPTION:Anmeldestart LV 5141 · Marketing\\, Basics\\; Teil\\\\1',
        'END:VALARM',
        'BEGIN:VALARM',
        'TRIGGER:-PT15M',
        'ACTION:DISPLAY',
        'DESCRIPTION:Anmeldestart LV 5141 · Marketing\\, Basics\\; Teil\\\\1',
        'END:VALARM',
        'END:VEVENT',
        'END:VCALENDAR',
        '',
      ].join('\r\n'),
    );
    expect(inspect(text, now)).toEqual([]);
  });

  it.each([
    ['all four ahead', '2026-02-05T08:00:00Z', ['1440', '60', '15', '5']],
    ['one day has passed', '2026-02-02T09:00:00Z', ['60', '15', '5']],
    ['only five minutes left ahead', '2026-02-01T09:45:00Z', ['5']],
    ['exactly at the five-minute mark: none', '2026-02-01T09:35:15Z', []],
  ])('reminders: %s', (_l, opens, triggers) => {
    const text = buildCalendarText([entry('5141', opens)], opts({ alarmMinutes: [5, 15, 60, 1440, 15, 30] }));
    expect([...text.matchAll(/TRIGGER:-PT(\d+)M/g)].map((m) => m[1])).toEqual(triggers);
    expect(inspect(text, now)).toEqual([]);
  });

  it('several openings in order with a backup, English, folded on code points', () => {
    const long = 'Ökonomie 🙂 '.repeat(20).trim();
    const entries = [
      entry('5141', '2026-02-03T08:00:00Z', long, { backup: { number: '5142', title: 'Ersatz\tTab\r\nZeile', semester: 'SS 2026' } }),
      entry('0007', '2026-02-02T08:00:00.900Z', 'Recht'),
    ];
    const text = buildCalendarText(entries, opts({ lang: 'en' }));
    expect(inspect(text, now)).toEqual([]);
    expect([...text.matchAll(/^UID:lv-(\d{4})/gm)].map((m) => m[1])).toEqual(['5141', '0007']);
    const unfolded = text.replace(/\r\n /g, '');
    expect(unfolded).toContain(`SUMMARY:Enrollment opens: 5141 · ${long}\r\n`);
    expect(unfolded).toContain('\\nBackup course: 5142 · Ersatz Tab\\nZeile (SS 2026)\\nOpen Tavolenda and prepare your course enrollment.\\nThis calendar entry does not start an enrollment. Your calendar app controls reminders.\r\n');
    expect(text).toContain('DTSTART:20260202T080000Z');
  });

  it('the inspector notices a broken text', () => {
    const text = buildCalendarText([entry('5141', '2026-02-03T08:00:00Z')], opts());
    expect(inspect(text.replace('TRIGGER:-PT15M', 'TRIGGER:-PT16M'), now)).toEqual(['alarm']);
    expect(inspect(text.replace('SUMMARY:Anmeldestart', 'SUMMARY:A,nmeldestart'), now)).toEqual(['summary']);
    expect(inspect(text, at('2026-02-03T07:50:00Z'))).toContain('alarm time');
  });

  it.each([
    ['no entries', []],
    ['only past openings', [entry('5141', '2026-02-01T09:30:15.900Z'), entry('5142', '2026-01-01T08:00:00Z')]],
  ])('%s give an empty text', (_l, entries) => {
    expect(buildCalendarText(entries, opts())).toBe('');
  });

  it('keeps each UID once and at most 100 events', () => {
    const many = Array.from({ length: 120 }, (_, i) => entry(String(1000 + i), `2026-03-${String((i % 28) + 1).padStart(2, '0')}T08:00:00Z`));
    const text = buildCalendarText([...many, many[0]], opts({ alarmMinutes: [] }));
    expect(text.match(/BEGIN:VEVENT/g)).toHaveLength(100);
    expect(inspect(text, now)).toEqual([]);
  });
});

describe('text pieces', () => {
  it.each([
    ['a\\b', 'a\\\\b'],
    ['x\r\ny\rz\nw', 'x\\ny\\nz\\nw'],
    ['a,b;c', 'a\\,b\\;c'],
    ['tab\there', 'tab here'],
    ['lone \uD800 half', 'lone \uFFFD half'],
  ])('escape %j', (input, out) => expect(escapeText(input)).toBe(out));

  it.each([
    ['ascii exactly 75', 'a'.repeat(75), [75]],
    ['ascii 76', 'a'.repeat(76), [75, 2]],
    ['two-byte letters never split', 'ä'.repeat(40), [74, 7]],
    ['four-byte emoji never split', '🙂'.repeat(40), [72, 73, 17]],
  ])('fold %s', (_l, line, sizes) => {
    const parts = foldLine(line);
    expect(parts.map((p) => new TextEncoder().encode(p).length)).toEqual(sizes);
    expect(parts.map((p, i) => (i === 0 ? p : p.slice(1))).join('')).toBe(line);
  });

  it('file names', () => {
    const one = [entry('5141', '2026-02-03T08:00:00Z')];
    expect(calendarFileName(one, now)).toBe('tavolenda-lv-5141-20260203T080000Z.ics');
    expect(calendarFileName([...one, entry('5142', '2026-02-04T08:00:00Z')], now)).toBe('tavolenda-lvs-20260201T093015Z.ics');
    for (const name of [calendarFileName(one, now), calendarFileName([], now)]) {
      expect(name).toMatch(/^tavolenda-(?:lv-[0-9]{4}|lvs)-[0-9]{8}T[0-9]{6}Z\.ics$/);
    }
    expect(formatUtcBasic(at('2026-12-31T23:59:59.999Z'))).toBe('20261231T235959Z');
  });
});
