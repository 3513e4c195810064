// A scriptable double of the bridge contract (window.tavolenda.App / window.tavolenda.runtime)
// for page tests. Install it on a browser context before the page loads; then script it from the
// test through the helpers below.
//
// An answer is one of:
//   { value: X }                 resolves with X
//   { error: 'text' }            rejects with that text (the native side rejects with a message)
//   { never: true }              never settles
//   { hold: true }               waits until the test calls release(page, name, answer)
//   { sequence: [a, b, ...] }    one answer per call; the last one repeats
// and any of the first three may add `delay` (milliseconds on the page's clock).
// A method that has no answer is absent from App (the "not available in this build" case).
//
// Every call is recorded as [name, args]; events sent to the native side as ['EventsEmit', name,
// payload] and system-browser openings as ['BrowserOpenURL', url].

// setup: { bridge: false } for an ordinary browser; otherwise { methods: { Name: answer, ... } }.
// `environment` is kept as a short form of methods.GetEnvironment (null: never answers).
export async function installBridgeDouble(context, setup = {}) {
  await context.addInitScript((s) => {
    const d = { calls: [], listeners: new Map(), answers: new Map(), counts: new Map(), held: new Map() };
    window.__double = d;
    if (s.bridge === false) return;
    const methods = { ...(s.methods || {}) };
    if ('environment' in s) methods.GetEnvironment = s.environment === null ? { never: true } : { value: s.environment };

    const App = {};
    const settle = (answer, resolve, reject, name) => {
      if (answer.never) return;
      if (answer.hold) {
        if (!d.held.has(name)) d.held.set(name, []);
        d.held.get(name).push({ resolve, reject });
        return;
      }
      const finish = () => ('error' in answer ? reject(answer.error) : resolve(answer.value === undefined ? null : answer.value));
      if (answer.delay > 0) setTimeout(finish, answer.delay);
      else finish();
    };
    const pick = (name) => {
      const answer = d.answers.get(name);
      if (!answer || !Array.isArray(answer.sequence)) return answer;
      const n = d.counts.get(name) || 0;
      d.counts.set(name, n + 1);
      return answer.sequence[Math.min(n, answer.sequence.length - 1)];
    };
    const define = (name) => {
      App[name] = (...args) => {
        d.calls.push([name, JSON.parse(JSON.stringify(args))]);
        const answer = pick(name);
        return new Promise((resolve, reject) => settle(answer || { never: true }, resolve, reject, name));
      };
    };
    d.setAnswer = (name, answer) => {
      if (answer === undefined || answer === null) {
        d.answers.delete(name);
        delete App[name];
        return;
      }
      d.answers.set(name, answer);
      d.counts.delete(name);
      if (!App[name]) define(name);
    };
    d.release = (name, answer) => {
      const waiting = d.held.get(name) || [];
      const next = waiting.shift();
      if (!next) return false;
      if ('error' in answer) next.reject(answer.error);
      else next.resolve(answer.value === undefined ? null : answer.value);
      return true;
    };
    for (const [name, answer] of Object.entries(methods)) d.setAnswer(name, answer);

    const runtime = {
      EventsOn(name, cb) {
        if (!d.listeners.has(name)) d.listeners.set(name, new Set());
        const entry = (p) => cb(p);
        d.listeners.get(name).add(entry);
        return () => d.listeners.get(name).delete(entry);
      },
      EventsEmit(name, payload) {
        d.calls.push(['EventsEmit', name, payload]);
        return Promise.resolve(null);
      },
      BrowserOpenURL(url) {
        d.calls.push(['BrowserOpenURL', url]);
        return Promise.resolve(null);
      },
    };
    d.emit = (name, payload) => (d.listeners.get(name) || new Set()).forEach((cb) => cb(payload));
    window.tavolenda = { App, runtime };
  }, setup);
}

// Replaces (or with null removes) the answer of one method while the page runs.
export function setAnswer(page, name, answer) {
  return page.evaluate(([n, a]) => window.__double.setAnswer(n, a), [name, answer]);
}

// Settles the oldest held call of a method; false when none was waiting.
export function release(page, name, answer) {
  return page.evaluate(([n, a]) => window.__double.release(n, a), [name, answer]);
}

// True once a call of `name` is held (so a test can look at the page while it waits).
export function waitForHeld(page, name) {
  return page.waitForFunction((n) => (window.__double.held.get(n) || []).length > 0, name);
}

// Delivers a native event to the page.
export function emitEvent(page, name, payload) {
  return page.evaluate(([n, p]) => window.__double.emit(n, p), [name, payload]);
}

// The recorded calls, all or those of one method (each [name, args]).
export async function calls(page, name) {
  const all = await page.evaluate(() => window.__double.calls);
  return name ? all.filter((c) => c[0] === name) : all;
}
