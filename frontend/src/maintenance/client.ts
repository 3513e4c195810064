// Reads the maintenance status service: "/status" every 15 seconds and at once on the page's
// wake-up events (at most once a second unless forced), plus a WebSocket on "/events" whose every
// message leads to a read within a second. Answers are applied in the order they were asked.
import { isValidStatusRecord } from './status';
import { replacesHeld, type Held } from './state';

export const POLL_INTERVAL_MS = 15_000;
export const READ_TIMEOUT_MS = 8_000;
export const MIN_GAP_MS = 1_000;
export const SOCKET_RETRY_MS = 5_000;
export const SOCKET_RETRY_MAX_MS = 60_000;

export interface SocketLike {
  onmessage: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  close(): void;
}

export interface ClientDeps {
  baseUrl: string;
  profileName: string;
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  // Monotonic clock (ms).
  now: () => number;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  openSocket: ((url: string) => SocketLike) | null;
  // Called after every read (success or failure) and every time-driven change.
  onUpdate: () => void;
}

export interface MaintenanceClient {
  start(): void;
  stop(): void;
  refresh(force?: boolean): Promise<void>;
  held(): Held | null;
  lastReadFailed(): boolean;
}

export function statusUrl(base: string): string {
  return `${base.replace(/\/+$/, '')}/status`;
}

// The events address at the service's origin: ws for http, wss for https; null for anything else.
export function eventsUrl(base: string): string | null {
  let url: URL;
  try {
    url = new URL(base);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  return `${url.protocol === 'https:' ? 'wss:' : 'ws:'}//${url.host}/events`;
}

export function createMaintenanceClient(deps: ClientDeps): MaintenanceClient {
  let held: Held | null = null;
  let failed = false;
  let lastAttempt = -Infinity;
  let asked = 0;
  let applied = 0;
  let running = false;
  let poll: unknown = null;
  let soon: unknown = null;
  let socket: SocketLike | null = null;
  let socketTimer: unknown = null;
  let socketDelay = SOCKET_RETRY_MS;

  function schedulePoll(): void {
    if (poll !== null) deps.clearTimeout(poll);
    poll = running ? deps.setTimeout(() => void refresh(true), POLL_INTERVAL_MS) : null;
  }

  async function read(): Promise<void> {
    const mine = ++asked;
    const controller = typeof AbortController === 'function' ? new AbortController() : null;
    const timer = deps.setTimeout(() => controller?.abort(), READ_TIMEOUT_MS);
    let record: unknown = null;
    let ok = false;
    try {
      const response = await deps.fetch(statusUrl(deps.baseUrl), {
        method: 'GET',
        cache: 'no-store',
        credentials: 'omit',
        signal: controller?.signal,
      });
      if (response.ok) {
        record = await response.json();
        ok = isValidStatusRecord(record, deps.profileName);
      }
    } catch {
      ok = false;
    } finally {
      deps.clearTimeout(timer);
    }
    if (mine < applied) return; // a later answer was applied already
    applied = mine;
    if (!ok) {
      failed = true;
    } else {
      failed = false;
      const valid = record as Parameters<typeof replacesHeld>[1];
      if (replacesHeld(held, valid)) held = { record: valid, receivedAt: deps.now() };
    }
    deps.onUpdate();
  }

  async function refresh(force = false): Promise<void> {
    if (!running) return;
    const now = deps.now();
    if (!force && now - lastAttempt < MIN_GAP_MS) return;
    lastAttempt = now;
    schedulePoll();
    await read();
  }

  // A pushed change: read within a second, keeping the one-second gap.
  function soonRead(): void {
    if (soon !== null || !running) return;
    const wait = Math.max(0, Math.min(MIN_GAP_MS, MIN_GAP_MS - (deps.now() - lastAttempt)));
    soon = deps.setTimeout(() => {
      soon = null;
      void refresh(true);
    }, wait);
  }

  function connect(): void {
    const url = eventsUrl(deps.baseUrl);
    if (!running || !url || !deps.openSocket) return;
    try {
      socket = deps.openSocket(url);
    } catch {
      socket = null;
      return retrySocket();
    }
    const mine = socket;
    mine.onmessage = () => {
      socketDelay = SOCKET_RETRY_MS;
      soonRead();
    };
    mine.onerror = () => undefined;
    mine.onclose = () => {
      if (socket !== mine) return;
      socket = null;
      retrySocket();
    };
  }

  function retrySocket(): void {
    if (!running) return;
    socketTimer = deps.setTimeout(() => {
      socketTimer = null;
      connect();
    }, socketDelay);
    socketDelay = Math.min(socketDelay * 2, SOCKET_RETRY_MAX_MS);
  }

  return {
    start() {
      if (running) return;
      running = true;
      connect();
      void refresh(true);
    },
    stop() {
      running = false;
      for (const t of [poll, soon, socketTimer]) if (t !== null) deps.clearTimeout(t);
      poll = soon = socketTimer = null;
      const s = socket;
      socket = null;
      s?.close();
    },
    refresh,
    held: () => held,
    lastReadFailed: () => failed,
  };
}
