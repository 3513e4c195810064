// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../i18n';
import { closeModal, openModal } from '../modal';
import { showScreen } from '../screens';
import { loadIndexBody } from '../test-dom';
import { GATE_REFRESH_MS, RECOMMENDATION_INTERVAL_MS, checkRequiredUpdate, initUpdates, isVersionDismissed, resetUpdatesForTest } from './index';

const A = '11111111-1111-4111-8111-111111111111';
const $ = (id: string) => document.getElementById(id)!;
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

let calls: Array<[string, unknown[]]>;
let answers: Record<string, (...args: unknown[]) => unknown>;
const listeners = new Map<string, Set<(p: unknown) => void>>();
const emit = (name: string, payload: unknown) => listeners.get(name)?.forEach((cb) => cb(payload));
let clock = 0;

const gate = (over: Record<string, unknown> = {}) => ({
  blocked: false, reason: '', currentVersion: '0.3.9', minimumVersion: '0.3.0', latestVersion: '0.4.0', downloadUrl: 'https://tavolenda.app/download', ...over,
});

function install(methods: Record<string, (...args: unknown[]) => unknown>) {
  answers = methods;
  const App: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
  for (const name of Object.keys(methods)) {
    App[name] = (...args: unknown[]) => {
      calls.push([name, args]);
      return Promise.resolve().then(() => answers[name](...args));
    };
  }
  window.tavolenda = {
    App,
    runtime: {
      EventsOn(name: string, cb: (p: unknown) => void) {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name)!.add(cb);
        return () => listeners.get(name)!.delete(cb);
      },
      EventsEmit: () => undefined,
      BrowserOpenURL: () => undefined,
    },
  };
}

beforeAll();
function beforeAll() {
  // The module subscribes once per page; the runtime double below keeps its listeners across tests.
  install({});
  initUpdates();
}

beforeEach(async () => {
  vi.useFakeTimers();
  loadIndexBody();
  localStorage.clear();
  setLanguage('de');
  calls = [];
  clock = 1_000_000;
  resetUpdatesForTest(() => clock);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  $('init-screen').hidden = true;
  await showScreen('dashboard-screen');
});
afterEach(() => {
  closeModal({ force: true });
  vi.runOnlyPendingTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const visible = () => ['login-screen', 'dashboard-screen', 'update-required-screen'].filter((id) => !$(id).hidden);

describe('required-update check', () => {
  type Methods = Record<string, (...a: unknown[]) => unknown>;
  it.each<[string, Methods, string[]]>([
    ['blocked, prompt allowed', { CheckForRequiredUpdate: () => gate({ blocked: true, reason: 'Sicherheitsupdate' }), AppUpdatePromptAllowed: () => true }, ['update-required-screen']],
    ['blocked, prompt method missing', { CheckForRequiredUpdate: () => gate({ blocked: true }) }, ['update-required-screen']],
    ['blocked, a plan running', { CheckForRequiredUpdate: () => gate({ blocked: true }), AppUpdatePromptAllowed: () => false }, ['dashboard-screen']],
    ['not blocked', { CheckForRequiredUpdate: () => gate(), AppUpdatePromptAllowed: () => true }, ['dashboard-screen']],
    ['a failing check (fails open)', { CheckForRequiredUpdate: () => Promise.reject(new Error('boom')), AppUpdatePromptAllowed: () => true }, ['dashboard-screen']],
    ['a malformed answer', { CheckForRequiredUpdate: () => 'blocked', AppUpdatePromptAllowed: () => true }, ['dashboard-screen']],
    ['no gate in this build', { AppUpdatePromptAllowed: () => true }, ['dashboard-screen']],
  ])('%s', async (_label, methods, screens) => {
    install(methods);
    await checkRequiredUpdate(A);
    expect(visible()).toEqual(screens);
  });

  it('shows reason and latest version, and is not replaced by another screen', async () => {
    install({ CheckForRequiredUpdate: () => gate({ blocked: true, reason: 'Bitte <b>jetzt</b> aktualisieren', latestVersion: '0.4.1' }) });
    await checkRequiredUpdate(A);
    expect($('update-required-screen').querySelector('.update-reason')!.textContent).toBe('Bitte <b>jetzt</b> aktualisieren');
    expect($('update-required-screen').querySelector('.update-latest')!.textContent).toBe('Neueste Version: 0.4.1');
    expect(document.activeElement?.id).toBe('btn-update-download');
    await showScreen('dashboard-screen');
    expect(visible()).toEqual(['update-required-screen']);
    setLanguage('en');
    expect($('update-required-title').textContent).toBe('Please update Tavolenda');
  });

  it('drops an answer that arrives after the account changed', async () => {
    let release: (v: unknown) => void = () => {};
    install({ CheckForRequiredUpdate: () => new Promise((r) => (release = r)) });
    const pending = checkRequiredUpdate(A);
    await flush();
    window.dispatchEvent(new CustomEvent('tavolenda:auth', { detail: { accountId: null } }));
    release(gate({ blocked: true }));
    await pending;
    expect(visible()).toEqual(['dashboard-screen']);
  });

  it('opens on the native event with a blocking status only', () => {
    emit('update_required', { blocked: false });
    emit('update_required', 'nonsense');
    expect(visible()).toEqual(['dashboard-screen']);
    emit('update_required', gate({ blocked: true }));
    expect(visible()).toEqual(['update-required-screen']);
  });
});

describe('update-required screen', () => {
  const hint = () => ($('update-required-hint').hidden ? '' : $('update-required-hint').firstChild!.textContent!.trim());
  const openScreen = async (methods: Record<string, (...a: unknown[]) => unknown>) => {
    install({ CheckForRequiredUpdate: () => gate({ blocked: true }), ...methods });
    await checkRequiredUpdate(A);
  };

  it.each<[string, Record<string, (...a: unknown[]) => unknown>, string, boolean]>([
    ['no updater method', {}, 'Schließe Tavolenda vollständig und öffne die App erneut. Bestätige den Update-Hinweis; er kann nach etwa 30 Sekunden erscheinen.', false],
    ['updater unavailable', { AppUpdaterAvailable: () => false }, 'Schließe Tavolenda vollständig und öffne die App erneut. Bestätige den Update-Hinweis; er kann nach etwa 30 Sekunden erscheinen.', false],
    ['updater available', { AppUpdaterAvailable: () => true, CheckForAppUpdates: () => null }, 'Tavolenda sucht das Update. Bestätige gleich den Update-Hinweis.', true],
    ['the check cannot start', { AppUpdaterAvailable: () => true, CheckForAppUpdates: () => Promise.reject(new Error('app updater unavailable in this build')) }, 'Das Update konnte nicht gestartet werden. Bitte versuche es erneut.', true],
  ])('download with %s', async (_label, methods, text, checked) => {
    await openScreen(methods);
    $('btn-update-download').click();
    await flush();
    expect(hint()).toBe(text);
    expect(calls.some(([n]) => n === 'CheckForAppUpdates')).toBe(checked);
  });

  it('follows the status words', async () => {
    await openScreen({ AppUpdaterAvailable: () => true, CheckForAppUpdates: () => null });
    const steps: Array<[string, string, string, boolean, string]> = [
      ['checking', 'Bitte aktualisiere Tavolenda', 'Suche Update …', true, ''],
      ['downloading', 'Update wird geladen', 'Herunterladen …', true, ''],
      ['installing', 'Update wird installiert', 'Installieren …', true, ''],
      ['download-error', 'Bitte aktualisiere Tavolenda', 'Update laden', false, 'Das Update konnte nicht gestartet werden. Bitte versuche es erneut.'],
    ];
    for (const [word, title, label, busy, hintText] of steps) {
      emit('app:update-status', word);
      const button = $('btn-update-download') as HTMLButtonElement;
      expect([$('update-required-title').textContent, button.textContent, button.disabled, hint()], word).toEqual([title, label, busy, hintText]);
    }
  });
});

describe('recommendation', () => {
  const allowed = (over: Record<string, (...a: unknown[]) => unknown> = {}) => ({
    CheckForRequiredUpdate: () => gate({ notes: { de: { title: 'Neu in 0.4.0', items: [{ title: 'Warteliste', description: 'Klarer.', icon: 'waitlist' }] }, en: { title: 'New in 0.4.0', items: [] } } }),
    AppUpdatePromptAllowed: () => true,
    AppUpdaterAvailable: () => true,
    AcceptRecommendedUpdate: () => null,
    ...over,
  });
  const box = () => $('update-recommendation');
  const tick = async () => {
    await vi.advanceTimersByTimeAsync(RECOMMENDATION_INTERVAL_MS);
    await flush();
  };

  it('opens after 30 seconds with the notes, and Escape dismisses the version for good', async () => {
    install(allowed());
    await checkRequiredUpdate(A);
    expect(box().hidden).toBe(true);
    await tick();
    expect(box().hidden).toBe(false);
    expect(box().querySelector('.update-version')!.textContent).toBe('TAVOLENDA 0.4.0');
    expect(box().querySelector('h2')!.textContent).toBe('Neu in 0.4.0');
    expect(box().querySelectorAll('.update-notes li')).toHaveLength(1);
    expect(document.activeElement?.id).toBe('btn-update-now');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    expect(box().hidden).toBe(true);
    expect(isVersionDismissed('0.4.0')).toBe(true);
    await tick();
    expect(box().hidden).toBe(true);
  });

  it.each([
    ['the prompt is not allowed (a plan runs)', { AppUpdatePromptAllowed: () => false }],
    ['the updater is missing', { AppUpdaterAvailable: undefined }],
    ['another dialog is open', {}, () => openModal('X', '<p>x</p>')],
    ['the student is typing', {}, () => { document.body.insertAdjacentHTML('beforeend', '<input id="f" />'); $('f').focus(); }],
  ])('stays closed while %s', async (_label, over, before?: () => void) => {
    const methods = allowed(over as Record<string, (...a: unknown[]) => unknown>);
    for (const [k, v] of Object.entries(methods)) if (!v) delete (methods as Record<string, unknown>)[k];
    install(methods);
    await checkRequiredUpdate(A);
    before?.();
    await tick();
    expect(box().hidden).toBe(true);
  });

  it('closes without dismissal when the conditions stop holding', async () => {
    let prompt = true;
    install(allowed({ AppUpdatePromptAllowed: () => prompt }));
    await checkRequiredUpdate(A);
    await tick();
    expect(box().hidden).toBe(false);
    prompt = false;
    await tick();
    expect(box().hidden).toBe(true);
    expect(isVersionDismissed('0.4.0')).toBe(false);
  });

  it('accepts the version and follows the status words', async () => {
    install(allowed());
    await checkRequiredUpdate(A);
    await tick();
    $('btn-update-now').click();
    await flush();
    expect(calls.filter(([n]) => n === 'AcceptRecommendedUpdate')).toEqual([['AcceptRecommendedUpdate', ['0.4.0']]]);
    const line = () => $('update-recommendation-status').textContent;
    emit('app:update-status', 'downloading');
    expect([($('btn-update-now') as HTMLButtonElement).disabled, $('btn-update-now').textContent, line()]).toEqual([
      true, 'Herunterladen …', 'Das kann einen Moment dauern. Tavolenda startet danach von selbst neu.',
    ]);
    emit('app:update-status', 'deferred');
    expect([($('btn-update-now') as HTMLButtonElement).disabled, $('btn-update-now').textContent, line()]).toEqual([
      false, 'Jetzt aktualisieren', 'Das Update konnte nicht starten. Bitte erneut versuchen.',
    ]);
  });

  it('refreshes the gate answer once an hour instead of prompting', async () => {
    let blocked = false;
    install(allowed({ CheckForRequiredUpdate: () => gate({ blocked }) }));
    await checkRequiredUpdate(A);
    localStorage.setItem('tavolenda:update-dismissed:0.4.0', '1');
    blocked = true;
    clock += GATE_REFRESH_MS;
    await tick();
    expect(visible()).toEqual(['update-required-screen']);
    expect(calls.filter(([n]) => n === 'CheckForRequiredUpdate')).toHaveLength(2);
  });
});
