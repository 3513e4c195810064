import { describe, expect, it } from 'vitest';
import { mayShowRecommendation, notesFor, readUpdateStatus, recommendationView, recommendsUpdate, requiredScreenView, type PromptConditions } from './status';

const status = (over: Record<string, unknown> = {}) =>
  readUpdateStatus({ blocked: false, reason: '', currentVersion: '0.3.9', minimumVersion: '0.3.0', latestVersion: '0.4.0', downloadUrl: '', ...over })!;

describe('update status answer', () => {
  it.each([
    [null, false],
    ['blocked', false],
    [[], false],
    [{ blocked: 'true' }, false],
    [{ currentVersion: '0.3.9' }, false],
    [{ blocked: false, currentVersion: '0.3.9' }, true],
  ])('%j is a status: %s', (value, ok) => {
    expect(readUpdateStatus(value) !== null).toBe(ok);
  });

  it('keeps text fields only when they are texts', () => {
    expect(readUpdateStatus({ blocked: true, reason: 42, latestVersion: '1.0.0', notes: 'x' })).toEqual({
      blocked: true, reason: '', currentVersion: '', minimumVersion: '', latestVersion: '1.0.0', downloadUrl: '', notes: {},
    });
  });

  it.each([
    [{}, true],
    [{ blocked: true }, false],
    [{ latestVersion: '0.3.9' }, false],
    [{ latestVersion: '0.3.10' }, true],
    [{ latestVersion: '0.3.8' }, false],
    [{ latestVersion: '0.4' }, false],
    [{ latestVersion: '4294967296.0.0' }, false],
    [{ currentVersion: '0.0.0-dev' }, false],
  ])('recommends for %j: %s', (over, expected) => {
    expect(recommendsUpdate(status(over))).toBe(expected);
  });
});

describe('release notes', () => {
  const item = (over: Record<string, unknown> = {}) => ({ title: 'Warteliste', description: 'Schneller.', icon: 'waitlist', ...over });
  it.each([
    ['a valid title and items', { title: 'Neu', items: [item(), item({ icon: 'check' })] }, { title: 'Neu', items: 2 }],
    ['a 73-character title falls back', { title: 'x'.repeat(73), items: [] }, { title: '', items: 0 }],
    ['a 72-character title stays', { title: 'ä'.repeat(72), items: [] }, { title: 'ä'.repeat(72), items: 0 }],
    ['at most two items', { title: 'T', items: [item(), item(), item()] }, { title: 'T', items: 2 }],
    ['invalid items are left out', { title: 'T', items: [item({ icon: 'rocket' }), item({ title: 'y'.repeat(65) }), item({ description: 'z'.repeat(181) }), item({ title: '' }), 'x', item({ icon: 'link' })] }, { title: 'T', items: 1 }],
    ['no notes in this language', undefined, { title: '', items: 0 }],
  ])('%s', (_label, notes, expected) => {
    const shown = notesFor(status({ notes: notes ? { de: notes } : { en: { title: 'New' } } }), 'de');
    expect({ title: shown.title, items: shown.items.length }).toEqual(expected);
  });
});

describe('status words', () => {
  it.each([
    ['checking', true, null, 'update_checking_label', null],
    ['preparing', true, 'update_preparing_title', 'update_preparing_label', null],
    ['downloading', true, 'update_downloading_title', 'update_downloading_label', null],
    ['installing', true, 'update_installing_title', 'update_installing_label', null],
    ['current', false, null, null, 'update_required_retry_hint'],
    ['download-error', false, null, null, 'update_required_retry_hint'],
    [42, false, null, null, 'update_required_retry_hint'],
  ])('update screen shows %j', (word, busy, titleKey, labelKey, hintKey) => {
    expect(requiredScreenView(word)).toMatchObject({ busy, titleKey, labelKey, hintKey });
  });

  it.each([
    ['checking', true, 'update_required_progress_hint'],
    ['downloading', true, 'update_required_progress_hint'],
    ['install-error', false, 'update_start_failed'],
    ['check-error', false, 'update_start_failed'],
    ['deferred', false, 'update_start_failed'],
    ['not-published', false, 'update_start_failed'],
    ['current', false, 'update_start_failed'],
    ['idle', false, 'update_start_failed'],
    ['surprise', false, 'update_start_failed'],
  ])('recommendation shows %s', (word, busy, lineKey) => {
    expect(recommendationView(word)).toMatchObject({ busy, lineKey });
  });
});

describe('showing the recommendation', () => {
  const ok: PromptConditions = {
    promptAllowed: true, updaterAvailable: true, pageVisible: true, dashboardShown: true, requiredScreenShown: false,
    dialogOpen: false, tourOpen: false, consentShown: false, typing: false, dismissed: false,
  };
  it('needs every condition', () => {
    expect(mayShowRecommendation(ok)).toBe(true);
    for (const key of Object.keys(ok) as Array<keyof PromptConditions>) {
      expect(mayShowRecommendation({ ...ok, [key]: !ok[key] }), key).toBe(false);
    }
  });
});
