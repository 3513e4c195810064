// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../i18n';
import { loadIndexBody } from '../test-dom';
import { CHANGE_EVENT, DISMISSED_KEY, initMaintenance, maintenanceState, stopMaintenanceForTest } from './index';

const $ = (id: string) => document.getElementById(id)!;
let body: Record<string, unknown>;
const base = () => ({
  schema: 1, environment: 'production', revision: 1, pendingSync: false,
  serverNow: new Date().toISOString(), updatedAt: new Date().toISOString(), messageDe: 'Wir spielen ein Update ein.', messageEn: 'We are installing an update.',
});
const inAbout = (ms: number) => new Date(Date.now() + ms).toISOString();

beforeEach(() => {
  vi.useFakeTimers();
  loadIndexBody();
  localStorage.clear();
  setLanguage('de');
  $('init-screen').hidden = true;
  $('dashboard-screen').hidden = false;
});
afterEach(() => {
  stopMaintenanceForTest();
  vi.useRealTimers();
});

async function start(record: Record<string, unknown>) {
  body = record;
  initMaintenance({ fetch: () => Promise.resolve(new Response(JSON.stringify(body))), openSocket: null });
  await vi.advanceTimersByTimeAsync(0);
}

describe('maintenance presentation', () => {
  it('covers the page during active maintenance and gives it back afterwards', async () => {
    const changes: string[] = [];
    const listen = (e: Event) => changes.push((e as CustomEvent).detail.mode);
    window.addEventListener(CHANGE_EVENT, listen);
    await start({ ...base(), mode: 'active', startsAt: inAbout(-60_000), estimatedEndAt: inAbout(3_600_000) });
    const host = $('maintenance-host');
    expect([host.hidden, host.dataset.presentation]).toEqual([false, 'screen']);
    expect(host.querySelector('h1')!.textContent).toBe('Tavolenda wird gerade gewartet');
    expect(host.textContent).toContain('Wir spielen ein Update ein.');
    expect(document.activeElement?.id).toBe('maintenance-title');
    const inert = (id: string) => $(id).hasAttribute('inert');
    expect([inert('dashboard-screen'), inert('modal-overlay'), inert('update-required-screen')]).toEqual([true, true, false]);
    setLanguage('en');
    expect(host.querySelector('h1')!.textContent).toBe('Tavolenda is under maintenance');
    body = { ...base(), revision: 2, mode: 'normal' };
    await vi.advanceTimersByTimeAsync(15_000);
    expect([host.hidden, inert('dashboard-screen'), maintenanceState().mode]).toEqual([true, false, 'normal']);
    expect(changes).toEqual(['active', 'normal']);
    window.removeEventListener(CHANGE_EVENT, listen);
  });

  it.each([
    ['10 minutes ahead cannot be dismissed', 10 * 60_000, false],
    ['2 hours ahead can be dismissed, and stays dismissed for that start', 2 * 3_600_000, true],
  ])('a scheduled maintenance %s', async (_label, ahead, dismissible) => {
    const startsAt = inAbout(ahead);
    await start({ ...base(), mode: 'scheduled', startsAt });
    const host = $('maintenance-host');
    expect(host.dataset.presentation).toBe('banner');
    const button = host.querySelector<HTMLButtonElement>('#btn-maintenance-dismiss');
    expect(!!button).toBe(dismissible);
    if (!button) return;
    button.click();
    expect(host.hidden).toBe(true);
    expect(localStorage.getItem(DISMISSED_KEY)).toBe(startsAt);
    body = { ...base(), revision: 2, mode: 'scheduled', startsAt: inAbout(ahead + 60_000) };
    await vi.advanceTimersByTimeAsync(15_000);
    expect(host.hidden).toBe(false); // a different start shows again
  });

  it('reads again at once when a plan start was refused for maintenance', async () => {
    const listeners = new Map<string, (p: unknown) => void>();
    window.tavolenda = { runtime: { EventsOn: (n: string, cb: (p: unknown) => void) => (listeners.set(n, cb), () => undefined), EventsEmit: () => undefined, BrowserOpenURL: () => undefined } };
    let reads = 0;
    initMaintenance({ fetch: () => (reads++, Promise.resolve(new Response(JSON.stringify({ ...base(), mode: 'normal' })))), openSocket: null });
    await vi.advanceTimersByTimeAsync(0);
    for (const [code, more] of [['course_full', 0], ['maintenance', 1], ['status_unavailable', 1]] as const) {
      const before = reads;
      listeners.get('start_rejected')!({ code });
      await vi.advanceTimersByTimeAsync(0);
      expect(reads - before, code).toBe(more);
    }
    delete window.tavolenda;
  });

  it('shows the unknown state after a failed read', async () => {
    initMaintenance({ fetch: () => Promise.reject(new TypeError('Failed to fetch')), openSocket: null });
    await vi.advanceTimersByTimeAsync(0);
    expect($('maintenance-host').dataset.presentation).toBe('banner');
    expect(maintenanceState()).toEqual({ mode: 'unknown', stale: true, presentation: 'banner' });
  });
});
