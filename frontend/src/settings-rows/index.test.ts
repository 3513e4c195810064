// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openSettings } from '../account/settings';
import { lookupProfile, type FrontendProfile } from '../config';
import { setLanguage } from '../i18n';
import { closeModal, isModalOpen } from '../modal';
import { selection } from '../portal';
import { loadIndexBody } from '../test-dom';
import { isTourOpen, closeTour } from '../tour';
import { connectionCheckKey, supportMail } from './index';

const A = '11111111-1111-4111-8111-111111111111';
const $ = (id: string) => document.getElementById(id)!;
let calls: Array<[string, unknown[]]>;
let sessionAnswer: () => Promise<unknown>;

beforeEach(() => {
  loadIndexBody();
  localStorage.clear();
  setLanguage('de');
  calls = [];
  sessionAnswer = () => Promise.resolve({ success: true, session_valid: true });
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status: 200, headers: { 'Content-Type': 'application/json' } })));
  window.tavolenda = {
    App: {
      GetEnvironment: () => Promise.resolve('production'),
      TestSessionConnection: (...args: unknown[]) => {
        calls.push(['TestSessionConnection', args]);
        return sessionAnswer();
      },
    },
    runtime: {
      EventsOn: () => () => undefined,
      EventsEmit: () => undefined,
      BrowserOpenURL: (url: string) => {
        calls.push(['BrowserOpenURL', [url]]);
        return undefined;
      },
    },
  };
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(async () => {
  closeTour();
  closeModal({ force: true });
  await new Promise((r) => setTimeout(r, 200));
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete window.tavolenda;
});

describe('support mail', () => {
  const profile = (supportEmail?: string) => ({ ...lookupProfile('production'), supportEmail }) as FrontendProfile;
  it.each([
    ['support@tavolenda.app', 'Hilfe mit Tavolenda', 'mailto:support@tavolenda.app?subject=Hilfe%20mit%20Tavolenda'],
    [undefined, 'x', null],
    ['not an address', 'x', null],
    ['a@b.at?cc=evil@x.io', 'x', null],
  ])('%s', (address, subject, expected) => {
    expect(supportMail(subject, profile(address))).toBe(expected);
  });
});

describe('connection check texts', () => {
  it.each([
    ['connected', 'settings_university_connected'],
    ['not_connected', 'settings_lpis_reachable_no_session'],
    ['unreachable', 'settings_lpis_unreachable'],
    ['dropped', 'settings_lpis_check_failed'],
    ['skipped', 'settings_lpis_check_failed'],
    ['failed', 'settings_lpis_check_failed'],
  ] as const)('%s', (outcome, key) => {
    expect(connectionCheckKey(outcome)).toBe(key);
  });
});

describe('settings rows', () => {
  it('the university panel shows WU with its connection check and sign-in', async () => {
    sessionAnswer = () => Promise.resolve({ success: true, session_valid: false });
    selection.setUniversityForAuthenticatedUser(A);
    selection.setSelectedUniversity('wu');
    openSettings();
    expect($('settings-university-name').textContent).toBe('WU Wien');
    expect($('settings-university-auto').textContent).toBe('Automatische Anmeldung verfügbar');
    $('settings-lpis-check').click();
    await vi.waitFor(() => expect($('settings-lpis-status').textContent).toBe('Die WU ist erreichbar, aber du musst dich erneut anmelden.'));
    expect(calls.filter(([n]) => n === 'TestSessionConnection').length).toBeGreaterThan(0);
    window.dispatchEvent(new CustomEvent('tavolenda:portal-state', { detail: { connected: true, needsReconnect: false } }));
    expect($('settings-university-connection').textContent).toBe('Verbunden');
    selection.clearUniversityForAuthenticatedUser();
  });

  it('an unsupported university has no connection rows', () => {
    selection.setUniversityForAuthenticatedUser(A);
    expect(selection.setSelectedUniversity('univie').ok).toBe(true);
    openSettings();
    expect(document.getElementById('settings-lpis-check')).toBeNull();
    expect($('settings-university-auto').textContent).toBe('Automatische Anmeldung noch nicht verfügbar');
    selection.clearUniversityForAuthenticatedUser();
  });

  it.each([
    ['settings-support', 'mailto:support@tavolenda.app?subject=Hilfe%20mit%20Tavolenda'],
    ['settings-data-request', 'mailto:support@tavolenda.app?subject=Datenauskunft%20zu%20meinem%20Tavolenda-Konto'],
  ])('%s opens a mail to support', (id, url) => {
    openSettings();
    $(id).click();
    expect(calls.filter(([n]) => n === 'BrowserOpenURL')).toEqual([['BrowserOpenURL', [url]]]);
  });

  it('the tour row closes the dialog and starts the tour from its first step, and search finds it', () => {
    $('init-screen').hidden = true;
    $('dashboard-screen').hidden = false;
    openSettings();
    const search = document.querySelector<HTMLInputElement>('#settings-search')!;
    search.value = 'einführung';
    search.dispatchEvent(new Event('input'));
    const shown = [...document.querySelectorAll<HTMLElement>('#modal-content .settings-row')].filter((r) => !r.hidden);
    expect(shown.map((r) => r.querySelector('h4')!.textContent)).toEqual(['Einführung wiederholen']);
    $('settings-tour').click();
    expect(isModalOpen()).toBe(false);
    expect(isTourOpen()).toBe(true);
    expect($('tour-card').querySelector('.tour-progress')!.textContent).toMatch(/^Schritt 1 von \d$/);
  });
});
