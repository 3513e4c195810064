// The start-up check that the native side was built for the same environment profile.
import { callNative, hasNativeMethod, hasNativeShell } from './bridge';
import { frontendProfile } from './config';

export const NATIVE_ENVIRONMENT_TIMEOUT_MS = 12_000;

export type EnvironmentErrorCode = 'BRIDGE_UNAVAILABLE' | 'LEGAL_TIMEOUT' | 'ENVIRONMENT_MISMATCH';

export class NativeEnvironmentError extends Error {
  constructor(message: string, readonly code: EnvironmentErrorCode) {
    super(message);
    this.name = 'NativeEnvironmentError';
  }
}

let passed: Promise<void> | null = null;

async function check(expected: string, timeoutMs: number): Promise<void> {
  if (!hasNativeShell()) return; // an ordinary browser: nothing to compare with
  if (!hasNativeMethod('GetEnvironment')) {
    throw new NativeEnvironmentError('Native environment bridge is unavailable', 'BRIDGE_UNAVAILABLE');
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(
      () => reject(new NativeEnvironmentError('Native session read timed out', 'LEGAL_TIMEOUT')),
      timeoutMs,
    );
  });
  let native: unknown;
  try {
    native = await Promise.race([callNative<unknown>('GetEnvironment'), timeout]);
  } finally {
    clearTimeout(timer);
  }
  if (native !== expected) {
    throw new NativeEnvironmentError(
      `Environment mismatch: the native side runs profile "${String(native)}", the front end was built for "${expected}"`,
      'ENVIRONMENT_MISMATCH',
    );
  }
}

// Passes when the native side answers this front end's profile name within 12 seconds. Success
// is kept; a failure is not, so the next caller checks again.
export function ensureNativeEnvironment(
  expected: string = frontendProfile().name,
  timeoutMs: number = NATIVE_ENVIRONMENT_TIMEOUT_MS,
): Promise<void> {
  if (passed) return passed;
  const attempt = check(expected, timeoutMs);
  passed = attempt;
  attempt.catch(() => {
    if (passed === attempt) passed = null;
  });
  return attempt;
}

// Forgets a passed check (tests).
export function resetNativeEnvironmentCheck(): void {
  passed = null;
}
