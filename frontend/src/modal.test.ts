// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { MODAL_FADE_MS, closeModal, initModal, isModalOpen, onModalClose, openModal } from './modal';
import { loadIndexBody } from './test-dom';

const overlay = () => document.getElementById('modal-overlay')!;
const key = (k: string, shift = false) =>
  document.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey: shift, bubbles: true, cancelable: true }));

describe('shared dialog', () => {
  beforeEach(() => {
    vi.useRealTimers();
    loadIndexBody();
    closeModal({ force: true });
    document.body.insertAdjacentHTML('beforeend', '<button id="opener">open</button>');
    initModal();
  });

  it('opens with focus on the close button and gives focus back after the fade', () => {
    vi.useFakeTimers();
    const opener = document.getElementById('opener')!;
    opener.focus();
    const closed = vi.fn();
    window.addEventListener('tavolenda:modal-closed', closed, { once: true });
    openModal('Titel', '<p>Inhalt</p><button id="a">A</button>', { variant: 'info' });
    expect(overlay().hidden).toBe(false);
    expect(document.getElementById('modal-title')!.textContent).toBe('Titel');
    expect(document.getElementById('modal-box')!.dataset.variant).toBe('info');
    expect(document.activeElement?.id).toBe('modal-close');
    closeModal();
    expect(overlay().hidden).toBe(false); // fading
    vi.advanceTimersByTime(MODAL_FADE_MS);
    expect(overlay().hidden).toBe(true);
    expect(closed).toHaveBeenCalledTimes(1);
    expect(document.activeElement?.id).toBe('opener');
  });

  it('keeps Tab and Shift+Tab inside the box', () => {
    openModal('T', '<button id="a">A</button><button id="b">B</button>');
    document.getElementById('b')!.focus();
    key('Tab');
    expect(document.activeElement?.id).toBe('modal-close');
    key('Tab', true);
    expect(document.activeElement?.id).toBe('b');
  });

  it.each([
    ['Escape', (): void => { key('Escape'); }],
    ['close button', (): void => document.getElementById('modal-close')!.click()],
    ['backdrop', (): void => { overlay().dispatchEvent(new MouseEvent('click', { bubbles: true })); }],
  ])('%s closes only a dismissable dialog', (_name, act) => {
    openModal('T', '<p>x</p>', { dismissable: false });
    act();
    expect(isModalOpen()).toBe(true);
    closeModal({ force: true });
    openModal('T', '<p>x</p>');
    act();
    expect(isModalOpen()).toBe(false);
  });

  it('a click inside the box is not a backdrop click', () => {
    openModal('T', '<p id="inside">x</p>');
    document.getElementById('inside')!.click();
    expect(isModalOpen()).toBe(true);
  });

  it('runs close handlers, skipping a failing one', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const ran = vi.fn();
    const offBad = onModalClose(() => {
      throw new Error('bad');
    });
    const offOk = onModalClose(ran);
    openModal('T', '');
    closeModal();
    expect(ran).toHaveBeenCalledTimes(1);
    offBad();
    offOk();
    openModal('T', '');
    closeModal();
    expect(ran).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });

  it('a second open during the fade wins over the pending hide', () => {
    vi.useFakeTimers();
    openModal('One', '');
    closeModal();
    vi.advanceTimersByTime(MODAL_FADE_MS / 2);
    openModal('Two', '');
    vi.advanceTimersByTime(MODAL_FADE_MS * 2);
    expect(overlay().hidden).toBe(false);
    expect(isModalOpen()).toBe(true);
    expect(document.getElementById('modal-title')!.textContent).toBe('Two');
  });
});
