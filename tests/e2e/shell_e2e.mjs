// End-to-end test of the staging executable through WebKitWebDriver: the page leaves its init
// screen, bound methods answer from the page (and reject with the error's message), a native
// "log" event reaches the page and its activity log, and a screenshot is kept.
//
// usage: node shell_e2e.mjs <executable> <output folder>
import { execFile, spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { Checks, freshHome, requireDisplay, sleep, startDriver } from './harness.mjs';

const [exe, outDir] = process.argv.slice(2);
if (!exe || !outDir) {
  console.error('usage: node shell_e2e.mjs <executable> <output folder>');
  process.exit(2);
}
requireDisplay();

const checks = new Checks();
const check = (...a) => checks.check(...a);
mkdirSync(outDir, { recursive: true });
const { env } = freshHome(outDir);
const driver = await startDriver({ outDir, env });


// Without the driver (which shows the window it drives): the splash appears in the middle of the
// screen, the main window stays unmapped until the front end reported its start-up screen gone,
// and then maps while the splash goes.
async function splashThenWindow() {
  const started = Date.now();
  const lines = [];
  const app = spawn(exe, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  let buffered = '';
  app.stdout.on('data', (chunk) => {
    buffered += chunk;
    for (let nl = buffered.indexOf('\n'); nl >= 0; nl = buffered.indexOf('\n')) {
      lines.push({ at: Date.now(), text: buffered.slice(0, nl) });
      buffered = buffered.slice(nl + 1);
    }
  });
  const splashAt = await firstViewable('Tavolenda', 30_000);
  const mappedAt = await firstViewable('Tavolenda Staging', 30_000);
  const splashAfter = await viewable('Tavolenda');
  app.kill('SIGTERM');
  await new Promise((resolve) => app.once('exit', resolve));
  const ready = lines.find((l) => l.text === '---> [SPLASH] front end ready');
  const shown = lines.find((l) => l.text === '---> [SPLASH] main window shown');
  const detail = JSON.stringify({ splashAt: splashAt && splashAt - started, readyAt: ready && ready.at - started,
    mappedAt: mappedAt && mappedAt - started, shown: !!shown });
  check('the splash shows first', splashAt !== null && (mappedAt === null || splashAt <= mappedAt), detail);
  check('the main window maps after the front end was ready', !!ready && !!shown && mappedAt !== null &&
    mappedAt >= ready.at, detail);
  check('the splash is gone once the main window shows', splashAfter === false, detail);
}

function viewable(title) {
  return new Promise((resolve) => {
    execFile('xwininfo', ['-name', title], (err, stdout) => resolve(!err && /Map State: IsViewable/.test(stdout)));
  });
}

// When the X window of that title first became viewable (epoch ms), polled every 25 ms; null if never.
async function firstViewable(title, limitMs) {
  const until = Date.now() + limitMs;
  while (Date.now() < until) {
    if (await viewable(title)) return Date.now();
    await sleep(25);
  }
  return null;
}

let session = null;
try {
  await splashThenWindow();
  session = await driver.session(exe);
  const run = (script, args = []) => session.run(script, args);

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
  // The page's start-up also logs (the user agent handed to the native side), so only the order of
  // the ready line and this one is fixed.
  check('activity log shows it after the ready line',
    logged.lines[0] === 'The app is ready.' && logged.lines.at(-1) === 'Hallo vom nativen Teil',
    JSON.stringify(logged.lines));

  await sleep(600); // let the welcome animations settle before the picture
  const file = path.join(outDir, 'shell-login-screen.png');
  const size = await session.screenshot(file);
  check('screenshot written', size > 1000, file);
} catch (err) {
  checks.error(err);
} finally {
  if (session) await session.close();
  await driver.stop();
}
checks.finish();
