// Rows of the settings dialog for university access, the tour and support. The dialog puts the
// HTML in its panels and calls `wireSettingsRows` once the rows are in the document.
import { openExternal } from '../bridge';
import { frontendProfile, type FrontendProfile } from '../config';
import { translate } from '../i18n';
import { closeModal } from '../modal';
import { initUniversityAccess, selection, universityDisplayName } from '../portal';
import type { CheckOutcome } from '../portal/session';
import { startTour } from '../tour';

const t = (key: string) => `<span data-i18n="${key}">${translate(key)}</span>`;

function row(panel: string, titleKey: string, control: string, extra = ''): string {
  return `<div class="settings-row" data-panel-row="${panel}"><div class="settings-row-text"><h4 data-i18n="${titleKey}">${translate(titleKey)}</h4>${extra}</div><div class="settings-row-control">${control}</div></div>`;
}

// The text key a check outcome shows in the settings; null while nothing is to say.
export function connectionCheckKey(outcome: CheckOutcome | 'failed'): string {
  switch (outcome) {
    case 'connected':
      return 'settings_university_connected';
    case 'not_connected':
      return 'settings_lpis_reachable_no_session';
    case 'unreachable':
      return 'settings_lpis_unreachable';
    default:
      return 'settings_lpis_check_failed';
  }
}

// "mailto:" with the subject, or null when this profile names no support address.
export function supportMail(subject: string, profile: FrontendProfile = frontendProfile()): string | null {
  const address = profile.supportEmail ?? '';
  if (!/^[^\s@<>()",;:]+@[^\s@<>()",;:]+\.[A-Za-z]{2,}$/.test(address)) return null;
  return `mailto:${address}?subject=${encodeURIComponent(subject)}`;
}

export function tourRowHtml(): string {
  return row('general', 'settings_tour', `<button id="settings-tour" type="button" class="secondary-button">${t('settings_tour_start')}</button>`);
}

function supported(): boolean {
  const u = selection.getSelectedUniversity();
  return !!u && selection.isEnrollmentSupported(u);
}

export function universityRowsHtml(): string {
  const rows = [
    row(
      'university',
      'settings_university_status',
      `<span id="settings-university-connection" class="connection-badge" role="status"></span>`,
      `<p class="hint"><strong id="settings-university-name"></strong> · <span id="settings-university-auto"></span></p>`,
    ),
  ];
  if (supported()) {
    rows.push(
      row(
        'university',
        'settings_lpis_connection',
        `<button id="settings-lpis-check" type="button" class="secondary-button">${t('settings_lpis_check')}</button>`,
        '<p id="settings-lpis-status" class="hint" role="status"></p>',
      ),
      row('university', 'settings_lpis_sign_in_again', `<button id="settings-lpis-sign-in" type="button" class="secondary-button">${t('settings_lpis_sign_in_again')}</button>`),
    );
  }
  return rows.join('');
}

export function privacySupportRowHtml(): string {
  return supportMail('x')
    ? row('privacy', 'settings_data_request', `<button id="settings-data-request" type="button" class="secondary-button">${t('settings_data_request_open')}</button>`)
    : '';
}

export function helpSupportRowHtml(): string {
  return supportMail('x')
    ? row('help', 'settings_support', `<button id="settings-support" type="button" class="secondary-button">${t('settings_support_open')}</button>`)
    : '';
}

function fillUniversityStatus(box: HTMLElement, connected: boolean): void {
  const u = selection.getSelectedUniversity();
  const name = box.querySelector('#settings-university-name');
  const auto = box.querySelector('#settings-university-auto');
  const badge = box.querySelector<HTMLElement>('#settings-university-connection');
  if (name) name.textContent = u ? universityDisplayName(u) : translate('settings_university_none');
  if (auto) auto.textContent = translate(u && selection.isEnrollmentSupported(u) ? 'settings_university_auto' : 'settings_university_no_auto');
  if (badge) {
    badge.textContent = translate(connected ? 'settings_university_connected' : 'settings_university_not_connected');
    badge.dataset.state = connected ? 'connected' : 'not_connected';
  }
}

// Wires the rows above inside the settings dialog `box`; returns a function that unwires them.
export function wireSettingsRows(box: HTMLElement): () => void {
  const cleanups: Array<() => void> = [];
  box.querySelector('#settings-tour')?.addEventListener('click', () => {
    closeModal();
    startTour(0);
  });

  let connected = false;
  try {
    connected = initUniversityAccess().session.state().connected;
  } catch {
    connected = false;
  }
  fillUniversityStatus(box, connected);
  const onState = (event: Event) => {
    connected = (event as CustomEvent<{ connected?: unknown }>).detail?.connected === true;
    if (box.isConnected) fillUniversityStatus(box, connected);
  };
  window.addEventListener('tavolenda:portal-state', onState);
  cleanups.push(() => window.removeEventListener('tavolenda:portal-state', onState));

  const check = box.querySelector<HTMLButtonElement>('#settings-lpis-check');
  const status = box.querySelector<HTMLElement>('#settings-lpis-status');
  check?.addEventListener('click', async () => {
    check.disabled = true;
    check.setAttribute('aria-busy', 'true');
    let outcome: CheckOutcome | 'failed';
    try {
      outcome = await initUniversityAccess().session.check({ immediate: true });
    } catch {
      outcome = 'failed';
    }
    check.disabled = false;
    check.removeAttribute('aria-busy');
    if (status && box.isConnected) status.textContent = translate(connectionCheckKey(outcome));
  });
  box.querySelector('#settings-lpis-sign-in')?.addEventListener('click', () => {
    closeModal();
    document.getElementById('btn-uni-connect')?.click();
  });
  box.querySelector('#settings-data-request')?.addEventListener('click', () => {
    const mail = supportMail(translate('settings_data_request_subject'));
    if (mail) openExternal(mail);
  });
  box.querySelector('#settings-support')?.addEventListener('click', () => {
    const mail = supportMail(translate('settings_support_subject'));
    if (mail) openExternal(mail);
  });
  return () => cleanups.forEach((c) => c());
}
