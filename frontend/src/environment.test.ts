// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ensureNativeEnvironment, resetNativeEnvironmentCheck } from './environment';

beforeEach(() => resetNativeEnvironmentCheck());
afterEach(() => {
  delete window.tavolenda;
  vi.useRealTimers();
});

describe('ensureNativeEnvironment', () => {
  it('passes in an ordinary browser', async () => {
    await expect(ensureNativeEnvironment('staging')).resolves.toBeUndefined();
  });

  it('needs GetEnvironment once the shell is there', async () => {
    window.tavolenda = { App: {} };
    await expect(ensureNativeEnvironment('staging')).rejects.toMatchObject({
      message: 'Native environment bridge is unavailable',
    });
  });

  it('names both profiles on a mismatch', async () => {
    window.tavolenda = { App: { GetEnvironment: () => Promise.resolve('staging') } };
    await expect(ensureNativeEnvironment('production')).rejects.toMatchObject({
      code: 'ENVIRONMENT_MISMATCH',
      message: expect.stringMatching(/"staging".*"production"/),
    });
  });

  it('gives up after 12 seconds', async () => {
    vi.useFakeTimers();
    window.tavolenda = { App: { GetEnvironment: () => new Promise(() => {}) } };
    const check = ensureNativeEnvironment('staging');
    const outcome = check.then(
      () => 'passed',
      (e: { code: string; message: string }) => `${e.code}: ${e.message}`,
    );
    await vi.advanceTimersByTimeAsync(11_999);
    let settled = false;
    void outcome.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(outcome).resolves.toBe('LEGAL_TIMEOUT: Native session read timed out');
  });

  it('keeps success and retries after a failure', async () => {
    const answers = ['production', 'staging', 'production'];
    const getEnvironment = vi.fn(() => Promise.resolve(answers.shift()));
    window.tavolenda = { App: { GetEnvironment: getEnvironment } };
    await expect(ensureNativeEnvironment('staging')).rejects.toThrow();
    await expect(ensureNativeEnvironment('staging')).resolves.toBeUndefined();
    await expect(ensureNativeEnvironment('staging')).resolves.toBeUndefined();
    expect(getEnvironment).toHaveBeenCalledTimes(2);
  });
});
