// Plan recovery after start-up and sign-in: RecoverPlans with the account's access token, retried
// every 60 seconds (at most 30 times in a row) while plans are pending or the call failed. Calls
// never overlap; a request during a running call runs once more afterwards.

export const RECOVERY_RETRY_MS = 60_000;
export const RECOVERY_MAX_RETRIES = 30;

export interface RecoveryDeps {
  // Resolves with the native answer; null when the method is missing.
  recover: (token: string) => Promise<unknown> | null;
  token: () => Promise<string | null>;
  plansUpdated: () => void;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
}

// The pending count of an answer (also "Pending"); null when the answer is not a recovery result.
export function pendingOf(answer: unknown): number | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  const pending = a.pending ?? a.Pending;
  return typeof pending === 'number' && Number.isFinite(pending) ? pending : null;
}

export interface Recovery {
  request(): void;
  stop(): void;
  retries(): number;
}

export function createRecovery(deps: RecoveryDeps): Recovery {
  let running = false;
  let again = false;
  let retries = 0;
  let timer: unknown = null;
  let epoch = 0;

  const schedule = (gen: number) => {
    if (gen !== epoch || retries >= RECOVERY_MAX_RETRIES) return;
    retries += 1;
    timer = deps.setTimer(() => {
      timer = null;
      if (gen === epoch) request();
    }, RECOVERY_RETRY_MS);
  };

  async function run(): Promise<void> {
    const gen = epoch;
    running = true;
    if (timer !== null) {
      deps.clearTimer(timer);
      timer = null;
    }
    let retry = false;
    try {
      const token = await deps.token();
      if (!token || gen !== epoch) return;
      const pending = deps.recover(token);
      if (!pending) return;
      let returned = false;
      try {
        const answer = await pending;
        returned = true;
        const count = pendingOf(answer);
        retry = count === null || count > 0;
      } catch {
        retry = true;
      }
      if (gen !== epoch) return;
      if (returned) deps.plansUpdated();
      if (retry) schedule(gen);
      else retries = 0;
    } finally {
      running = false;
      if (again) {
        again = false;
        void run();
      }
    }
  }

  function request(): void {
    if (running) {
      again = true;
      return;
    }
    void run();
  }

  return {
    request,
    stop() {
      epoch += 1;
      again = false;
      retries = 0;
      if (timer !== null) deps.clearTimer(timer);
      timer = null;
    },
    retries: () => retries,
  };
}
