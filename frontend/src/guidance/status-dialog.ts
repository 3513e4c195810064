// The enrollment status dialog: re-reads the plan history and lists the entries whose result is
// unclear, with a way to check them in the university portal.
import { callNativeIfAvailable } from '../bridge';
import { textIn, type Language } from '../i18n';
import { closeModal, isModalOpen, openModal } from '../modal';
import { historyStatus, type HistoryEntry } from './next-step';

export interface StatusDialogDeps {
  // Reads the history again; null when it could not be read.
  readHistory(): Promise<HistoryEntry[] | null>;
  // The page's own last result is still unclear.
  lastResultUnclear(): boolean;
  // Closes the dialog's way to the university connection (focuses its check).
  focusConnection(): void;
  language(): Language;
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

export async function openStatusDialog(deps: StatusDialogDeps, returnFocus?: HTMLElement | null): Promise<void> {
  const t = (key: string, params: Record<string, string> = {}) =>
    (textIn(deps.language(), key) ?? key).replace(/\{([A-Za-z0-9_]+)\}/g, (w, n: string) => params[n] ?? w);
  let generation = 0;

  const show = (html: string) => {
    const box = document.getElementById('modal-content');
    if (box && isModalOpen()) box.innerHTML = html;
  };

  const load = async () => {
    const mine = ++generation;
    show(`<p class="status-checking" role="status">${escapeHtml(t('status_checking'))}</p>`);
    const entries = await deps.readHistory().catch(() => null);
    if (mine !== generation || !isModalOpen()) return;
    const unclear = (entries ?? []).filter((e) => e.outcome === 'uncertain');
    const list = unclear.length
      ? `<ul class="status-list">${unclear
          .map((e) => `<li><strong>${escapeHtml(t('status_entry', { number: e.target_lv }))}</strong> · ${escapeHtml(t(`history_${historyStatus(e)}`))}</li>`)
          .join('')}</ul>`
      : '';
    const message = entries === null ? 'status_unconfirmed' : deps.lastResultUnclear() ? 'status_current_unclear' : unclear.length ? '' : 'status_none_unclear';
    const somethingUnclear = unclear.length > 0 || deps.lastResultUnclear();
    show(
      `<div class="status-dialog">${list}${message ? `<p class="status-message" role="status">${escapeHtml(t(message))}</p>` : ''}` +
        `<div class="status-actions"><button id="status-again" type="button" class="secondary-button">${escapeHtml(t('status_check_again'))}</button>` +
        (somethingUnclear ? `<button id="status-portal" type="button" class="primary-button">${escapeHtml(t('status_check_portal'))}</button>` : '') +
        `<button id="status-connection" type="button" class="text-button">${escapeHtml(t('status_go_connection'))}</button></div></div>`,
    );
    document.getElementById('status-again')?.addEventListener('click', () => void load());
    document.getElementById('status-portal')?.addEventListener('click', () => {
      callNativeIfAvailable('ShowLPISBrowser').catch((err) => console.warn('ShowLPISBrowser failed', err));
    });
    document.getElementById('status-connection')?.addEventListener('click', () => {
      closeModal();
      deps.focusConnection();
    });
  };

  openModal(t('status_title'), '', { variant: 'status', returnFocus });
  await load();
}
