// The card in the other-university panel: the student asks to be notified when the selected
// (unsupported) university becomes supported. The wish lives with the account backend; answers
// for an earlier account or university are dropped.
import { accountClient } from '../account/client';
import { withDeadline } from '../account/errors';
import { currentLanguage, onLanguageChange, translate } from '../i18n';
import { selection, universityDisplayName, type University } from '../portal';
import { readWish, wishFor, type Wish, type WishRequest } from './wish';

export const FUNCTION_NAME = 'support-notifications';

export type Invoke = (request: WishRequest) => Promise<unknown>;

interface CardState {
  epoch: number;
  wish: Wish | null;
  busy: boolean;
  messageKey: string | null;
}

const esc = (s: string) =>
  s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);

async function defaultInvoke(request: WishRequest): Promise<unknown> {
  const { data, error } = await withDeadline(accountClient().client.functions.invoke(FUNCTION_NAME, { body: request }));
  if (error) throw error;
  return data;
}

export interface NotifyCard {
  refresh(): Promise<void>;
  dispose(): void;
}

// The unsupported university the card is about, or null (no card).
function cardUniversity(): University | null {
  const u = selection.getSelectedUniversity();
  return u && !selection.isEnrollmentSupported(u) && selection.getUniversityUserId() ? u : null;
}

export function createNotifyCard(invoke: Invoke = defaultInvoke): NotifyCard {
  const state: CardState = { epoch: 0, wish: null, busy: false, messageKey: null };
  const panel = document.getElementById('other-university-panel');
  const card = document.createElement('div');
  card.id = 'support-notify-card';
  card.className = 'notify-card';
  card.hidden = true;
  panel?.appendChild(card);

  function render(): void {
    const u = cardUniversity();
    if (!u) {
      card.hidden = true;
      card.innerHTML = '';
      return;
    }
    const subscribed = wishFor(state.wish, u.id);
    card.hidden = false;
    card.innerHTML = subscribed
      ? `<p class="notify-done" role="status">${esc(translate('notify_subscribed', { name: universityDisplayName(u) }))}</p>
         <button id="btn-notify-cancel" type="button" class="text-button" ${state.busy ? 'disabled aria-busy="true"' : ''}>${esc(translate('notify_cancel'))}</button>`
      : `<p class="hint">${esc(translate('notify_text'))}</p>
         <button id="btn-notify-university" type="button" class="secondary-button" ${state.busy ? 'disabled aria-busy="true"' : ''}>${esc(translate('notify_button'))}</button>`;
    if (state.messageKey) card.insertAdjacentHTML('beforeend', `<p class="notify-error" role="alert">${esc(translate(state.messageKey))}</p>`);
    card.querySelector('#btn-notify-university')?.addEventListener('click', () => void change('subscribe'));
    card.querySelector('#btn-notify-cancel')?.addEventListener('click', () => void change('unsubscribe'));
  }

  async function refresh(): Promise<void> {
    const mine = ++state.epoch;
    state.wish = null;
    state.busy = false;
    state.messageKey = null;
    render();
    if (!cardUniversity()) return;
    let wish: Wish | null = null;
    try {
      wish = readWish(await invoke({ action: 'get' }));
    } catch (err) {
      console.warn('reading the notification wish failed', err);
    }
    if (mine !== state.epoch) return;
    state.wish = wish;
    state.messageKey = wish ? null : 'notify_read_failed';
    render();
  }

  async function change(action: 'subscribe' | 'unsubscribe'): Promise<void> {
    const u = cardUniversity();
    if (!u || state.busy) return;
    const mine = state.epoch;
    state.busy = true;
    state.messageKey = null;
    render();
    let wish: Wish | null = null;
    try {
      const request: WishRequest = action === 'subscribe' ? { action, university: u.id, language: currentLanguage() } : { action, university: u.id };
      wish = readWish(await invoke(request));
      // The answer must show the change that was asked for.
      if (wish && wishFor(wish, u.id) !== (action === 'subscribe')) wish = null;
    } catch (err) {
      console.warn('saving the notification wish failed', err);
    }
    if (mine !== state.epoch) return;
    state.busy = false;
    if (wish) state.wish = wish;
    else state.messageKey = 'notify_failed';
    render();
    card.querySelector<HTMLElement>('button')?.focus();
  }

  const offChange = selection.subscribeUniversityChange(() => void refresh());
  const offLanguage = onLanguageChange(render);
  void refresh();
  return {
    refresh,
    dispose() {
      state.epoch++;
      offChange();
      offLanguage();
      card.remove();
    },
  };
}

let card: NotifyCard | null = null;

// Starts the card once (page start-up, after the university access panel).
export function initNotifyCard(): void {
  card ??= createNotifyCard();
}
