// The settings dialog: search, tabs, language, sounds, full screen, sessions, account deletion,
// the diagnostics choice, help and version.
import { logActivity } from '../activity-log';
import { frontendProfile, storageKey } from '../config';
import { applyTranslations, currentLanguage, setLanguage, translate, type Language } from '../i18n';
import { closeModal, openModal } from '../modal';
import { showScreen } from '../screens';
import { SOUND_FEEDBACK_KEY, soundFeedbackOn } from '../sounds';
import { cleanUpAfterDeletion, currentAccount, accountGate, refreshDiagnosticsConsent, syncDiagnosticsOff } from './index';
import { accountClient, shortLivedClient } from './client';
import { fetchConsent, storeConsent, type ConsentRecord } from './consent';
import { deleteAccount, DELETION_LIST_KEY, readPendingDeletions } from './deletion';
import { authErrorKey, withDeadline } from './errors';
import { GATE_BUSY_TEXT_KEY } from './gate';
import { LEGAL_VERSION, usesPassword } from './routing';
import { changeEmail, changePassword, type AccountFormDeps, type FormResult } from './account-forms';
import { matchingRows, nextTabIndex, updateStatusBusy, updateStatusKey } from './settings-nav';
import { callNativeIfAvailable, onNativeEvent } from '../bridge';
import { authPreferenceKey } from './storage';
import { helpSupportRowHtml, privacySupportRowHtml, tourRowHtml, universityRowsHtml, wireSettingsRows } from '../settings-rows';
import { onModalClose } from '../modal';

export const APP_VERSION = '0.3.9';
const PANELS = ['general', 'university', 'account', 'privacy', 'help'] as const;
type Panel = (typeof PANELS)[number];

interface WindowRuntime {
  WindowMaximise?: () => unknown;
  WindowUnmaximise?: () => unknown;
  WindowIsMaximised?: () => unknown;
}
function runtime(): WindowRuntime | undefined {
  return window.tavolenda?.runtime as unknown as WindowRuntime | undefined;
}

function row(panel: Panel, titleKey: string, control: string, extra = ''): string {
  return `<div class="settings-row" data-panel-row="${panel}"><div class="settings-row-text"><h4 data-i18n="${titleKey}">${translate(titleKey)}</h4>${extra}</div><div class="settings-row-control">${control}</div></div>`;
}
function t(key: string): string {
  return `<span data-i18n="${key}">${translate(key)}</span>`;
}

// The public web site's legal pages (the terms with the version the account accepts).
function legalLinks(): Array<[string, string]> {
  const site = frontendProfile().siteOrigin.replace(/\/+$/, '');
  return [
    ['settings_legal_terms', `${site}/agb?version=${encodeURIComponent(LEGAL_VERSION)}`],
    ['settings_legal_privacy', `${site}/datenschutz`],
    ['settings_legal_imprint', `${site}/impressum`],
    ['settings_legal_withdrawal', `${site}/widerruf`],
  ];
}

function dialogHtml(): string {
  const account = currentAccount();
  const methods = account
    ? account.providers
        .map((p) => (p === 'email' ? translate('settings_method_password') : p === 'google' ? 'Google' : p === 'apple' ? 'Apple' : p))
        .join(', ')
    : '';
  const lang = currentLanguage();
  const password = account ? usesPassword(account) : false;
  const tabs = PANELS.map(
    (p, i) =>
      `<button type="button" role="tab" id="settings-tab-${p}" class="settings-tab" aria-controls="settings-panel-${p}" aria-selected="${i === 0}" tabindex="${i === 0 ? 0 : -1}" data-panel="${p}">${t(`settings_tab_${p}`)}</button>`,
  ).join('');
  const panel = (p: Panel, rows: string) =>
    `<section role="tabpanel" id="settings-panel-${p}" class="settings-panel" aria-labelledby="settings-tab-${p}" data-panel="${p}" ${p === 'general' ? '' : 'hidden'}><h3>${t(`settings_tab_${p}`)}</h3>${rows}</section>`;
  return `<div class="settings">
    <input id="settings-search" class="text-field" type="search" data-i18n-placeholder="settings_search" placeholder="${translate('settings_search')}" aria-label="${translate('settings_search')}" />
    <button id="settings-account-card" type="button" class="account-card"><strong></strong><span>${methods}</span></button>
    <div class="settings-body">
    <div role="tablist" class="settings-tabs" aria-orientation="vertical">${tabs}</div>
    <div class="settings-panels">
    ${panel(
      'general',
      row('general', 'settings_language', `<select id="settings-language" class="select-field"><option value="de" ${lang === 'de' ? 'selected' : ''}>Deutsch</option><option value="en" ${lang === 'en' ? 'selected' : ''}>English</option></select>`) +
        row('general', 'settings_sounds', `<input id="settings-sounds" type="checkbox" role="switch" ${soundFeedbackOn() ? 'checked' : ''} aria-label="${translate('settings_sounds')}" />`) +
        row('general', 'settings_fullscreen', `<input id="settings-fullscreen" type="checkbox" role="switch" aria-label="${translate('settings_fullscreen')}" ${runtime()?.WindowMaximise ? '' : 'disabled'} />`) +
        tourRowHtml(),
    )}
    ${panel('university', universityRowsHtml())}
    ${panel(
      'account',
      row(
        'account',
        'settings_email',
        `<button type="button" class="secondary-button" data-opens="settings-email-form" aria-expanded="false" aria-controls="settings-email-form">${t('settings_email')}</button>`,
        `<form id="settings-email-form" class="delete-form" hidden>
           <label class="field-label" for="email-new">${t('settings_email_new')}</label><input id="email-new" class="text-field" type="email" autocomplete="email" />
           ${password ? `<label class="field-label" for="email-password">${t('settings_current_password')}</label><input id="email-password" class="text-field" type="password" autocomplete="current-password" />` : ''}
           <p class="form-status hint" role="status"></p>
           <button type="submit" class="primary-button">${t('settings_save')}</button>
         </form>`,
      ) +
        row(
          'account',
          password ? 'settings_password' : 'settings_password_add',
          `<button type="button" class="secondary-button" data-opens="settings-password-form" aria-expanded="false" aria-controls="settings-password-form">${t(password ? 'settings_password' : 'settings_password_add')}</button>`,
          `<form id="settings-password-form" class="delete-form" hidden>
             ${password ? `<label class="field-label" for="password-current">${t('settings_current_password')}</label><input id="password-current" class="text-field" type="password" autocomplete="current-password" />` : ''}
             <label class="field-label" for="password-new">${t('settings_password_new')}</label><input id="password-new" class="text-field" type="password" autocomplete="new-password" />
             <label class="field-label" for="password-repeat">${t('settings_password_repeat')}</label><input id="password-repeat" class="text-field" type="password" autocomplete="new-password" />
             <p class="hint">${t('recovery_password_hint')}</p>
             <p class="form-status hint" role="status"></p>
             <button type="submit" class="primary-button">${t('settings_save')}</button>
           </form>`,
        ) +
        row('account', 'settings_this_device', `<button id="settings-sign-out" type="button" class="secondary-button">${t('settings_sign_out')}</button>`) +
        row('account', 'settings_other_devices', `<button id="settings-sign-out-others" type="button" class="secondary-button">${t('settings_sign_out_others')}</button>`, '<p id="settings-others-status" class="hint" role="status"></p>') +
        row(
          'account',
          'settings_close_account',
          `<button id="settings-delete-open" type="button" class="danger-button" aria-expanded="false" aria-controls="settings-delete-form">${t('settings_delete')}</button>`,
          `<form id="settings-delete-form" class="delete-form" hidden>
             <label class="field-label" for="delete-email">${t('login_email')}</label><input id="delete-email" class="text-field" type="email" autocomplete="off" />
             ${password ? `<label class="field-label" for="delete-password">${t('login_password')}</label><input id="delete-password" class="text-field" type="password" autocomplete="current-password" />` : ''}
             <p id="delete-error" class="login-error" role="alert" hidden></p>
             <button id="settings-delete-confirm" type="submit" class="danger-button">${t('settings_delete')}</button>
           </form>`,
        ),
    )}
    ${panel(
      'privacy',
      row('privacy', 'settings_diagnostics', `<input id="settings-diagnostics" type="checkbox" role="switch" disabled aria-label="${translate('settings_diagnostics')}" />`, '<p id="settings-diagnostics-status" class="hint" role="status"></p>') +
        privacySupportRowHtml(),
    )}
    ${panel(
      'help',
      helpSupportRowHtml() +
      row(
        'help',
        'settings_legal',
        `<span class="legal-links">${legalLinks()
          .map(([key, href]) => `<a href="${href}" target="_blank" rel="noopener">${t(key)}</a>`)
          .join(' · ')}</span>`,
      ) +
        row(
          'help',
          'settings_version',
          `<span>Tavolenda Desktop ${APP_VERSION}</span> <button id="settings-update-check" type="button" class="secondary-button" disabled>${t('settings_update_check')}</button>`,
          '<p id="settings-update-status" class="hint" role="status"></p>',
        ),
    )}
    </div></div>
    <p id="settings-no-match" class="hint" hidden>${t('settings_no_match')}</p>
  </div>`;
}

function selectTab(box: HTMLElement, panel: string, focus: boolean): void {
  box.querySelectorAll<HTMLButtonElement>('[role="tab"]').forEach((tab) => {
    const on = tab.dataset.panel === panel;
    tab.setAttribute('aria-selected', String(on));
    tab.tabIndex = on ? 0 : -1;
    if (on && focus) tab.focus();
  });
  box.querySelectorAll<HTMLElement>('[role="tabpanel"]').forEach((p) => (p.hidden = p.dataset.panel !== panel));
}

async function wireDiagnostics(box: HTMLElement): Promise<void> {
  const toggle = box.querySelector<HTMLInputElement>('#settings-diagnostics')!;
  const status = box.querySelector<HTMLElement>('#settings-diagnostics-status')!;
  const client = accountClient().client;
  const rpc = (n: string, a: Record<string, unknown>) => client.rpc(n, a);
  let record: ConsentRecord | null = null;
  const read = await fetchConsent(rpc);
  if (read.ok) {
    record = read.record;
    toggle.checked = record.diagnostics;
    toggle.disabled = false;
  } else {
    status.textContent = translate('settings_diagnostics_failed');
  }
  toggle.addEventListener('change', async () => {
    if (!record) return;
    const wanted = toggle.checked;
    toggle.disabled = true;
    const written = await storeConsent(rpc, wanted, record.revision);
    toggle.disabled = false;
    if (!written.ok) {
      toggle.checked = record.diagnostics;
      status.textContent = translate('settings_diagnostics_failed');
      return;
    }
    record = written.record;
    toggle.checked = record.diagnostics;
    status.textContent = '';
    refreshDiagnosticsConsent();
  });
}

function wire(box: HTMLElement): void {
  const tabs = [...box.querySelectorAll<HTMLButtonElement>('[role="tab"]')];
  tabs.forEach((tab, i) => {
    tab.addEventListener('click', () => selectTab(box, tab.dataset.panel!, true));
    tab.addEventListener('keydown', (e) => {
      const next = nextTabIndex(i, e.key, tabs.length);
      if (next === null) return;
      e.preventDefault();
      selectTab(box, tabs[next].dataset.panel!, true);
    });
  });
  box.querySelector('#settings-account-card')?.addEventListener('click', () => selectTab(box, 'account', true));
  const card = box.querySelector('#settings-account-card strong');
  if (card) card.textContent = currentAccount()?.email ?? '';

  const search = box.querySelector<HTMLInputElement>('#settings-search')!;
  search.addEventListener('input', () => {
    const rows = [...box.querySelectorAll<HTMLElement>('.settings-row')];
    const query = search.value;
    if (!query.trim()) {
      rows.forEach((r) => (r.hidden = false));
      box.querySelector<HTMLElement>('#settings-no-match')!.hidden = true;
      const selected = tabs.find((x) => x.getAttribute('aria-selected') === 'true');
      selectTab(box, selected?.dataset.panel ?? 'general', false);
      return;
    }
    const list = rows.map((r) => ({
      panel: translate(`settings_tab_${r.dataset.panelRow}`),
      text: r.textContent ?? '',
    }));
    const hits = new Set(matchingRows(list, query));
    rows.forEach((r, i) => (r.hidden = !hits.has(i)));
    box.querySelectorAll<HTMLElement>('[role="tabpanel"]').forEach((p) => (p.hidden = !p.querySelector('.settings-row:not([hidden])')));
    box.querySelector<HTMLElement>('#settings-no-match')!.hidden = hits.size > 0;
  });

  box.querySelector<HTMLSelectElement>('#settings-language')?.addEventListener('change', (e) => {
    setLanguage((e.target as HTMLSelectElement).value as Language);
    openSettings();
  });
  box.querySelector<HTMLInputElement>('#settings-sounds')?.addEventListener('change', (e) => {
    try {
      window.localStorage.setItem(storageKey(SOUND_FEEDBACK_KEY), (e.target as HTMLInputElement).checked ? 'on' : 'off');
    } catch {
      // the choice lasts for this page only
    }
  });
  const full = box.querySelector<HTMLInputElement>('#settings-fullscreen')!;
  const rt = runtime();
  if (rt?.WindowIsMaximised) Promise.resolve(rt.WindowIsMaximised()).then((v) => (full.checked = v === true)).catch(() => undefined);
  full.addEventListener('change', () => {
    const r = runtime();
    const fn = full.checked ? r?.WindowMaximise : r?.WindowUnmaximise;
    if (fn) Promise.resolve(fn.call(r)).catch((err) => console.warn('window control failed', err));
  });

  box.querySelector('#settings-sign-out')?.addEventListener('click', async () => {
    const ticket = accountGate().begin(currentAccount()?.id ?? null);
    if (!ticket) return logActivity(translate(GATE_BUSY_TEXT_KEY), 'warning');
    ticket.expectAccountChange();
    try {
      await syncDiagnosticsOff().catch(() => undefined);
      await accountClient().client.auth.signOut({ scope: 'local' });
      closeModal();
      void showScreen('login-screen');
    } finally {
      ticket.end();
    }
  });
  box.querySelector('#settings-sign-out-others')?.addEventListener('click', async () => {
    const status = box.querySelector<HTMLElement>('#settings-others-status')!;
    const ticket = accountGate().begin(currentAccount()?.id ?? null);
    if (!ticket) return void (status.textContent = translate(GATE_BUSY_TEXT_KEY));
    try {
      const { error } = await withDeadline(accountClient().client.auth.signOut({ scope: 'others' }));
      status.textContent = translate(error ? 'settings_others_failed' : 'settings_others_done');
    } catch {
      status.textContent = translate('settings_others_failed');
    } finally {
      ticket.end();
    }
  });

  const openDelete = box.querySelector<HTMLButtonElement>('#settings-delete-open')!;
  const form = box.querySelector<HTMLFormElement>('#settings-delete-form')!;
  openDelete.addEventListener('click', () => {
    form.hidden = !form.hidden;
    openDelete.setAttribute('aria-expanded', String(!form.hidden));
    if (!form.hidden) box.querySelector<HTMLInputElement>('#delete-email')?.focus();
  });
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const error = box.querySelector<HTMLElement>('#delete-error')!;
    const account = currentAccount();
    if (!account) return;
    const ticket = accountGate().begin(account.id);
    if (!ticket) {
      error.textContent = translate(GATE_BUSY_TEXT_KEY);
      error.hidden = false;
      return;
    }
    ticket.expectAccountChange();
    const profile = frontendProfile();
    const listKey = authPreferenceKey(DELETION_LIST_KEY, profile);
    const client = accountClient().client;
    const submit = box.querySelector<HTMLButtonElement>('#settings-delete-confirm')!;
    submit.setAttribute('aria-busy', 'true');
    try {
      const result = await deleteAccount(
        {
          rpc: (n, a) => client.rpc(n, a),
          pending: () => readPendingDeletions(window.localStorage.getItem(listKey)),
          savePending: (list) => window.localStorage.setItem(listKey, JSON.stringify(list)),
          newRequestId: () => crypto.randomUUID(),
          checkPassword: (_email, password) => checkCurrentPassword(account.email ?? '', account.id)(password),
          cleanUp: () => cleanUpAfterDeletion(account),
        },
        {
          accountId: account.id,
          accountEmail: account.email ?? '',
          typedEmail: box.querySelector<HTMLInputElement>('#delete-email')?.value ?? '',
          password: box.querySelector<HTMLInputElement>('#delete-password')?.value ?? '',
          usesPassword: usesPassword(account),
        },
      );
      if (!result.ok) {
        error.textContent = translate(result.errorKey);
        error.hidden = false;
      }
    } finally {
      submit.removeAttribute('aria-busy');
      ticket.end();
    }
  });
  wireAccountForms(box);
  wireUpdateCheck(box);
  const unwireRows = wireSettingsRows(box);
  const offClose = onModalClose(() => {
    unwireRows();
    offClose();
  });
  void wireDiagnostics(box);
}

function checkCurrentPassword(email: string, accountId: string) {
  return async (password: string): Promise<'ok' | 'wrong' | 'failed'> => {
    try {
      const { data, error } = await withDeadline(shortLivedClient().auth.signInWithPassword({ email, password }));
      if (error) return authErrorKey('sign_in', error) === 'login_invalid_credentials' ? 'wrong' : 'failed';
      return data.user?.id === accountId ? 'ok' : 'failed';
    } catch {
      return 'failed';
    }
  };
}

function wireAccountForms(box: HTMLElement): void {
  box.querySelectorAll<HTMLButtonElement>('[data-opens]').forEach((opener) => {
    const form = box.querySelector<HTMLFormElement>(`#${opener.dataset.opens}`)!;
    opener.addEventListener('click', () => {
      form.hidden = !form.hidden;
      opener.setAttribute('aria-expanded', String(!form.hidden));
      if (!form.hidden) form.querySelector<HTMLInputElement>('input')?.focus();
    });
  });
  const val = (id: string) => box.querySelector<HTMLInputElement>(`#${id}`)?.value ?? '';
  const submitWith = (formId: string, action: (deps: AccountFormDeps, account: NonNullable<ReturnType<typeof currentAccount>>) => Promise<FormResult>) => {
    const form = box.querySelector<HTMLFormElement>(`#${formId}`)!;
    const status = form.querySelector<HTMLElement>('.form-status')!;
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const account = currentAccount();
      if (!account) return;
      const ticket = accountGate().begin(account.id);
      if (!ticket) return void (status.textContent = translate(GATE_BUSY_TEXT_KEY));
      form.setAttribute('aria-busy', 'true');
      try {
        const client = accountClient().client;
        const result = await action(
          {
            checkPassword: checkCurrentPassword(account.email ?? '', account.id),
            updateUser: (change) => client.auth.updateUser(change),
          },
          account,
        );
        if (ticket.current()) status.textContent = translate(result.messageKey);
      } finally {
        form.removeAttribute('aria-busy');
        ticket.end();
      }
    });
  };
  submitWith('settings-email-form', (deps, account) =>
    changeEmail(deps, { currentEmail: account.email ?? '', newEmail: val('email-new'), password: val('email-password'), usesPassword: usesPassword(account) }),
  );
  submitWith('settings-password-form', (deps, account) =>
    changePassword(deps, { current: val('password-current'), next: val('password-new'), repeat: val('password-repeat'), usesPassword: usesPassword(account) }),
  );
}

let updateOff: (() => void) | null = null;

function wireUpdateCheck(box: HTMLElement): void {
  const button = box.querySelector<HTMLButtonElement>('#settings-update-check')!;
  const status = box.querySelector<HTMLElement>('#settings-update-status')!;
  callNativeIfAvailable<unknown>('AppUpdaterAvailable')
    .then((answer) => {
      const available = answer.available && answer.value === true;
      button.disabled = !available;
      if (!available) status.textContent = translate('settings_update_unavailable');
    })
    .catch(() => {
      button.disabled = true;
      status.textContent = translate('settings_update_error');
    });
  updateOff?.();
  updateOff = onNativeEvent('app:update-status', (word) => {
    if (!box.isConnected) return;
    const key = updateStatusKey(word);
    status.textContent = key ? translate(key) : '';
    button.setAttribute('aria-busy', String(updateStatusBusy(word)));
    button.disabled = updateStatusBusy(word);
  });
  button.addEventListener('click', () => {
    button.disabled = true;
    callNativeIfAvailable('CheckForAppUpdates').catch(() => {
      status.textContent = translate('settings_update_error');
      button.disabled = false;
    });
  });
}

export function openSettings(): void {
  openModal(translate('settings'), dialogHtml(), { variant: 'settings' });
  const box = document.getElementById('modal-content')!;
  applyTranslations(box);
  wire(box);
}

export function initSettings(): void {
  document.getElementById('btn-settings')?.addEventListener('click', () => openSettings());
}
