// The WebKitWebDriver harness of the end-to-end tests: a private home folder, the driver in its own
// process group, W3C WebDriver sessions of the staging executable, and a small check counter.
import { spawn } from 'node:child_process';
import { mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function requireDisplay() {
  if (!process.env.DISPLAY) {
    console.error('e2e: DISPLAY is not set (scripts/test.sh starts Xvfb; or run under xvfb-run -a)');
    process.exit(1);
  }
}

// Counts checks and prints one line per check.
export class Checks {
  passed = 0;
  failed = 0;
  check(name, ok, detail = '') {
    if (ok) {
      this.passed++;
      console.log(`ok   ${name}`);
    } else {
      this.failed++;
      console.log(`FAIL ${name} ${detail}`);
    }
    return ok;
  }
  error(err) {
    this.failed++;
    console.log(`FAIL ${err?.stack ?? err}`);
  }
  finish() {
    console.log(`${this.passed} passed, ${this.failed} failed`);
    process.exit(this.failed === 0 ? 0 : 1);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The testbed world's control endpoint at the staging profile's fixed ports.
export const TESTBED_CONTROL = 'http://127.0.0.1:18482';

// Starts the testbed program on a scenario file (its output in outDir/testbed.log) and waits until
// its control endpoint answers.
export async function startWorld(testbedExe, scenarioFile, outDir) {
  const logFile = path.join(outDir, 'testbed.log');
  const out = openSync(logFile, 'w');
  const proc = spawn(testbedExe, ['--scenario', scenarioFile], { stdio: ['ignore', out, out] });
  const exited = new Promise((resolve) => proc.once('exit', (code) => resolve(code)));
  for (let i = 0; ; i++) {
    const state = await fetch(TESTBED_CONTROL + '/', { signal: AbortSignal.timeout(2000) })
      .then((r) => r.json())
      .catch(() => null);
    if (state?.portal) break;
    if (proc.exitCode !== null || i > 100) {
      throw new Error(`the testbed did not start: ${readFileSync(logFile, 'utf8')}`);
    }
    await sleep(100);
  }
  return {
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      const ended = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
      if (!ended) proc.kill('SIGKILL');
    },
  };
}

// Waits until the page of the application is ready for calls; answers its address.
export async function appReady(session) {
  return session.run(`
    const done = arguments[arguments.length - 1];
    (function poll() {
      const init = document.getElementById('init-screen');
      if (window.tavolenda?.App && init && init.hidden) done(location.href);
      else setTimeout(poll, 50);
    })();`);
}

// A fresh home folder under outDir (configuration, cache and temporary folders of the application).
export function freshHome(outDir) {
  const home = path.join(outDir, 'home');
  rmSync(home, { recursive: true, force: true });
  for (const d of ['config', 'cache', 'tmp', 'runtime']) {
    mkdirSync(path.join(home, d), { recursive: true, mode: 0o700 });
  }
  return {
    home,
    env: {
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_RUNTIME_DIR: path.join(home, 'runtime'),
      TMPDIR: path.join(home, 'tmp'),
    },
  };
}

// WebKitWebDriver on a free port, in its own process group (driver, application, web processes),
// so that all of them end with the test; their output goes to outDir/driver.log.
export async function startDriver({ outDir, env }) {
  mkdirSync(outDir, { recursive: true });
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const log = openSync(path.join(outDir, 'driver.log'), 'w');
  const proc = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, ...env },
    detached: true,
    stdio: ['ignore', log, log],
  });
  const exited = new Promise((resolve) => proc.once('exit', resolve));

  async function wd(method, route, body, timeoutMs = 60_000) {
    const send = () =>
      fetch(base + route, {
        method,
        headers: body ? { 'content-type': 'application/json' } : undefined,
        body: body ? JSON.stringify(body) : undefined,
        signal: AbortSignal.timeout(timeoutMs),
      });
    let res;
    try {
      res = await send();
    } catch (err) {
      // The driver may close an idle kept-alive connection just as the next request goes out on
      // it; that request never reached the driver, so it is sent once more on a new connection.
      const code = err?.cause?.code;
      if (code !== 'UND_ERR_SOCKET' && code !== 'ECONNRESET') throw err;
      console.log(`#    ${method} ${route}: connection closed by the driver (${code}), sent again`);
      res = await send();
    }
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json.value)}`);
    return json.value;
  }

  for (let i = 0; ; i++) {
    try {
      const status = await wd('GET', '/status');
      if (status.ready !== false) break;
    } catch (err) {
      if (i > 200) throw err;
    }
    await sleep(50);
  }

  const driver = {
    wd,
    // Starts the executable; answers the session.
    async session(exe, args = ['--automation']) {
      const created = await wd('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: path.resolve(exe), args } } },
      });
      const session = new Session(wd, created.sessionId);
      await session.setTimeouts(240_000); // the default 30 s is shorter than a catalog load
      return session;
    },
    async stop() {
      const endGroup = (signal) => {
        try {
          process.kill(-proc.pid, signal);
        } catch {
          // the group has already ended
        }
      };
      endGroup('SIGTERM');
      const ended = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
      if (!ended) endGroup('SIGKILL');
      await sleep(200);
      endGroup('SIGKILL'); // web processes that outlived the driver
    },
  };
  return driver;
}

export class Session {
  constructor(wd, id) {
    this.wd = wd;
    this.id = id;
  }
  // Runs an async script; its last argument is the callback.
  run(script, args = [], timeoutMs = 60_000) {
    return this.wd('POST', `/session/${this.id}/execute/async`, { script, args }, timeoutMs + 5000);
  }
  // Calls window.tavolenda.App[method](...args): {ok: value} or {err: message}.
  call(method, ...args) {
    return this.run(
      `const done = arguments[arguments.length - 1];
      window.tavolenda.App[arguments[0]](...arguments[1]).then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`,
      [method, args],
      200_000,
    );
  }
  navigate(url) {
    return this.wd('POST', `/session/${this.id}/url`, { url });
  }
  url() {
    return this.wd('GET', `/session/${this.id}/url`);
  }
  setTimeouts(scriptMs) {
    return this.wd('POST', `/session/${this.id}/timeouts`, { script: scriptMs });
  }
  async screenshot(file) {
    const png = await this.wd('GET', `/session/${this.id}/screenshot`);
    writeFileSync(file, Buffer.from(png, 'base64'));
    return png.length;
  }
  async close() {
    await this.wd('DELETE', `/session/${this.id}`, undefined, 15_000).catch(() => {});
  }
}
