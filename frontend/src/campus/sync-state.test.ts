import { describe, expect, it } from 'vitest';
import { agoText, readSnapshot, snapshotKey, syncLabel, syncStatus, type CampusTool, type PortalSnapshot } from './sync-state';

const now = Date.parse('2026-12-16T12:00:00Z');
const H = 3_600_000;
const snap = (ageMs: number | null, data: unknown, failed = false): PortalSnapshot => ({ at: ageMs === null ? null : now - ageMs, data, failed });
const grade = (name: string, g: number, date?: string) => ({ name, grade: g, ects: 4, date });
const lpis = { name: 'Mathematik', study: 'B', startsAt: '2026-12-18T15:00:00+01:00', endsAt: '2026-12-18T17:00:00+01:00' };

describe('syncStatus', () => {
  it.each<[string, CampusTool, PortalSnapshot | null, boolean, unknown, string, string]>([
    ['failed, never read', 'gpa', snap(null, null, true), true, [], 'err', 'Noch nie synchronisiert.'],
    ['failed after a read', 'gpa', snap(3 * H, [], true), true, [], 'err', 'Letzte Synchronisierung vor 3 Std.'],
    ['no connection, no snapshot', 'gpa', null, false, [], 'new', ''],
    ['no connection, snapshot differs', 'ects', snap(H, 90), false, 100, 'new', 'Eigener Stand · ECTS'],
    ['connected, no snapshot', 'ects', null, true, 100, 'new', ''],
    ['grade only stored', 'gpa', snap(H, [grade('A', 1)]), true, [grade('A', 1), grade('B', 2)], 'local', 'Eigener Stand · + Noten'],
    ['grade only on the portal', 'gpa', snap(H, [grade('A', 1, '01.02.2026'), grade('B', 2)]), true, [grade('a', 1)], 'changed', 'Eigener Stand · Noten'],
    ['grades match (date only on one side)', 'gpa', snap(H, [grade('A', 1, '01.02.2026')]), true, [grade('A', 1)], 'ok', ''],
    ['ECTS differ', 'ects', snap(H, 90), true, 100, 'changed', 'Eigener Stand · ECTS'],
    ['own exam not on the portal', 'exam', snap(H, [lpis]), true, { date: '', name: '', imports: { manual: [{ ...lpis, name: 'Eigene' }] } }, 'local', 'Eigener Stand · + Prüfungen'],
    ['target not a portal exam', 'exam', snap(H, [lpis]), true, { date: '2027-01-01T10:00:00+01:00', name: 'X', imports: {} }, 'local', 'Eigener Stand · + Prüfungen'],
    ['target is a portal exam', 'exam', snap(H, [lpis]), true, { date: lpis.startsAt, name: 'Mathematik', imports: { wu: [lpis] } }, 'ok', ''],
    ['older than 6 hours', 'ects', snap(6 * H + 1, 100), true, 100, 'stale', 'Der letzte Abgleich ist älter als 6 Stunden.'],
  ])('%s', (_l, tool, snapshot, connected, stored, state, note) => {
    expect(syncStatus({ tool, snapshot, connected, sessionFalse: false, stored, now, lang: 'de' })).toEqual({ state, note });
  });

  it.each([
    [10_000, 'de', 'vor 1 Min.'],
    [59 * 60_000, 'de', 'vor 59 Min.'],
    [60 * 60_000, 'en', '1 h ago'],
    [47 * H, 'de', 'vor 47 Std.'],
    [49 * H, 'en', '2 days ago'],
  ] as const)('ago %d ms (%s)', (ms, lang, text) => expect(agoText(ms, lang)).toBe(text));

  it('labels, keys and stored snapshots', () => {
    expect(['new', 'busy', 'ok', 'err', 'stale'].map((s) => syncLabel(s as never, 'en'))).toEqual(['Sync', 'Syncing …', 'Synced', 'Not synced', 'Check sync']);
    expect(snapshotKey('staging', 'acc', 'wu', 'exam')).toBe('tavolenda:staging:campus-sync:acc:wu:exam:portal');
    expect(readSnapshot(JSON.stringify({ at: 5, data: [1], failed: false }))).toEqual({ at: 5, data: [1], failed: false });
    expect(readSnapshot('{')).toBeNull();
    expect(readSnapshot('[]')).toBeNull();
  });
});
