// The login card: sign-in, registration, the e-mail code step and the three recovery steps.
import { applyTranslations, onLanguageChange, translate } from '../i18n';
import { createCodeFields, type CodeFields } from './code-fields';
import { nextAvatar, type Avatar } from './avatar';
import type { LoginActions, Mode, Outcome } from './login-actions';

export interface LoginView {
  setMode(mode: Mode, outcome?: Outcome): void;
  mode(): Mode;
  showMessage(key: string | null, tone?: 'error' | 'success' | 'info', params?: Record<string, string | number>): void;
}

function button(id: string, key: string, cls = 'primary-button', type = 'button'): string {
  return `<button id="${id}" type="${type}" class="${cls}" data-i18n="${key}"></button>`;
}
function field(id: string, key: string, type: string, autocomplete: string): string {
  return `<label class="field-label" for="${id}" data-i18n="${key}"></label>
    <input id="${id}" class="text-field" type="${type}" autocomplete="${autocomplete}" />`;
}
function passwordField(id: string, key: string, autocomplete: string, showKey: string): string {
  return `<label class="field-label" for="${id}" data-i18n="${key}"></label>
    <div class="password-row"><input id="${id}" class="text-field" type="password" autocomplete="${autocomplete}" />
    <button type="button" class="text-button password-toggle" data-toggle="${id}" data-show-key="${showKey}" aria-pressed="false" data-i18n="${showKey}"></button></div>`;
}

const TEMPLATES: Record<Mode, string> = {
  signin: `<h2 data-i18n="login_title"></h2><p class="card-lead" data-i18n="login_subtitle"></p>
    <div class="oauth-row">${button('btn-apple', 'login_apple', 'secondary-button')}${button('btn-google', 'login_google', 'secondary-button')}</div>
    <p class="divider" data-i18n="login_or"></p>
    ${field('login-email', 'login_email', 'email', 'username')}
    ${passwordField('login-password', 'login_password', 'current-password', 'password_show')}
    <div class="row-between"><label class="check"><input id="login-remember" type="checkbox" /> <span data-i18n="login_remember"></span></label>
    ${button('btn-forgot', 'login_forgot', 'text-button')}</div>
    ${button('btn-login-submit', 'login_submit')}
    <p class="switch-line"><span data-i18n="login_no_account"></span> ${button('btn-to-signup', 'login_create_account', 'text-button')}</p>`,
  signup: `<div class="avatar-preview" aria-hidden="true"></div><h2 data-i18n="signup_title"></h2><p class="card-lead" data-i18n="signup_subtitle"></p>
    <div class="oauth-row">${button('btn-apple', 'login_apple', 'secondary-button')}${button('btn-google', 'login_google', 'secondary-button')}</div>
    <p class="divider" data-i18n="login_or"></p>
    ${field('login-email', 'login_email', 'email', 'username')}
    ${passwordField('login-password', 'login_password', 'new-password', 'password_show')}
    <p class="hint" data-i18n="recovery_password_hint"></p>
    <label class="check"><input id="signup-terms" type="checkbox" /> <span data-i18n="signup_terms"></span></label>
    <label class="check"><input id="signup-diagnostics" type="checkbox" /> <span data-i18n="signup_diagnostics"></span></label>
    ${button('btn-login-submit', 'signup_submit')}
    <p class="switch-line"><span data-i18n="signup_have_account"></span> ${button('btn-to-signin', 'signup_login_here', 'text-button')}</p>`,
  code: `<h2 data-i18n="code_title"></h2><p class="card-lead" data-i18n="code_subtitle"></p>
    <div class="code-host"></div>
    <button id="btn-code-confirm" type="button" class="primary-button"><span data-i18n="code_confirm"></span> <span aria-hidden="true">→</span></button>
    <div class="row-between">${button('btn-code-resend', 'code_resend', 'text-button')}${button('btn-to-signin', 'code_back_to_login', 'text-button')}</div>`,
  recovery_email: `<h2 data-i18n="recovery_title"></h2><p class="card-lead" data-i18n="recovery_email_text"></p>
    ${field('recovery-email', 'login_email', 'email', 'username')}
    ${button('btn-recovery-send', 'recovery_send')}
    ${button('btn-to-signin', 'code_back_to_login', 'text-button')}`,
  recovery_code: `<h2 data-i18n="recovery_title"></h2><p class="card-lead" data-i18n="recovery_code_text"></p>
    <div class="code-host"></div>
    ${button('btn-code-confirm', 'code_confirm')}
    <div class="row-between">${button('btn-recovery-change', 'recovery_change_email', 'text-button')}${button('btn-code-resend', 'code_resend', 'text-button')}</div>
    ${button('btn-to-signin', 'code_back_to_login', 'text-button')}`,
  recovery_password: `<h2 data-i18n="recovery_password_title"></h2><p class="card-lead" data-i18n="recovery_password_text"></p>
    ${passwordField('recovery-password', 'recovery_new_password', 'new-password', 'recovery_show')}
    ${passwordField('recovery-repeat', 'recovery_repeat_password', 'new-password', 'recovery_show')}
    <p class="hint" data-i18n="recovery_password_hint"></p>
    ${button('btn-recovery-save', 'recovery_save')}
    ${button('btn-to-signin', 'code_back_to_login', 'text-button')}`,
};

export function createLoginView(host: HTMLElement, message: HTMLElement, actions: LoginActions): LoginView {
  let mode: Mode = 'signin';
  let codeFields: CodeFields | null = null;
  let avatar: Avatar | null = null;
  let lastMessage: { key: string; tone: string; params?: Record<string, string | number> } | null = null;
  let working = false;

  const $ = <T extends HTMLElement>(id: string) => host.querySelector<T>(`#${id}`);

  function showMessage(key: string | null, tone: 'error' | 'success' | 'info' = 'error', params?: Record<string, string | number>): void {
    lastMessage = key ? { key, tone, params } : null;
    message.hidden = !key;
    message.textContent = key ? translate(key, params) : '';
    message.dataset.tone = tone;
    message.setAttribute('role', tone === 'error' ? 'alert' : 'status');
  }

  function apply(outcome: Outcome): void {
    if (outcome.mode && outcome.mode !== mode) setMode(outcome.mode);
    if (outcome.messageKey) showMessage(outcome.messageKey, outcome.tone ?? 'error', outcome.params);
    else if (outcome.mode) showMessage(null);
  }

  async function run(action: () => Promise<Outcome>, trigger?: HTMLButtonElement | null): Promise<void> {
    if (working) {
      showMessage('account_action_busy', 'error');
      return;
    }
    working = true;
    trigger?.setAttribute('aria-busy', 'true');
    try {
      apply(await action());
    } catch (err) {
      console.error('account action failed', err);
      showMessage('error_generic', 'error');
    } finally {
      working = false;
      trigger?.removeAttribute('aria-busy');
    }
  }

  const value = (id: string) => $<HTMLInputElement>(id)?.value ?? '';
  const checked = (id: string) => !!$<HTMLInputElement>(id)?.checked;

  function submit(): void {
    const btn = $<HTMLButtonElement>('btn-login-submit');
    if (mode === 'signin') {
      void run(() => actions.signIn(value('login-email'), value('login-password'), checked('login-remember')), btn);
    } else if (mode === 'signup') {
      const email = value('login-email');
      void run(
        () =>
          actions.signUp({
            email,
            password: value('login-password'),
            termsAccepted: checked('signup-terms'),
            diagnostics: checked('signup-diagnostics'),
            avatar: avatar ?? nextAvatar(null, email),
          }),
        btn,
      );
    }
  }

  function wire(): void {
    host.querySelectorAll<HTMLButtonElement>('.password-toggle').forEach((toggle) => {
      toggle.addEventListener('click', () => {
        const input = $<HTMLInputElement>(toggle.dataset.toggle!);
        if (!input) return;
        const show = input.type === 'password';
        input.type = show ? 'text' : 'password';
        toggle.setAttribute('aria-pressed', String(show));
        const base = toggle.dataset.showKey!;
        const key = show ? (base === 'password_show' ? 'password_hide' : 'recovery_hide') : base;
        toggle.dataset.i18n = key;
        toggle.textContent = translate(key);
      });
    });
    for (const id of ['login-email', 'login-password']) {
      $<HTMLInputElement>(id)?.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          submit();
        }
      });
    }
    $('btn-login-submit')?.addEventListener('click', submit);
    $('btn-to-signup')?.addEventListener('click', () => setMode('signup'));
    $('btn-to-signin')?.addEventListener('click', () => {
      if (mode === 'code') apply(actions.abandonCodeStep());
      else if (mode.startsWith('recovery')) apply(actions.abandonRecovery());
      else setMode('signin');
    });
    $('btn-forgot')?.addEventListener('click', () => setMode('recovery_email'));
    $('btn-recovery-change')?.addEventListener('click', () => setMode('recovery_email'));
    const oauth = (provider: 'google' | 'apple') => () =>
      void run(() => actions.startOAuth(provider, mode === 'signin' ? checked('login-remember') : actions.rememberMe(), mode === 'signup'));
    $('btn-google')?.addEventListener('click', oauth('google'));
    $('btn-apple')?.addEventListener('click', oauth('apple'));
    $('btn-code-confirm')?.addEventListener('click', () => {
      const code = codeFields?.value() ?? '';
      void run(() => (mode === 'code' ? actions.verifySignupCode(code) : actions.verifyRecoveryCode(code)), $<HTMLButtonElement>('btn-code-confirm'));
    });
    $('btn-code-resend')?.addEventListener('click', () =>
      void run(() => (mode === 'code' ? actions.resendSignupCode() : actions.resendRecoveryCode())),
    );
    $('btn-recovery-send')?.addEventListener('click', () => void run(() => actions.sendRecoveryCode(value('recovery-email'))));
    $('recovery-email')?.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        void run(() => actions.sendRecoveryCode(value('recovery-email')));
      }
    });
    $('btn-recovery-save')?.addEventListener('click', () =>
      void run(() => actions.saveRecoveredPassword(value('recovery-password'), value('recovery-repeat'))),
    );
    if (mode === 'signup') {
      const email = $<HTMLInputElement>('login-email');
      const preview = host.querySelector<HTMLElement>('.avatar-preview');
      const draw = () => {
        avatar = nextAvatar(avatar, email?.value.trim().toLowerCase() ?? '');
        if (preview) {
          preview.style.setProperty('--avatar-hue', String(avatar.hue));
          preview.dataset.expression = avatar.expression;
        }
      };
      email?.addEventListener('input', draw);
      draw();
    }
  }

  function setMode(next: Mode): void {
    const email = value('login-email') || value('recovery-email');
    mode = next;
    host.innerHTML = TEMPLATES[next];
    host.dataset.mode = next;
    codeFields = null;
    const codeHost = host.querySelector('.code-host');
    if (codeHost) {
      codeFields = createCodeFields(host.ownerDocument);
      codeHost.appendChild(codeFields.element);
      codeFields.onComplete(() => $<HTMLButtonElement>('btn-code-confirm')?.focus());
    }
    applyTranslations(host);
    wire();
    const emailInput = $<HTMLInputElement>('login-email') ?? $<HTMLInputElement>('recovery-email');
    if (emailInput) emailInput.value = email || actions.savedEmail() || '';
    const remember = $<HTMLInputElement>('login-remember');
    if (remember) remember.checked = actions.rememberMe();
    if (codeFields) codeFields.focus();
    else if (host.ownerDocument.activeElement === host.ownerDocument.body || !host.contains(host.ownerDocument.activeElement)) {
      (emailInput && !emailInput.value ? emailInput : ($<HTMLInputElement>('login-password') ?? emailInput))?.focus({ preventScroll: true });
    }
  }

  onLanguageChange(() => {
    if (codeFields) {
      host.querySelectorAll<HTMLInputElement>('.code-digit').forEach((input, i, all) =>
        input.setAttribute('aria-label', translate('code_digit', { position: i + 1, total: all.length })),
      );
    }
    if (lastMessage) showMessage(lastMessage.key, lastMessage.tone as 'error', lastMessage.params);
  });

  return { setMode: (m, outcome) => (setMode(m), outcome && apply(outcome)), mode: () => mode, showMessage };
}
