// End-to-end test of the staging executable through WebKitWebDriver: the page leaves its init
// screen, bound methods answer from the page (and reject with the error's message), a native
// "log" event reaches the page and its activity log, and a screenshot is kept.
//
// usage: node shell_e2e.mjs <executable> <output folder>
import { spawn } from 'node:child_process';
import { mkdirSync, openSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const [exe, outDir] = process.argv.slice(2);
if (!exe || !outDir) {
  console.error('usage: node shell_e2e.mjs <executable> <output folder>');
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error('e2e: DISPLAY is not set (scripts/test.sh starts Xvfb; or run under xvfb-run -a)');
  process.exit(1);
}

const home = path.join(outDir, 'home');
rmSync(home, { recursive: true, force: true });
for (const d of ['config', 'cache', 'tmp']) mkdirSync(path.join(home, d), { recursive: true });
mkdirSync(path.join(home, 'runtime'), { mode: 0o700 });

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) {
    passed++;
    console.log(`ok   ${name}`);
  } else {
    failed++;
    console.log(`FAIL ${name} ${detail}`);
  }
}

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
mkdirSync(outDir, { recursive: true });
const driverLog = openSync(path.join(outDir, 'driver.log'), 'w');
const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
  env: {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
    TMPDIR: path.join(home, 'tmp'),
  },
  // Its own process group (driver, application, web processes), so that all of them end with the
  // test; their output goes to a log file beside the screenshot, not to the test runner's pipe.
  detached: true,
  stdio: ['ignore', driverLog, driverLog],
});
const driverExited = new Promise((resolve) => driver.once('exit', resolve));

async function wd(method, route, body) {
  const res = await fetch(base + route, {
    method,
    headers: body ? { 'content-type': 'application/json' } : undefined,
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(60_000),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json.value)}`);
  return json.value;
}

let session = null;
try {
  for (let i = 0; ; i++) {
    try {
      const status = await wd('GET', '/status');
      if (status.ready !== false) break;
    } catch (err) {
      if (i > 200) throw err;
    }
    await sleep(50);
  }
  const created = await wd('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: path.resolve(exe), args: ['--automation'] } } },
  });
  session = created.sessionId;
  const run = (script, args = []) => wd('POST', `/session/${session}/execute/async`, { script, args });

  // The init screen leaves (the page checked the native environment first).
  const screen = await run(`
    const done = arguments[arguments.length - 1];
    (function poll() {
      const init = document.getElementById('init-screen');
      if (init && init.hidden) {
        const visible = ['init-screen','login-screen','legal-consent-screen','dashboard-screen','update-required-screen']
          .filter((id) => !document.getElementById(id).hidden);
        done({ visible, title: document.title, lang: document.documentElement.lang, href: location.href,
          userAgent: navigator.userAgent });
      } else setTimeout(poll, 50);
    })();`);
  check('init screen left, exactly one screen visible', JSON.stringify(screen.visible) === '["login-screen"]', JSON.stringify(screen));
  check('staging title prefix', screen.title === '[Staging] Tavolenda', screen.title);
  check('served from the application scheme', screen.href === 'tavolenda://app/index.html', screen.href);
  check('fixed user agent', screen.userAgent === 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 ' +
    '(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36', screen.userAgent);

  const env = await run(`
    const done = arguments[arguments.length - 1];
    window.tavolenda.App.GetEnvironment().then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`);
  check('GetEnvironment answers "staging"', env.ok === 'staging', JSON.stringify(env));

  const launch = await run(`
    const done = arguments[arguments.length - 1];
    window.tavolenda.App.GetAppLaunchID().then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`);
  check('GetAppLaunchID is "<pid>-<nanoseconds>"', /^\d+-\d{16,}$/.test(launch.ok ?? ''), JSON.stringify(launch));

  const rejected = await run(`
    const done = arguments[arguments.length - 1];
    window.tavolenda.App.GetEnvironment('extra').then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`);
  check('a failing call rejects with the error message', rejected.err === 'GetEnvironment: expected no arguments, got 1',
    JSON.stringify(rejected));

  const logged = await run(`
    const done = arguments[arguments.length - 1];
    const off = window.tavolenda.runtime.EventsOn('log', (payload) => {
      off();
      setTimeout(() => {
        const lines = Array.from(document.querySelectorAll('#status-log .log-line .log-text')).map((e) => e.textContent);
        done({ payload, lines });
      }, 50);
    });
    window.tavolenda.runtime.EventsEmit('tavolenda:automation:log', { type: 'success', message: 'Hallo vom nativen Teil' });`);
  check('native "log" event received',
    logged.payload?.type === 'success' && logged.payload?.message === 'Hallo vom nativen Teil', JSON.stringify(logged.payload));
  check('activity log shows it after the ready line', logged.lines.at(-1) === 'Hallo vom nativen Teil' && logged.lines.length === 2,
    JSON.stringify(logged.lines));

  await sleep(600); // let the welcome animations settle before the picture
  const png = await wd('GET', `/session/${session}/screenshot`);
  mkdirSync(outDir, { recursive: true });
  const file = path.join(outDir, 'shell-login-screen.png');
  writeFileSync(file, Buffer.from(png, 'base64'));
  check('screenshot written', png.length > 1000, file);
} catch (err) {
  failed++;
  console.log(`FAIL ${err.stack ?? err}`);
} finally {
  if (session) await wd('DELETE', `/session/${session}`).catch(() => {});
  const endGroup = (signal) => {
    try {
      process.kill(-driver.pid, signal);
    } catch {
      // the group has already ended
    }
  };
  endGroup('SIGTERM');
  const ended = await Promise.race([driverExited.then(() => true), sleep(5000).then(() => false)]);
  if (!ended) endGroup('SIGKILL');
  await sleep(200);
  endGroup('SIGKILL'); // web processes that outlived the driver
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
