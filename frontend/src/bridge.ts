// The page's access to the native side: bound methods under window.tavolenda.App, events and
// the system browser through window.tavolenda.runtime. Every method is checked before use; when
// the page runs in an ordinary browser nothing here throws.

export type NativeMethod = (...args: unknown[]) => Promise<unknown>;
export interface NativeRuntime {
  EventsOn(name: string, callback: (payload: unknown) => void): () => void;
  EventsEmit(name: string, payload?: unknown): unknown;
  BrowserOpenURL(url: string): unknown;
}
interface NativeNamespace {
  App?: Record<string, NativeMethod | undefined>;
  runtime?: NativeRuntime;
}

declare global {
  interface Window {
    tavolenda?: NativeNamespace;
  }
}

function ns(): NativeNamespace | undefined {
  return typeof window !== 'undefined' ? window.tavolenda : undefined;
}

// True when the page runs inside the desktop shell (binding namespace or runtime present).
export function hasNativeShell(): boolean {
  const n = ns();
  return !!n && (!!n.App || !!n.runtime);
}

export function hasNativeMethod(name: string): boolean {
  return typeof ns()?.App?.[name] === 'function';
}

export class NativeMethodMissingError extends Error {
  readonly code = 'NATIVE_METHOD_MISSING';
  constructor(readonly method: string) {
    super(`${method} is not available in this build`);
    this.name = 'NativeMethodMissingError';
  }
}

// The native side rejects with the error's message; this turns every rejection into an Error.
function toError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === 'string' ? reason : String(reason));
}

// Calls a bound method. Rejects (never throws) with NativeMethodMissingError when it is absent.
export async function callNative<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
  const fn = ns()?.App?.[name];
  if (typeof fn !== 'function') throw new NativeMethodMissingError(name);
  try {
    return (await fn(...args)) as T;
  } catch (reason) {
    throw toError(reason);
  }
}

export type Availability<T> = { available: true; value: T } | { available: false };

// Calls a bound method when it exists; otherwise answers "not available".
export async function callNativeIfAvailable<T = unknown>(name: string, ...args: unknown[]): Promise<Availability<T>> {
  if (!hasNativeMethod(name)) return { available: false };
  return { available: true, value: await callNative<T>(name, ...args) };
}

// Subscribes to a native event (every delivery). Without the runtime nothing happens.
export function onNativeEvent(name: string, callback: (payload: unknown) => void): () => void {
  const runtime = ns()?.runtime;
  if (!runtime || typeof runtime.EventsOn !== 'function') return () => {};
  try {
    const off = runtime.EventsOn(name, callback);
    return typeof off === 'function' ? off : () => {};
  } catch (err) {
    console.error('native event subscription failed', err);
    return () => {};
  }
}

// Sends an event to the native side; ignored without the runtime.
export function emitNative(name: string, payload?: unknown): void {
  const runtime = ns()?.runtime;
  if (!runtime || typeof runtime.EventsEmit !== 'function') return;
  try {
    Promise.resolve(runtime.EventsEmit(name, payload)).catch((err) => console.error('native event failed', err));
  } catch (err) {
    console.error('native event failed', err);
  }
}

// Opens an address in the system browser (in an ordinary browser: a new tab).
export function openExternal(url: string): void {
  const runtime = ns()?.runtime;
  if (runtime && typeof runtime.BrowserOpenURL === 'function') {
    try {
      Promise.resolve(runtime.BrowserOpenURL(url)).catch((err) => console.error('opening the browser failed', err));
    } catch (err) {
      console.error('opening the browser failed', err);
    }
    return;
  }
  window.open(url, '_blank', 'noopener');
}
