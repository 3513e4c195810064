// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createCodeFields } from './code-fields';

function setup() {
  document.body.innerHTML = '';
  const fields = createCodeFields();
  document.body.appendChild(fields.element);
  const inputs = [...fields.element.querySelectorAll('input')];
  return { fields, inputs };
}

function type(input: HTMLInputElement, text: string) {
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

function key(input: HTMLInputElement, k: string) {
  input.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
}

function paste(input: HTMLInputElement, text: string) {
  const event = new Event('paste', { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
  event.clipboardData = { getData: () => text };
  input.dispatchEvent(event);
}

describe('code fields', () => {
  beforeEach(() => (document.body.innerHTML = ''));

  it('six labelled fields', () => {
    const { inputs } = setup();
    expect(inputs).toHaveLength(6);
    expect(inputs[2].getAttribute('aria-label')).toBe('Ziffer 3 von 6');
  });

  it('typing a digit moves to the next field; other characters are dropped', () => {
    const { fields, inputs } = setup();
    inputs[0].focus();
    type(inputs[0], '4');
    expect(document.activeElement).toBe(inputs[1]);
    type(inputs[1], 'x');
    expect(inputs[1].value).toBe('');
    expect(document.activeElement).toBe(inputs[1]);
    expect(fields.value()).toBe('4');
  });

  it('Backspace in an empty field clears the previous one and goes back', () => {
    const { inputs } = setup();
    type(inputs[0], '1');
    type(inputs[1], '2');
    key(inputs[2], 'Backspace');
    expect(inputs[1].value).toBe('');
    expect(document.activeElement).toBe(inputs[1]);
  });

  it.each([
    ['six digits fill every field from any field', 3, '123456', '123456'],
    ['blanks around them are ignored', 0, ' 123 456 ', '123456'],
    ['letters are refused', 0, '12a456', ''],
    ['fewer digits fill from the field pasted into', 2, '78', '78'],
  ])('paste: %s', (_l, at, text, expected) => {
    const { fields, inputs } = setup();
    paste(inputs[at], text);
    expect(fields.value()).toBe(expected);
  });

  it('the sixth digit reports completion', () => {
    const { fields, inputs } = setup();
    const done = vi.fn();
    fields.onComplete(done);
    '12345'.split('').forEach((d, i) => type(inputs[i], d));
    expect(done).not.toHaveBeenCalled();
    type(inputs[5], '6');
    expect(done).toHaveBeenCalledTimes(1);
    expect(fields.value()).toBe('123456');
  });
});
