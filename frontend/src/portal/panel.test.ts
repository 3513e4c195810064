// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../i18n';
import { loadIndexBody } from '../test-dom';
import { createUniversityPanel, type UniversityPanel } from './panel';
import { createUniversitySelection, type UniversitySelection } from './selection';

const A = '11111111-1111-4111-8111-111111111111';
const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
const text = (id: string) => $(id).textContent?.trim();
const flush = () => new Promise((r) => setTimeout(r, 0));

let selection: UniversitySelection;
let panel: UniversityPanel;
let calls: Array<[string, unknown[]]>;
let answers: Record<string, (...args: unknown[]) => Promise<unknown>>;

function start(stored: Record<string, string> = {}) {
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
  selection = createUniversitySelection({
    local: localStorage,
    session: sessionStorage,
    profile: () => ({ name: 'production', lpisOrigin: 'https://lpis.wu.ac.at' }) as never,
    dispatch: (e) => window.dispatchEvent(e),
  });
  panel = createUniversityPanel({
    selection,
    local: localStorage,
    session: sessionStorage,
    callNative: (name, ...args) => {
      calls.push([name, args]);
      const answer = answers[name];
      return answer ? answer(...args) : Promise.reject(new Error(`${name} is not available in this build`));
    },
  });
}

beforeEach(() => {
  loadIndexBody();
  localStorage.clear();
  sessionStorage.clear();
  setLanguage('de');
  calls = [];
  answers = { TestSessionConnection: () => Promise.resolve({ success: true, session_valid: true }) };
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  panel?.dispose();
  vi.restoreAllMocks();
  delete window.tavolenda;
});

describe('university access panel', () => {
  it('offers the WU sign-in and shows the checked connection', async () => {
    start({ [`tavolenda:university:${A}`]: 'wu' });
    expect(text('btn-uni-connect')).toBe('Bei WU Wien anmelden');
    expect($('lpis-connection-badge').hidden).toBe(true); // nobody signed in: no check
    selection.setUniversityForAuthenticatedUser(A);
    expect(text('lpis-connection-badge')).toBe('Prüfe...');
    await flush();
    expect(text('lpis-connection-badge')).toBe('Verbunden');
    expect($('btn-test-connection').hidden).toBe(false);
    expect($('other-university-panel').hidden).toBe(true);
    setLanguage('en');
    expect(text('btn-uni-connect')).toBe('Sign in to WU Wien');
    expect(text('lpis-connection-badge')).toBe('Connected');
  });

  it('opens the other-university panel, hides the planner sections and offers the official portal', async () => {
    const opened: string[] = [];
    window.tavolenda = { runtime: { EventsOn: () => () => {}, EventsEmit: () => null, BrowserOpenURL: (u) => opened.push(u) } };
    start({ [`tavolenda:university:${A}`]: 'wu' });
    selection.setUniversityForAuthenticatedUser(A);
    await flush();
    $('btn-edit-portal').click();
    expect($('other-university-panel').hidden).toBe(false);
    expect(document.activeElement?.id).toBe('university-select');
    expect($('btn-edit-portal').getAttribute('aria-expanded')).toBe('true');
    for (const id of ['tour-group-coursedata', 'tour-group-timing', 'btn-start-sniper']) {
      expect($(id).classList.contains('is-university-hidden'), id).toBe(true);
    }
    const select = $<HTMLSelectElement>('university-select');
    select.value = 'tuwien';
    select.dispatchEvent(new Event('change'));
    expect(selection.getSelectedUniversity()?.id).toBe('tuwien');
    expect($('btn-uni-connect').hidden).toBe(true);
    expect($('lpis-connection-badge').hidden).toBe(true);
    expect(text('btn-open-official-portal')).toBe('Offizielles Portal von TU Wien öffnen ↗');
    $('btn-open-official-portal').click();
    expect(opened).toEqual(['https://tiss.tuwien.ac.at']);
    // Escape does not leave the panel while an unsupported university is selected
    $('other-university-panel').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect($('other-university-panel').hidden).toBe(false);
    $('btn-back-to-wu').click();
    expect(selection.getSelectedUniversity()?.id).toBe('wu');
    expect($('other-university-panel').hidden).toBe(true);
    expect(document.activeElement?.id).toBe('btn-uni-connect');
    expect($('tour-group-timing').classList.contains('is-university-hidden')).toBe(false);
  });

  it('locks every control while a plan is active', async () => {
    start({ [`tavolenda:university:${A}`]: 'wu' });
    selection.setUniversityForAuthenticatedUser(A);
    await flush();
    selection.setEnrollmentInProgress(true);
    const ids = ['btn-uni-connect', 'btn-edit-portal', 'btn-test-connection', 'university-select', 'btn-back-to-wu', 'btn-open-official-portal', 'btn-session-warning-login'];
    expect(ids.map((id) => ($(id) as HTMLButtonElement).disabled)).toEqual(ids.map(() => true));
    selection.setEnrollmentInProgress(false);
    expect(($('btn-uni-connect') as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ['absent', undefined],
    ['rejecting with a technical error', () => Promise.reject(new Error('TypeError: cannot read properties of undefined'))],
    ['answering something else', () => Promise.resolve({ ok: true })],
  ])('a reachability check %s logs the failure text, never the raw error', async (_name, answer) => {
    if (answer) answers.CheckUrlReachable = answer;
    start({ [`tavolenda:university:${A}`]: 'wu' });
    selection.setUniversityForAuthenticatedUser(A);
    await flush();
    $('btn-uni-connect').click();
    expect(text('btn-uni-connect')).toBe('Verbinde...');
    expect(($('btn-uni-connect') as HTMLButtonElement).disabled).toBe(true);
    await flush();
    const lines = [...document.querySelectorAll('#status-log .log-text')].map((l) => l.textContent);
    expect(lines).toEqual(['Die Uni-Seite konnte nicht geprüft werden. Bitte erneut versuchen.']);
    expect(text('btn-uni-connect')).toBe('Bei WU Wien anmelden');
    expect(($('btn-uni-connect') as HTMLButtonElement).disabled).toBe(false);
  });

  it('shows the session banner after a check that needs a new sign-in; its button starts the sign-in', async () => {
    answers.TestSessionConnection = () => Promise.resolve({ success: true, session_valid: false });
    answers.CheckUrlReachable = () => new Promise(() => {});
    start({ [`tavolenda:university:${A}`]: 'wu', wu_login_success: 'true' });
    const states: unknown[] = [];
    window.addEventListener('tavolenda:portal-state', (e) => states.push((e as CustomEvent).detail));
    selection.setUniversityForAuthenticatedUser(A);
    await flush();
    expect(text('lpis-connection-badge')).toBe('Uni: Nicht verbunden');
    expect($('session-warning-banner').hidden).toBe(false);
    expect(text('btn-session-warning-login')).toBe('Uni-Portal öffnen');
    expect(states.at(-1)).toEqual({ connected: false, needsReconnect: true });
    $('btn-session-warning-login').click();
    expect(calls.at(-1)).toEqual(['CheckUrlReachable', ['https://lpis.wu.ac.at']]);
    // a catalog read that found the session sets the badge and the state
    window.dispatchEvent(new CustomEvent('tavolenda:portal-session', { detail: { authenticated: true } }));
    expect(text('lpis-connection-badge')).toBe('Verbunden');
    expect(localStorage.getItem('wu_login_success')).toBe('true');
    expect($('session-warning-banner').hidden).toBe(true);
  });
});
