// Six one-digit fields for an e-mail code: typing a digit moves on, Backspace in an empty field
// goes back, pasting six digits fills them all.
import { translate } from '../i18n';

export const CODE_LENGTH = 6;

export interface CodeFields {
  element: HTMLElement;
  value(): string;
  clear(): void;
  focus(): void;
  // Called when the last field got its digit (e.g. to submit).
  onComplete(handler: () => void): void;
}

export function createCodeFields(doc: Document = document): CodeFields {
  const group = doc.createElement('div');
  group.className = 'code-fields';
  group.setAttribute('role', 'group');
  const inputs: HTMLInputElement[] = [];
  let complete: (() => void) | null = null;

  for (let i = 0; i < CODE_LENGTH; i++) {
    const input = doc.createElement('input');
    input.type = 'text';
    input.inputMode = 'numeric';
    input.autocomplete = i === 0 ? 'one-time-code' : 'off';
    input.maxLength = CODE_LENGTH;
    input.className = 'code-digit';
    input.setAttribute('aria-label', translate('code_digit', { position: i + 1, total: CODE_LENGTH }));
    inputs.push(input);
    group.appendChild(input);
  }

  function fillFrom(start: number, digits: string): void {
    let at = start;
    for (const d of digits) {
      if (at >= CODE_LENGTH) break;
      inputs[at++].value = d;
    }
    const next = Math.min(at, CODE_LENGTH - 1);
    inputs[next].focus();
    if (at >= CODE_LENGTH && inputs.every((x) => x.value !== '')) complete?.();
  }

  inputs.forEach((input, i) => {
    input.addEventListener('input', () => {
      const digits = input.value.replace(/\D/g, '');
      input.value = '';
      if (digits === '') return;
      // One key gives one digit; a longer text (autofill) fills the following fields too.
      fillFrom(i, digits.length === 1 ? digits : digits.slice(0, CODE_LENGTH - i));
    });
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Backspace' && input.value === '' && i > 0) {
        event.preventDefault();
        inputs[i - 1].value = '';
        inputs[i - 1].focus();
      } else if (event.key === 'ArrowLeft' && i > 0) {
        event.preventDefault();
        inputs[i - 1].focus();
      } else if (event.key === 'ArrowRight' && i < CODE_LENGTH - 1) {
        event.preventDefault();
        inputs[i + 1].focus();
      }
    });
    input.addEventListener('paste', (event) => {
      const text = event.clipboardData?.getData('text') ?? '';
      const digits = text.replace(/\s/g, '');
      event.preventDefault();
      if (/^\d{6}$/.test(digits)) {
        fillFrom(0, digits);
      } else if (/^\d+$/.test(digits)) {
        fillFrom(i, digits.slice(0, CODE_LENGTH - i));
      }
    });
  });

  return {
    element: group,
    value: () => inputs.map((x) => x.value).join(''),
    clear: () => inputs.forEach((x) => (x.value = '')),
    focus: () => (inputs.find((x) => x.value === '') ?? inputs[CODE_LENGTH - 1]).focus(),
    onComplete: (handler) => void (complete = handler),
  };
}
