// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadIndexBody } from '../test-dom';
import { openSettings } from './settings';
import { closeModal } from '../modal';

describe('settings dialog', () => {
  beforeEach(() => {
    loadIndexBody();
    // The account backend double: every request is answered without the network.
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response(JSON.stringify({ analytics: false, diagnostics: false, replay: false, decided: true, revision: 2 }), { status: 200, headers: { 'Content-Type': 'application/json' } })),
    );
  });
  afterEach(async () => {
    closeModal({ force: true });
    await new Promise((r) => setTimeout(r, 200)); // the dialog's fade-out
    vi.unstubAllGlobals();
  });

  const tabs = () => [...document.querySelectorAll<HTMLButtonElement>('#modal-content [role="tab"]')];
  const visiblePanels = () =>
    [...document.querySelectorAll<HTMLElement>('#modal-content [role="tabpanel"]')].filter((p) => !p.hidden).map((p) => p.dataset.panel);

  it('tabs move with arrows, Home and End; one panel shows', () => {
    openSettings();
    expect(visiblePanels()).toEqual(['general']);
    const press = (key: string) =>
      (document.activeElement ?? tabs()[0]).dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    tabs()[0].focus();
    press('ArrowRight');
    expect(document.activeElement).toBe(tabs()[1]);
    expect(visiblePanels()).toEqual(['university']);
    press('End');
    expect(visiblePanels()).toEqual(['help']);
    expect(tabs()[4].getAttribute('aria-selected')).toBe('true');
    expect(tabs()[0].tabIndex).toBe(-1);
    press('Home');
    expect(visiblePanels()).toEqual(['general']);
  });

  it('the search filters rows across panels and says when nothing matches', () => {
    openSettings();
    const search = document.querySelector<HTMLInputElement>('#settings-search')!;
    search.value = 'abmelden';
    search.dispatchEvent(new Event('input'));
    expect(visiblePanels()).toEqual(['account']);
    const rows = [...document.querySelectorAll<HTMLElement>('#settings-panel-account .settings-row')].filter((r) => !r.hidden);
    expect(rows.length).toBe(2);
    search.value = 'zzz';
    search.dispatchEvent(new Event('input'));
    expect(document.querySelector<HTMLElement>('#settings-no-match')!.hidden).toBe(false);
    search.value = '';
    search.dispatchEvent(new Event('input'));
    expect(visiblePanels()).toEqual(['general']);
  });

  it('the diagnostics switch shows the stored choice', async () => {
    openSettings();
    const toggle = document.querySelector<HTMLInputElement>('#settings-diagnostics')!;
    await vi.waitFor(() => expect(toggle.disabled).toBe(false));
    expect(toggle.checked).toBe(false);
  });
});
