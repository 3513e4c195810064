// Test helper: an in-memory stand-in for the study data store.
import type { EditToken, StudyArea, StudyListener, StudyResult } from '../study/store';
import type { CampusStore } from './view-deps';

// A small in-memory stand-in for the study data store: values per area, edit counters and the
// stale-token rule.
export function memoryStore(initial: Partial<Record<StudyArea, Record<string, unknown>>>, owner = 'acc-1') {
  const values: Record<string, Record<string, unknown>> = { grades: { records: [] }, ects: { current: 0, target: 180 }, exam: { date: '', name: '', imports: {} }, wishlist: {}, ...initial };
  const edits: Record<string, number> = { grades: 0, ects: 0, exam: 0, wishlist: 0 };
  const listeners = new Set<StudyListener>();
  let refuse: StudyResult | null = null;
  const store: CampusStore & { remote(area: StudyArea, v: Record<string, unknown>): void; refuseNext(r: StudyResult): void; writes: unknown[] } = {
    writes: [],
    owner: () => owner,
    read: (area) => structuredClone(values[area]),
    token: (area) => ({ owner, generation: 1, area, edit: edits[area] }) as EditToken,
    write(area, value, token) {
      store.writes.push([area, value]);
      if (refuse) {
        const r = refuse;
        refuse = null;
        return r as never;
      }
      if (!token || token.edit !== edits[area]) return { ok: false, code: 'STUDY_STALE', message: 'stale' };
      if (area === 'ects' && (value as { current: number; target: number }).current > (value as { target: number }).target) {
        return { ok: false, code: 'STUDY_ECTS_TARGET', message: 'target' };
      }
      values[area] = structuredClone(value as Record<string, unknown>);
      edits[area] += 1;
      listeners.forEach((l) => l('local', [area]));
      return { ok: true, token: store.token(area), changed: true };
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    remote(area, v) {
      values[area] = v;
      edits[area] += 1;
      listeners.forEach((l) => l('remote', [area]));
    },
    refuseNext(r) {
      refuse = r;
    },
  };
  return store;
}

