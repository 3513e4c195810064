import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MIN_GAP_MS, POLL_INTERVAL_MS, READ_TIMEOUT_MS, createMaintenanceClient, eventsUrl, statusUrl, type SocketLike } from './client';

const record = (over: Record<string, unknown> = {}) => ({
  schema: 1, environment: 'production', revision: 2, mode: 'normal', pendingSync: false,
  serverNow: '2026-12-16T10:00:00Z', updatedAt: '2026-12-16T09:00:00Z', messageDe: 'Alles gut', messageEn: 'All good', ...over,
});
const answer = (body: unknown, status = 200) => Promise.resolve(new Response(JSON.stringify(body), { status }));

let fetches: Array<{ url: string; init: RequestInit }>;
let respond: (url: string, init: RequestInit) => Promise<Response>;
let sockets: Array<SocketLike & { url: string; closed: boolean }>;
let updates: number;

function make(openSocket = true) {
  return createMaintenanceClient({
    baseUrl: 'https://status.example.test/',
    profileName: 'production',
    fetch: (url, init) => {
      fetches.push({ url, init });
      return respond(url, init);
    },
    now: () => performance.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    openSocket: openSocket
      ? (url) => {
          const s = { url, closed: false, onmessage: null, onclose: null, onerror: null, close() { s.closed = true; } } as SocketLike & { url: string; closed: boolean };
          sockets.push(s);
          return s;
        }
      : null,
    onUpdate: () => updates++,
  });
}
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  fetches = [];
  sockets = [];
  updates = 0;
  respond = () => answer(record());
});
afterEach(() => vi.useRealTimers());

describe('addresses', () => {
  it.each([
    ['https://status.tavolenda.app', 'https://status.tavolenda.app/status', 'wss://status.tavolenda.app/events'],
    ['http://127.0.0.1:18473/', 'http://127.0.0.1:18473/status', 'ws://127.0.0.1:18473/events'],
    ['ftp://x', 'ftp://x/status', null],
  ])('%s', (base, status, events) => {
    expect([statusUrl(base), eventsUrl(base)]).toEqual([status, events]);
  });
});

describe('maintenance client', () => {
  it('reads without cache or credentials, then every 15 seconds', async () => {
    const c = make();
    c.start();
    await settle();
    expect(fetches).toHaveLength(1);
    expect(fetches[0].url).toBe('https://status.example.test/status');
    expect([fetches[0].init.cache, fetches[0].init.credentials]).toEqual(['no-store', 'omit']);
    expect(c.held()?.record.revision).toBe(2);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(fetches).toHaveLength(2);
    c.stop();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(fetches).toHaveLength(2);
    expect(sockets[0].closed).toBe(true);
  });

  it('reads at most once a second unless forced', async () => {
    const c = make();
    c.start();
    await settle();
    await c.refresh(false);
    expect(fetches).toHaveLength(1);
    await c.refresh(true);
    expect(fetches).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(MIN_GAP_MS);
    await c.refresh(false);
    expect(fetches).toHaveLength(3);
    c.stop();
  });

  it.each([
    ['a server error', () => answer(record(), 503)],
    ['a transport failure', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['another environment', () => answer(record({ environment: 'staging' }))],
    ['not JSON', () => Promise.resolve(new Response('<html>', { status: 200 }))],
  ])('%s is a failed read that keeps the held record', async (_label, bad) => {
    const c = make();
    c.start();
    await settle();
    respond = bad;
    await c.refresh(true);
    expect([c.lastReadFailed(), c.held()?.record.messageDe]).toEqual([true, 'Alles gut']);
    c.stop();
  });

  it('gives up on a read after 8 seconds', async () => {
    respond = (_u, init) => new Promise((_, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
    const c = make();
    c.start();
    await vi.advanceTimersByTimeAsync(READ_TIMEOUT_MS - 1);
    expect(updates).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect([updates, c.lastReadFailed()]).toEqual([1, true]);
    c.stop();
  });

  it('ignores a lower revision and an answer overtaken by a later one', async () => {
    const c = make();
    c.start();
    await settle();
    respond = () => answer(record({ revision: 1, messageDe: 'alt' }));
    await c.refresh(true);
    expect(c.held()?.record.messageDe).toBe('Alles gut');
    let slow: (r: Response) => void = () => {};
    respond = () => new Promise((r) => (slow = r));
    const first = c.refresh(true);
    respond = () => answer(record({ revision: 4, messageDe: 'neu' }));
    await c.refresh(true);
    slow(new Response(JSON.stringify(record({ revision: 9, messageDe: 'spät' }))));
    await first;
    expect(c.held()?.record.messageDe).toBe('neu');
    c.stop();
  });

  it('reads within a second of a pushed change and reconnects a closed socket', async () => {
    const c = make();
    c.start();
    await settle();
    expect(sockets.map((s) => s.url)).toEqual(['wss://status.example.test/events']);
    sockets[0].onmessage?.({ data: 'changed' });
    sockets[0].onmessage?.({ data: 'changed again' });
    await vi.advanceTimersByTimeAsync(MIN_GAP_MS);
    expect(fetches).toHaveLength(2);
    sockets[0].onclose?.({});
    await vi.advanceTimersByTimeAsync(5_000);
    expect(sockets).toHaveLength(2);
    c.stop();
  });
});
