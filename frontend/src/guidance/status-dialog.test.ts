// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { loadIndexBody } from '../test-dom';
import { setLanguage } from '../i18n';
import { closeModal, MODAL_FADE_MS } from '../modal';
import { openStatusDialog } from './status-dialog';
import type { HistoryEntry } from './next-step';

beforeEach(() => {
  loadIndexBody();
  setLanguage('de');
  window.tavolenda = { App: {} };
});
afterEach(async () => {
  closeModal({ force: true });
  delete window.tavolenda;
  await new Promise((r) => setTimeout(r, MODAL_FADE_MS + 10));
});

const entries: HistoryEntry[] = [
  { target_lv: '5141', state: 'finished', outcome: 'uncertain' },
  { target_lv: '5142', state: 'finished', outcome: 'success' },
];

describe('status dialog', () => {
  it.each<[string, HistoryEntry[] | null, boolean, string[], string, boolean]>([
    ['an unclear entry', entries, false, ['LV 5141 · Ergebnis unklar – bitte im Portal prüfen'], '', true],
    ['history unreadable', null, false, [], 'Der Auftragsstatus konnte noch nicht bestätigt werden.', false],
    ['nothing unclear', [entries[1]], false, [], 'Kein ungeklärter Auftrag im verfügbaren Verlauf.', false],
    ['the current result unclear', [entries[1]], true, [], 'Das aktuelle Ergebnis ist weiterhin unklar. Prüfe es im Uni-Portal.', true],
  ])('%s', async (_l, history, unclear, rows, message, portalButton) => {
    await openStatusDialog({ readHistory: async () => history, lastResultUnclear: () => unclear, focusConnection: () => {}, language: () => 'de' });
    expect(document.getElementById('modal-title')!.textContent).toBe('Auftragsstatus dieses Geräts');
    expect([...document.querySelectorAll('.status-list li')].map((li) => li.textContent)).toEqual(rows);
    expect(document.querySelector('.status-message')?.textContent ?? '').toBe(message);
    expect(!!document.getElementById('status-portal')).toBe(portalButton);
  });

  it('checks again, opens the portal browser (or nothing when missing) and goes to the connection', async () => {
    const calls: string[] = [];
    let reads = 0;
    window.tavolenda = { App: { ShowLPISBrowser: async () => void calls.push('ShowLPISBrowser') } };
    await openStatusDialog({
      readHistory: async () => (reads++, entries),
      lastResultUnclear: () => false,
      focusConnection: () => calls.push('focus'),
      language: () => 'en',
    });
    document.getElementById('status-again')!.click();
    await new Promise((r) => setTimeout(r, 0));
    expect(reads).toBe(2);
    document.getElementById('status-portal')!.click();
    window.tavolenda = { App: {} };
    document.getElementById('status-portal')!.click();
    document.getElementById('status-connection')!.click();
    expect(calls).toEqual(['ShowLPISBrowser', 'focus']);
  });
});
