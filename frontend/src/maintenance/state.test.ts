import { describe, expect, it } from 'vitest';
import { maintenanceView, replacesHeld, type Held } from './state';
import type { MaintenanceStatusRecord } from './status';

const T0 = Date.parse('2026-12-16T10:00:00Z');
const iso = (ms: number) => new Date(ms).toISOString();
const MIN = 60_000;

function held(over: Partial<MaintenanceStatusRecord> = {}, receivedAt = 0): Held {
  return {
    record: {
      schema: 1, environment: 'production', revision: 3, mode: 'normal', pendingSync: false,
      serverNow: iso(T0), updatedAt: iso(T0), messageDe: 'Wartung', messageEn: 'Maintenance', ...over,
    },
    receivedAt,
  };
}
const view = (h: Held | null, now = 0, extra: { failed?: boolean; dismissed?: string | null; update?: boolean } = {}) =>
  maintenanceView({ held: h, now, lastReadFailed: extra.failed ?? false, dismissedStartsAt: extra.dismissed ?? null, updateRequiredShown: extra.update ?? false });

describe('maintenance view', () => {
  it.each([
    ['nothing read yet', null, 0, {}, 'unknown', 'banner'],
    ['normal and fresh', held(), 5_000, {}, 'normal', 'none'],
    ['normal, last read failed', held(), 5_000, { failed: true }, 'unknown', 'banner'],
    ['normal, 30 s old', held(), 30_000, {}, 'normal', 'none'],
    ['normal, older than 30 s', held(), 30_001, {}, 'unknown', 'banner'],
    ['normal with pending sync', held({ pendingSync: true }), 0, {}, 'unknown', 'banner'],
    ['scheduled in 2 hours', held({ mode: 'scheduled', startsAt: iso(T0 + 120 * MIN) }), 0, {}, 'scheduled', 'banner'],
    ['scheduled, start passed by server time', held({ mode: 'scheduled', startsAt: iso(T0 + 10_000) }), 10_000, {}, 'active', 'screen'],
    ['active', held({ mode: 'active', startsAt: iso(T0 - MIN) }), 0, {}, 'active', 'screen'],
    ['active, stale stays active', held({ mode: 'active', startsAt: iso(T0 - MIN) }), 0, { failed: true }, 'active', 'screen'],
    ['active with pending sync is not stale', held({ mode: 'active', startsAt: iso(T0 - MIN), pendingSync: true }), 0, {}, 'active', 'screen'],
    ['active under the update screen', held({ mode: 'active', startsAt: iso(T0 - MIN) }), 0, { update: true }, 'active', 'none'],
  ] as const)('%s', (_label, h, now, extra, mode, presentation) => {
    const v = view(h, now, extra);
    expect([v.mode, v.presentation]).toEqual([mode, presentation]);
  });

  it('measures age and server time on the monotonic clock, not the record or wall clock', () => {
    // Received at monotonic 1000 s; 20 s later the record is still fresh whatever serverNow says.
    const h = held({ serverNow: iso(T0 - 3_600_000) }, 1_000_000);
    expect(view(h, 1_020_000).stale).toBe(false);
    expect(view(h, 1_030_001).stale).toBe(true);
  });

  it.each([
    // start from server now, dismissed startsAt, dismissible, shown
    [10 * MIN, null, false, 'banner'],
    [10 * MIN, 'same', false, 'banner'],
    [120 * MIN, null, true, 'banner'],
    [120 * MIN, 'same', true, 'none'],
    [120 * MIN, '2026-01-01T00:00:00Z', true, 'banner'],
  ] as const)('a scheduled start %i ms ahead, dismissed %s: dismissible %s, %s', (ahead, dismissedAt, dismissible, presentation) => {
    const startsAt = iso(T0 + ahead);
    const v = view(held({ mode: 'scheduled', startsAt }), 0, { dismissed: dismissedAt === 'same' ? startsAt : dismissedAt });
    expect([v.dismissible, v.presentation]).toEqual([dismissible, presentation]);
  });

  it('names when time alone changes the view', () => {
    expect(view(held(), 10_000).changesInMs).toBe(20_001); // going stale
    const soon = view(held({ mode: 'scheduled', startsAt: iso(T0 + 5_000) }), 0);
    expect(soon.changesInMs).toBe(5_000); // the start
    const later = view(held({ mode: 'scheduled', startsAt: iso(T0 + 15 * MIN + 10_000) }), 0);
    expect(later.changesInMs).toBe(10_000); // the dismissal window closes
  });

  it('keeps a held record against a lower revision', () => {
    const h = held({ revision: 5 });
    expect(replacesHeld(h, { ...h.record, revision: 4 })).toBe(false);
    expect(replacesHeld(h, { ...h.record, revision: 5 })).toBe(true);
    expect(replacesHeld(null, h.record)).toBe(true);
  });
});
