// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  NativeMethodMissingError,
  callNative,
  callNativeIfAvailable,
  emitNative,
  hasNativeShell,
  onNativeEvent,
  openExternal,
} from './bridge';

afterEach(() => {
  delete window.tavolenda;
});

describe('without the native side (ordinary browser)', () => {
  it('never throws', async () => {
    expect(hasNativeShell()).toBe(false);
    const off = onNativeEvent('log', () => {});
    expect(() => off()).not.toThrow();
    expect(() => emitNative('tavolenda:splash-ready')).not.toThrow();
    await expect(callNative('GetEnvironment')).rejects.toBeInstanceOf(NativeMethodMissingError);
    await expect(callNativeIfAvailable('GetEnvironment')).resolves.toEqual({ available: false });
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    openExternal('https://tavolenda.app');
    expect(open).toHaveBeenCalledWith('https://tavolenda.app', '_blank', 'noopener');
  });
});

describe('with the native side', () => {
  it('checks each method, passes arguments and turns rejections into errors', async () => {
    window.tavolenda = {
      App: {
        Echo: (...args: unknown[]) => Promise.resolve(args),
        Fail: () => Promise.reject('portal refused the request'),
      },
    };
    expect(hasNativeShell()).toBe(true);
    await expect(callNative('Echo', 1, 'a')).resolves.toEqual([1, 'a']);
    await expect(callNative('Fail')).rejects.toThrow('portal refused the request');
    await expect(callNative('StartPlan')).rejects.toThrow('StartPlan is not available in this build');
    await expect(callNativeIfAvailable('Echo', 2)).resolves.toEqual({ available: true, value: [2] });
  });

  it('subscribes through the runtime and opens links in the system browser', () => {
    const listeners = new Map<string, (p: unknown) => void>();
    const opened: string[] = [];
    const emitted: unknown[] = [];
    window.tavolenda = {
      runtime: {
        EventsOn: (name, cb) => {
          listeners.set(name, cb);
          return () => listeners.delete(name);
        },
        EventsEmit: (name, payload) => {
          emitted.push([name, payload]);
          return Promise.resolve(null);
        },
        BrowserOpenURL: (url) => {
          opened.push(url);
          return Promise.resolve(null);
        },
      },
    };
    const got: unknown[] = [];
    const off = onNativeEvent('log', (p) => got.push(p));
    listeners.get('log')!({ type: 'info', message: 'x' });
    off();
    expect(listeners.has('log')).toBe(false);
    expect(got).toEqual([{ type: 'info', message: 'x' }]);
    emitNative('tavolenda:splash-ready');
    expect(emitted).toEqual([['tavolenda:splash-ready', undefined]]);
    openExternal('https://tavolenda.app/terms');
    expect(opened).toEqual(['https://tavolenda.app/terms']);
  });
});
