// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../i18n';
import { selection } from '../portal';
import { loadIndexBody } from '../test-dom';
import { createNotifyCard, type NotifyCard } from './index';
import { readWish } from './wish';
import type { WishRequest } from './wish';

const A = '11111111-1111-4111-8111-111111111111';
const B = '22222222-2222-4222-8222-222222222222';
const $ = (id: string) => document.getElementById(id);
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe('wish answers', () => {
  it.each([
    [{ subscribed: true, university: 'univie' }, { subscribed: true, university: 'univie' }],
    [{ subscribed: false, university: null }, { subscribed: false, university: null }],
    [{ subscribed: false }, { subscribed: false, university: null }],
    [{ subscribed: true, university: null }, null],
    [{ subscribed: 'yes', university: 'univie' }, null],
    [{ subscribed: true, university: '<script>' }, null],
    [[], null],
    ['ok', null],
  ])('%j', (value, expected) => {
    expect(readWish(value)).toEqual(expected);
  });
});

describe('notify card', () => {
  let card: NotifyCard | null = null;
  let requests: WishRequest[];
  let answer: (r: WishRequest) => Promise<unknown>;

  beforeEach(() => {
    loadIndexBody();
    localStorage.clear();
    setLanguage('de');
    requests = [];
    answer = (r) => Promise.resolve(r.action === 'subscribe' ? { subscribed: true, university: r.university } : { subscribed: false, university: null });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    card?.dispose();
    selection.clearUniversityForAuthenticatedUser();
    vi.restoreAllMocks();
  });
  const start = () =>
    (card = createNotifyCard((r) => {
      requests.push(r);
      return answer(r);
    }));

  it('shows only for a signed-in account with an unsupported university', async () => {
    start();
    expect($('support-notify-card')!.hidden).toBe(true);
    selection.setUniversityForAuthenticatedUser(A);
    selection.setSelectedUniversity('wu');
    await settle();
    expect($('support-notify-card')!.hidden).toBe(true);
    selection.setSelectedUniversity('univie');
    await settle();
    expect($('support-notify-card')!.hidden).toBe(false);
    expect($('btn-notify-university')!.textContent).toBe('Benachrichtige mich, wenn meine Universität unterstützt wird');
  });

  it('stores the wish, shows it, and takes it back', async () => {
    selection.setUniversityForAuthenticatedUser(A);
    selection.setSelectedUniversity('univie');
    start();
    await settle();
    $('btn-notify-university')!.click();
    await settle();
    expect(requests.at(-1)).toEqual({ action: 'subscribe', university: 'univie', language: 'de' });
    expect($('support-notify-card')!.querySelector('.notify-done')!.textContent).toMatch(/^Erledigt: Wir melden uns, sobald .+ unterstützt wird\.$/);
    expect(document.activeElement?.id).toBe('btn-notify-cancel');
    $('btn-notify-cancel')!.click();
    await settle();
    expect(requests.at(-1)).toEqual({ action: 'unsubscribe', university: 'univie' });
    expect($('btn-notify-university')).not.toBeNull();
  });

  it.each([
    ['a rejected call', () => Promise.reject(new Error('FunctionsHttpError'))],
    ['a malformed answer', () => Promise.resolve('<html>')],
    ['an answer without the change', () => Promise.resolve({ subscribed: false, university: null })],
  ])('%s keeps the button with the failure text', async (_label, bad) => {
    selection.setUniversityForAuthenticatedUser(A);
    selection.setSelectedUniversity('univie');
    start();
    await settle();
    answer = (r) => (r.action === 'get' ? Promise.resolve({ subscribed: false }) : bad());
    $('btn-notify-university')!.click();
    await settle();
    expect($('btn-notify-university')).not.toBeNull();
    expect($('support-notify-card')!.querySelector('.notify-error')!.textContent).toBe(
      'Dein Wunsch konnte gerade nicht gespeichert werden. Bitte versuche es erneut.',
    );
  });

  it('drops a read that arrives after the account changed', async () => {
    let release: (v: unknown) => void = () => {};
    answer = () => new Promise((r) => (release = r));
    selection.setUniversityForAuthenticatedUser(A);
    selection.setSelectedUniversity('univie');
    start();
    const first = release;
    answer = () => Promise.resolve({ subscribed: false, university: null });
    selection.setUniversityForAuthenticatedUser(B);
    selection.setSelectedUniversity('univie');
    await settle();
    first({ subscribed: true, university: 'univie' });
    await settle();
    expect($('btn-notify-university')).not.toBeNull(); // account B has no wish
  });
});
