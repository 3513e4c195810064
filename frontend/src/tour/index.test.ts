// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n';
import { loadIndexBody } from '../test-dom';
import { TOUR_COMPLETED_KEY, TOUR_STEPS, availableSteps, closeTour, isTourOpen, startRegistrationTour, startTour } from './index';

const A = '11111111-1111-4111-8111-111111111111';
const $ = (id: string) => document.getElementById(id)!;
const progress = () => $('tour-card').querySelector('.tour-progress')!.textContent;
const key = (k: string) => document.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));

beforeEach(() => {
  loadIndexBody();
  localStorage.clear();
  setLanguage('de');
  $('init-screen').hidden = true;
  $('dashboard-screen').hidden = false;
});
afterEach(() => closeTour());

describe('tour', () => {
  it('skips steps whose element is not shown', () => {
    const shown = new Set(['university-access', 'btn-settings']);
    expect(availableSteps((id) => shown.has(id)).map((s) => s.key)).toEqual(['university', 'settings']);
    expect(availableSteps(() => true)).toHaveLength(TOUR_STEPS.length);
  });

  it('does not open without the dashboard', () => {
    $('dashboard-screen').hidden = true;
    expect(startTour(0)).toBe(false);
    expect(isTourOpen()).toBe(false);
  });

  it('walks forward and back by its buttons, follows the language and is remembered when done', () => {
    $('btn-start-sniper').hidden = false;
    const opener = $('btn-settings');
    opener.focus();
    expect(startTour(0)).toBe(true);
    expect(isTourOpen()).toBe(true);
    const total = availableSteps((id) => !document.getElementById(id)?.closest('[hidden]')).length;
    expect(progress()).toBe(`Schritt 1 von ${total}`);
    expect($('university-access').classList.contains('tour-target')).toBe(true);
    expect(document.activeElement?.getAttribute('data-tour')).toBe('next');
    (document.activeElement as HTMLElement).click();
    expect(progress()).toBe(`Schritt 2 von ${total}`);
    setLanguage('en');
    expect(progress()).toBe(`Step 2 of ${total}`);
    $('tour-card').querySelector<HTMLElement>('[data-tour="back"]')!.click();
    expect(progress()).toBe(`Step 1 of ${total}`);
    for (let i = 0; i < total; i++) $('tour-card').querySelector<HTMLElement>('[data-tour="next"]')!.click();
    expect(isTourOpen()).toBe(false);
    expect(localStorage.getItem(TOUR_COMPLETED_KEY)).toBe('true');
    expect(document.querySelector('.tour-target')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('ends on Escape and keeps Tab inside its card', () => {
    startTour(1);
    expect(progress()).toMatch(/^Schritt 2 von/);
    const buttons = [...$('tour-card').querySelectorAll<HTMLElement>('button')];
    buttons[buttons.length - 1].focus();
    key('Tab');
    expect(document.activeElement).toBe(buttons[0]);
    key('Escape');
    expect(isTourOpen()).toBe(false);
  });

  it('starts once after a registration on this device', () => {
    localStorage.setItem(`tavolenda:registration-tour:${A}`, '1');
    expect(startRegistrationTour(A)).toBe(true);
    closeTour();
    expect(startRegistrationTour(A)).toBe(false);
    expect(startRegistrationTour('someone-else')).toBe(false);
  });
});
