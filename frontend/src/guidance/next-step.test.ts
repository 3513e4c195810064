import { describe, expect, it } from 'vitest';
import { historyStatus, nextStep, readHistoryEntries, resumeCandidates, stepProgress, type NextStepInput, type PackageCourse } from './next-step';

const now = Date.parse('2026-02-01T10:00:00Z');
const H = 3_600_000;

const base: NextStepInput = {
  now,
  blocked: false,
  planActive: false,
  lastResultUnclear: false,
  history: { status: 'read', entries: [{ target_lv: '5141', state: 'finished', outcome: 'success' }] },
  wishListFocused: false,
  catalogEmpty: false,
  session: 'true',
  courseText: '5141 Marketing',
  course: { number: '5141', done: false },
  backupText: '',
  backupValid: false,
  timingValid: true,
  packages: [],
  visibleHelp: new Set(),
};

const pkg = (number: string, status: string, opensIn: number | null, closesIn: number | null, extra: Partial<PackageCourse> = {}): PackageCourse => ({
  planKey: 'a',
  number,
  title: `Kurs ${number}`,
  status,
  opensAt: opensIn === null ? null : now + opensIn * H,
  closesAt: closesIn === null ? null : now + closesIn * H,
  done: false,
  ...extra,
});

describe('nextStep', () => {
  it.each<[string, Partial<NextStepInput>, string | null]>([
    ['blocked', { blocked: true }, null],
    ['plan active', { planActive: true }, null],
    ['armed plan in the history', { history: { status: 'read', entries: [{ target_lv: '1', state: 'armed' }] } }, null],
    ['uncertain history even with a complete form', { history: { status: 'read', entries: [{ target_lv: '1', state: 'finished', outcome: 'uncertain' }] } }, 'resolve-uncertain'],
    ['last result unclear', { lastResultUnclear: true }, 'resolve-uncertain'],
    ['history failed', { history: { status: 'failed' } }, 'refresh-status'],
    ['history unread', { history: { status: 'unread' } }, null],
    ['wish list focused', { wishListFocused: true }, null],
    ['empty catalog, no session', { catalogEmpty: true, session: 'false' }, 'connect-university'],
    ['no course', { courseText: '', course: null }, 'choose-course'],
    ['no course but a saved one open', { courseText: '', course: null, packages: [pkg('5142', 'open', -1, 5)] }, 'resume-package'],
    ['done course and a saved one later', { course: { number: '5141', done: true }, packages: [pkg('5142', 'upcoming', 5, 50)] }, 'resume-package'],
    ['saved ones all done', { courseText: '', course: null, packages: [pkg('5142', 'open', -1, 5, { done: true })] }, 'choose-course'],
    ['text not a selection', { course: null }, 'choose-course'],
    ['course but no session', { session: 'false' }, 'connect-university'],
    ['backup invalid', { backupText: '9999', backupValid: false }, 'fix-backup'],
    ['timing invalid', { timingValid: false }, 'fix-timing'],
    ['complete', {}, 'review-plan'],
    ['complete but its help is visible', { visibleHelp: new Set(['review-plan'] as const) }, null],
  ])('%s', (_l, change, id) => {
    expect(nextStep({ ...base, ...change })?.id ?? null).toBe(id);
  });

  it.each<[string, Partial<NextStepInput>, string, string, string]>([
    ['catalog empty', { courseText: '', course: null, catalogEmpty: true }, 'next_choose_title', 'next_choose_detail_empty', 'next_choose_button_empty'],
    ['invalid text', { course: null }, 'next_choose_title', 'next_choose_detail_invalid', 'next_choose_button'],
    ['session unknown', { session: 'unknown' }, 'next_review_title', 'next_review_detail_unknown', 'next_review_button'],
    ['after a done course', { course: { number: '5141', done: true }, packages: [pkg('5142', 'full', -1, 2)] }, 'next_resume_title_after', 'next_resume_full', 'next_resume_button_after'],
    ['upcoming course', { courseText: '', course: null, packages: [pkg('5142', 'upcoming', 3, 9)] }, 'next_resume_title', 'next_resume_from', 'next_resume_button'],
  ])('texts: %s', (_l, change, title, detail, button) => {
    const s = nextStep({ ...base, ...change }, () => 'T')!;
    expect([s.title.key, s.detail.key, s.button.key]).toEqual([title, detail, button]);
  });

  it('resume order: open by closing, then upcoming by opening, then plan key and number', () => {
    const list = [
      pkg('0004', 'upcoming', 10, 20),
      pkg('0003', 'open', -2, 9),
      pkg('0002', 'upcoming', 5, 20, { planKey: 'b' }),
      pkg('0001', 'upcoming', 5, 20),
      pkg('0005', 'full', -2, 3),
      pkg('0006', 'open', -5, -1), // closed
      pkg('0007', 'upcoming', -1, null), // opening passed, not open
    ];
    expect(resumeCandidates(list, now).map((p) => p.number)).toEqual(['0005', '0003', '0001', '0002', '0004']);
  });

  it('progress line', () => {
    expect(stepProgress({ course: null, backupText: '', backupValid: false, timingValid: true })).toEqual(['current', 'open', 'open']);
    expect(stepProgress({ course: { number: '1', done: false }, backupText: '', backupValid: false, timingValid: false })).toEqual(['done', 'current', 'open']);
    expect(stepProgress({ course: { number: '1', done: false }, backupText: '', backupValid: false, timingValid: true })).toEqual(['done', 'done', 'current']);
  });
});

describe('history', () => {
  it('keeps only entries with a known state; a non-history is null', () => {
    const entries = readHistoryEntries({ entries: [{ target_lv: '1', state: 'armed' }, { target_lv: '2', state: 'weird' }, null, 7], code: 'ok' });
    expect(entries).toEqual([{ target_lv: '1', state: 'armed', outcome: undefined, is_fallback: false, started_at: undefined, completed_at: undefined, waitlisted_lvs: undefined }]);
    expect(readHistoryEntries({ code: 'x' })).toBeNull();
    expect(readHistoryEntries('nope')).toBeNull();
  });

  it.each([
    ['finished', 'success', 'success'],
    ['finished', 'uncertain', 'uncertain'],
    ['submitting', undefined, 'submitting'],
    ['finished', 'cancelled', 'cancelled'],
    ['starting', undefined, 'armed'],
    ['armed', undefined, 'armed'],
    ['finished', 'failed', 'failed'],
    ['finished', 'interrupted', 'interrupted'],
    ['finished', undefined, 'other'],
  ] as const)('state %s with outcome %s reads %s', (state, outcome, key) => {
    expect(historyStatus({ state, outcome })).toBe(key);
  });
});
