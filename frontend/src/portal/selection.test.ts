// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FrontendProfile } from '../config';
import { PLAN_INPUT_LOCAL_KEYS, PLAN_INPUT_SESSION_KEYS, clearPlanInputs } from './plan-inputs';
import {
  UNIVERSITY_CHANGE_EVENT,
  createUniversitySelection,
  type UniversityChange,
  type UniversitySelection,
} from './selection';

const profile = { name: 'production', lpisOrigin: 'https://lpis.wu.ac.at' } as FrontendProfile;

class MemoryStorage {
  readonly map = new Map<string, string>();
  constructor(entries: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(entries)) this.map.set(k, v);
  }
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.map.set(key, value);
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
  dump() {
    return Object.fromEntries([...this.map].sort());
  }
}

interface Fixture {
  selection: UniversitySelection;
  local: MemoryStorage;
  session: MemoryStorage;
  events: UniversityChange[];
  notified: UniversityChange[];
  clears: number;
}

function setup(local: Record<string, string> = {}, session: Record<string, string> = {}): Fixture {
  const f = {
    local: new MemoryStorage(local),
    session: new MemoryStorage(session),
    events: [] as UniversityChange[],
    notified: [] as UniversityChange[],
    clears: 0,
  } as Fixture;
  f.selection = createUniversitySelection({
    local: f.local,
    session: f.session,
    profile: () => profile,
    dispatch: (event) => {
      expect(event.type).toBe(UNIVERSITY_CHANGE_EVENT);
      f.events.push((event as CustomEvent<UniversityChange>).detail);
    },
    clearInputs: (l, s) => {
      f.clears += 1;
      clearPlanInputs(l, s);
    },
  });
  f.selection.subscribeUniversityChange((c) => f.notified.push(c));
  return f;
}

const A = '11111111-1111-4111-8111-111111111111';
const B = '22222222-2222-4222-8222-222222222222';

describe('binding an account', () => {
  it.each([
    ['the account’s own selection first', { [`tavolenda:university:${A}`]: 'tuwien', 'tavolenda:university:pending': 'boku', saved_portal_url: 'https://lpis.wu.ac.at' }, 'tuwien'],
    ['else the selection made before sign-in', { 'tavolenda:university:pending': 'boku', saved_portal_url: 'https://lpis.wu.ac.at' }, 'boku'],
    ['else the university of an older portal address', { saved_portal_url: 'https://lpis.wu.ac.at/kdcs/bach-s##/' }, 'wu'],
    ['an older address without scheme', { saved_portal_url: 'lpis.wu.ac.at' }, 'wu'],
    ['an older address of another university', { saved_portal_url: 'http://TISS.tuwien.ac.at/education' }, 'tuwien'],
    ['a stored id that is not in the list is ignored', { [`tavolenda:university:${A}`]: 'WU Wien', 'tavolenda:university:pending': 'mdw' }, 'mdw'],
    ['nothing stored', {}, null],
  ])('%s', (_name, stored, want) => {
    const f = setup(stored as Record<string, string>);
    expect(f.selection.setUniversityForAuthenticatedUser(A)?.id ?? null).toBe(want);
    expect(f.selection.getSelectedUniversity()?.id ?? null).toBe(want);
    expect(f.selection.getUniversityUserId()).toBe(A);
    // the selection now belongs to the account; the pending one is used up
    expect(f.local.getItem(`tavolenda:university:${A}`)).toBe(want);
    expect(f.local.getItem('tavolenda:university:pending')).toBeNull();
  });

  it.each([
    ['an unknown host', 'https://portal.example.org/login', 'https://portal.example.org/login'],
    ['an address with user and password', 'https://me:pw@lpis.wu.ac.at/', 'https://me:pw@lpis.wu.ac.at/'],
    ['not a web address', 'ftp://lpis.wu.ac.at', 'ftp://lpis.wu.ac.at'],
  ])('keeps %s as the unmapped legacy portal', (_name, url, kept) => {
    const f = setup({ saved_portal_url: url });
    expect(f.selection.getUnmappedLegacyPortal()).toBeNull();
    expect(f.selection.setUniversityForAuthenticatedUser(A)).toBeNull();
    expect(f.selection.getUnmappedLegacyPortal()).toBe(kept);
    expect(f.local.getItem('saved_portal_url')).toBeNull();
  });

  it('keeps the portal address only for a supported university', () => {
    const wu = setup({ saved_portal_url: 'https://lpis.wu.ac.at' });
    wu.selection.setUniversityForAuthenticatedUser(A);
    expect(wu.local.getItem('saved_portal_url')).toBe('https://lpis.wu.ac.at');
    const tu = setup({ saved_portal_url: 'https://tiss.tuwien.ac.at' });
    tu.selection.setUniversityForAuthenticatedUser(A);
    expect(tu.local.getItem('saved_portal_url')).toBeNull();
  });

  it('announces the first account of a page life without clearing its plan inputs', () => {
    const f = setup({ [`tavolenda:university:${A}`]: 'wu', tavolenda_target_lv: '4711', wu_login_success: 'true' });
    f.selection.setUniversityForAuthenticatedUser(A);
    expect(f.clears).toBe(0);
    expect(f.local.getItem('tavolenda_target_lv')).toBe('4711');
    expect(f.events).toEqual([{ university: expect.objectContaining({ id: 'wu' }), previousId: null, accountId: A }]);
    expect(f.notified).toEqual(f.events);
    // publishing the same account again changes nothing
    f.selection.setUniversityForAuthenticatedUser(A);
    expect(f.events).toHaveLength(1);
  });

  it('clears the plan inputs and announces a change of account', () => {
    const f = setup({ [`tavolenda:university:${A}`]: 'wu', [`tavolenda:university:${B}`]: 'wu' });
    f.selection.setUniversityForAuthenticatedUser(A);
    f.local.setItem('tavolenda_target_lv', '4711');
    f.selection.setUniversityForAuthenticatedUser(B);
    expect(f.clears).toBe(1);
    expect(f.local.getItem('tavolenda_target_lv')).toBeNull();
    expect(f.events[1]).toEqual({ university: expect.objectContaining({ id: 'wu' }), previousId: 'wu', accountId: B });
    f.selection.clearUniversityForAuthenticatedUser();
    expect(f.clears).toBe(2);
    expect(f.selection.getUniversityUserId()).toBeNull();
    expect(f.events[2]).toEqual({ university: null, previousId: 'wu', accountId: null });
  });

  it('signed out, a selection is kept as pending and moves to the next account', () => {
    const f = setup();
    f.selection.clearUniversityForAuthenticatedUser();
    expect(f.selection.setSelectedUniversity('TU Wien')).toMatchObject({ ok: true, changed: true });
    expect(f.local.getItem('tavolenda:university:pending')).toBe('tuwien');
    f.selection.setUniversityForAuthenticatedUser(B);
    expect(f.selection.getSelectedUniversity()?.id).toBe('tuwien');
    expect(f.local.dump()).toEqual({ [`tavolenda:university:${B}`]: 'tuwien' });
  });

  it('refuses an empty account id', () => {
    expect(() => setup().selection.setUniversityForAuthenticatedUser('')).toThrow();
  });
});

describe('selecting a university', () => {
  let f: Fixture;
  beforeEach(() => {
    f = setup({ [`tavolenda:university:${A}`]: 'wu' });
    f.selection.setUniversityForAuthenticatedUser(A);
    f.events.length = 0;
    f.notified.length = 0;
  });

  it.each([
    ['by id', 'boku', 'boku'],
    ['by alias', 'Uni Wien', 'univie'],
    ['by name without accents', 'veterinarmedizinische universitat wien', 'vetmeduni'],
    ['by portal address', 'https://online.mdw.ac.at/', 'mdw'],
  ])('%s', (_name, query, want) => {
    const result = f.selection.setSelectedUniversity(query);
    expect(result).toMatchObject({ ok: true, changed: true, university: { id: want } });
    expect(f.local.getItem(`tavolenda:university:${A}`)).toBe(want);
    expect(f.events).toEqual([{ university: expect.objectContaining({ id: want }), previousId: 'wu', accountId: A }]);
    expect(f.selection.isEnrollmentSupported()).toBe(false);
  });

  it('clears every plan input of the previous university', () => {
    for (const key of PLAN_INPUT_LOCAL_KEYS) f.local.setItem(key, 'x');
    for (const key of PLAN_INPUT_SESSION_KEYS) f.session.setItem(key, 'x');
    f.local.setItem('tavolenda_lang', 'en');
    f.selection.setSelectedUniversity('tuwien');
    expect(f.local.dump()).toEqual({ [`tavolenda:university:${A}`]: 'tuwien', tavolenda_lang: 'en' });
    expect(f.session.dump()).toEqual({});
  });

  it('does nothing for the university already selected, and refuses unknown ones', () => {
    f.local.setItem('tavolenda_target_lv', '4711');
    expect(f.selection.setSelectedUniversity('WU Wien')).toMatchObject({ ok: true, changed: false });
    expect(f.selection.setSelectedUniversity('Hogwarts')).toEqual({ ok: false, reason: 'unknown_university' });
    expect(f.events).toEqual([]);
    expect(f.local.getItem('tavolenda_target_lv')).toBe('4711');
  });

  it('is refused while a plan is active', () => {
    const flips: boolean[] = [];
    f.selection.subscribeEnrollmentInProgress((a) => flips.push(a));
    f.selection.setEnrollmentInProgress(true);
    expect(f.selection.getEnrollmentInProgress()).toBe(true);
    expect(f.selection.setSelectedUniversity('tuwien')).toEqual({ ok: false, reason: 'enrollment_in_progress' });
    expect(f.selection.getSelectedUniversity()?.id).toBe('wu');
    expect(f.local.getItem(`tavolenda:university:${A}`)).toBe('wu');
    f.selection.setEnrollmentInProgress(false);
    expect(f.selection.setSelectedUniversity('tuwien')).toMatchObject({ ok: true, changed: true });
    expect(flips).toEqual([true, false]);
  });

  it('counts every change in the epoch; a failing subscriber does not stop the others', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const before = f.selection.universityEpoch();
    f.selection.subscribeUniversityChange(() => {
      throw new Error('boom');
    });
    const after: string[] = [];
    f.selection.subscribeUniversityChange((c) => after.push(c.university!.id));
    f.selection.setSelectedUniversity('tuwien');
    f.selection.setSelectedUniversity('tuwien');
    f.selection.setSelectedUniversity('wu');
    expect(f.selection.universityEpoch()).toBe(before + 2);
    expect(after).toEqual(['tuwien', 'wu']);
    expect(f.selection.isEnrollmentSupported()).toBe(true);
  });
});

describe('clearing the plan inputs on the page', () => {
  it('empties the planner fields and hides the cards, the banner and the badge', () => {
    document.body.innerHTML = `
      <input id="target-url" value="u"><input id="fallback-url" value="f">
      <input id="target-lv" value="4711"><input id="fallback-lv" value="4712">
      <div class="course-selection-card"></div><div class="course-selection-card"></div>
      <div id="session-warning-banner"></div><span id="lpis-connection-badge"></span>`;
    clearPlanInputs(new MemoryStorage(), new MemoryStorage());
    for (const id of ['target-url', 'fallback-url', 'target-lv', 'fallback-lv']) {
      expect((document.getElementById(id) as HTMLInputElement).value, id).toBe('');
    }
    const hidden = [...document.querySelectorAll<HTMLElement>('.course-selection-card, #session-warning-banner, #lpis-connection-badge')].map((e) => e.hidden);
    expect(hidden).toEqual([true, true, true, true]);
  });
});
