// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadIndexBody } from '../test-dom';
import { setLanguage } from '../i18n';
import { initStartGuide } from './guide-view';
import type { GuideAcks } from './guide';

let clock = Date.parse('2026-03-29T20:00:00Z');
let acks: GuideAcks;
let eligible = true;
let focused = true;
const opening = Date.parse('2026-03-30T06:00:00Z');

function start(quiet: number[] = []) {
  return initStartGuide({
    eligible: () => eligible,
    openings: () => [opening],
    quietTimes: () => quiet,
    loadAcks: () => acks,
    saveAcks: (a) => (acks = a),
    anchor: () => document.getElementById('btn-start-sniper'),
    language: () => 'de',
    now: () => clock,
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  loadIndexBody();
  setLanguage('de');
  clock = Date.parse('2026-03-29T20:00:00Z');
  acks = { welcome: false, days: [], soon: [] };
  eligible = true;
  focused = true;
  vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('start-on-time guide', () => {
  const skip = () => document.querySelector<HTMLButtonElement>('.start-guide-skip')!;

  it('can be skipped after 6 visible seconds, the count pausing while unfocused; skipping stores it', () => {
    const guide = start();
    expect(document.getElementById('start-guide')!.dataset.kind).toBe('welcome');
    expect(document.querySelector('.start-guide-title')!.textContent).toBe('So startest du rechtzeitig');
    expect(skip().disabled).toBe(true);
    expect(skip().textContent).toBe('Bitte kurz lesen');
    vi.advanceTimersByTime(3_000);
    focused = false;
    vi.advanceTimersByTime(10_000);
    expect(skip().disabled).toBe(true);
    focused = true;
    vi.advanceTimersByTime(2_750);
    expect(skip().disabled).toBe(true);
    vi.advanceTimersByTime(250);
    expect(skip().textContent).toBe('Überspringen');
    expect(document.querySelector('.start-guide-status')!.textContent).toBe('Du kannst den Hinweis jetzt überspringen.');
    skip().click();
    expect(acks.welcome).toBe(true);
    expect(document.getElementById('start-guide')).toBeNull();
    guide.dispose();
  });

  it('looks again at the next moment: the opening day brings the day notice', () => {
    acks = { welcome: true, days: [], soon: [] };
    const guide = start();
    expect(document.getElementById('start-guide')).toBeNull();
    clock = Date.parse('2026-03-29T22:00:00Z'); // Vienna midnight of the opening day
    vi.advanceTimersByTime(2 * 3_600_000);
    expect(document.getElementById('start-guide')!.dataset.kind).toBe('day');
    eligible = false;
    guide.evaluate();
    expect(document.getElementById('start-guide')).toBeNull();
    guide.dispose();
  });

  it('stays away around the planned start', () => {
    clock = Date.parse('2026-03-29T20:00:00Z');
    const guide = start([clock + 60_000]);
    expect(document.getElementById('start-guide')).toBeNull();
    guide.dispose();
  });
});
