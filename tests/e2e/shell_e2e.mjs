// End-to-end test of the staging executable through WebKitWebDriver: the page leaves its init
// screen, bound methods answer from the page (and reject with the error's message), a native
// "log" event reaches the page and its activity log, and a screenshot is kept.
//
// usage: node shell_e2e.mjs <executable> <output folder>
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

let session = null;
try {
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
