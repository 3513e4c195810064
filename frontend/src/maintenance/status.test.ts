import { describe, expect, it } from 'vitest';
import { isValidStatusRecord } from './status';

const NOW = '2026-12-15T22:00:00Z';
const base = {
  schema: 1,
  environment: 'production',
  revision: 7,
  mode: 'normal',
  pendingSync: false,
  serverNow: NOW,
  updatedAt: '2026-12-15T21:59:00+01:00',
  messageDe: 'Alles läuft.',
  messageEn: 'All good.',
};
const scheduled = { ...base, mode: 'scheduled', startsAt: '2026-12-15T23:00:00Z' };
const active = { ...base, mode: 'active', startsAt: '2026-12-15T21:00:00Z' };

describe('isValidStatusRecord', () => {
  it.each([
    ['normal', base],
    ['normal with revision 0', { ...base, revision: 0 }],
    ['scheduled in the future', scheduled],
    ['scheduled with an end after the start', { ...scheduled, estimatedEndAt: '2026-12-16T01:00:00+01:00' }],
    ['active since an hour', active],
    ['active starting exactly now', { ...active, startsAt: '2026-12-15T23:00:00+01:00' }],
    ['extra members', { ...base, note: 'x' }],
    ['a message of 2000 characters', { ...base, messageDe: 'ä'.repeat(2000) }],
    ['normal with a past window', { ...base, startsAt: '2026-12-01T10:00:00Z', estimatedEndAt: '2026-12-01T12:00:00Z' }],
  ])('accepts %s', (_name, record) => {
    expect(isValidStatusRecord(record, 'production')).toBe(true);
  });

  it.each([
    ['another environment', base, 'staging'],
    ['schema 2', { ...base, schema: 2 }, 'production'],
    ['schema "1"', { ...base, schema: '1' }, 'production'],
    ['negative revision', { ...base, revision: -1 }, 'production'],
    ['fractional revision', { ...base, revision: 1.5 }, 'production'],
    ['unknown mode', { ...base, mode: 'paused' }, 'production'],
    ['pendingSync as text', { ...base, pendingSync: 'false' }, 'production'],
    ['serverNow without zone', { ...base, serverNow: '2026-12-15T22:00:00' }, 'production'],
    ['serverNow as a number', { ...base, serverNow: 1765836000000 }, 'production'],
    ['updatedAt invalid', { ...base, updatedAt: '2026-02-30T10:00:00Z' }, 'production'],
    ['missing updatedAt', { ...base, updatedAt: undefined }, 'production'],
    ['empty German message', { ...base, messageDe: '' }, 'production'],
    ['English message missing', { ...base, messageEn: undefined }, 'production'],
    ['message of 2001 characters', { ...base, messageEn: 'x'.repeat(2001) }, 'production'],
    ['scheduled without start', { ...base, mode: 'scheduled' }, 'production'],
    ['scheduled starting now', { ...scheduled, startsAt: NOW }, 'production'],
    ['scheduled in the past', { ...scheduled, startsAt: '2026-12-15T21:00:00Z' }, 'production'],
    ['active in the future', { ...active, startsAt: '2026-12-15T22:00:01Z' }, 'production'],
    ['active with a start without zone', { ...active, startsAt: '2026-12-15T21:00:00' }, 'production'],
    ['end equal to start', { ...scheduled, estimatedEndAt: '2026-12-15T23:00:00Z' }, 'production'],
    ['end before start', { ...active, estimatedEndAt: '2026-12-15T20:00:00Z' }, 'production'],
    ['end not a time', { ...active, estimatedEndAt: 'soon' }, 'production'],
    ['normal with an end but no start', { ...base, estimatedEndAt: '2026-12-16T01:00:00Z' }, 'production'],
    ['null', null, 'production'],
    ['a list', [base], 'production'],
  ])('refuses %s', (_name, record, profile) => {
    expect(isValidStatusRecord(record, profile)).toBe(false);
  });
});
