// End-to-end test of the local data reset with the staging executable:
//  1. a start without a display, with the web views' data folder scheduled for removal, removes
//     it (without following a link inside) before it fails on the display;
//  2. through WebKitWebDriver: a page stores a cookie, local storage, an IndexedDB record and a
//     cached script; the page's ClearLocalTraces schedules the folder's removal and clears the
//     running engine's cookies; after a restart none of it is readable and nothing of it was ever
//     kept outside the folder.
//
// usage: node reset_e2e.mjs <executable> <output folder>
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, lstatSync, symlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { appReady, Checks, freshHome, requireDisplay, sleep, startDriver } from './harness.mjs';

const [exe, outDir] = process.argv.slice(2);
if (!exe || !outDir) {
  console.error('usage: node reset_e2e.mjs <executable> <output folder>');
  process.exit(2);
}
requireDisplay();

const checks = new Checks();
const check = (...a) => checks.check(...a);
mkdirSync(outDir, { recursive: true });
const { env, home } = freshHome(outDir);
const folder = path.join(env.XDG_RUNTIME_DIR, 'tavolenda-webview-auth-staging');
const marker = `${folder}.reset`;
const CANARY = 'tavresetcanary';

// Files under `dir` (not following links) whose bytes contain the canary.
function filesWithCanary(dir, skip = null) {
  const found = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = path.join(d, name);
      if (p === skip) continue;
      const st = lstatSync(p);
      if (st.isDirectory()) walk(p);
      else if (st.isFile()) {
        const bytes = readFileSync(p);
        if (bytes.includes(CANARY) || bytes.includes(Buffer.from(CANARY, 'utf16le'))) found.push(path.relative(home, p));
      }
    }
  };
  walk(dir);
  return found;
}

function runWithoutDisplay() {
  const childEnv = { ...process.env, ...env };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  return new Promise((resolve) => {
    const app = spawn(exe, [], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    app.stdout.on('data', (c) => (out += c));
    app.stderr.on('data', (c) => (out += c));
    const timer = setTimeout(() => app.kill('SIGKILL'), 60_000);
    app.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, out });
    });
  });
}

// Waits until no process runs the executable (the previous instance has let go of its lock).
async function instancesGone(timeoutMs = 20_000) {
  const target = path.resolve(exe);
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    let running = false;
    for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
      try {
        if (readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0')[0] === target) running = true;
      } catch {
        // the process ended meanwhile
      }
    }
    if (!running) return true;
    await sleep(100);
  }
  return false;
}

// ---- 1. No display, a scheduled removal -------------------------------------------------------
{
  const victim = path.join(home, 'victim');
  mkdirSync(victim, { recursive: true });
  writeFileSync(path.join(victim, 'keep.txt'), 'keep');
  mkdirSync(path.join(folder, 'storage', 'deep'), { recursive: true, mode: 0o700 });
  writeFileSync(path.join(folder, 'cookies.sqlite'), CANARY);
  writeFileSync(path.join(folder, 'storage', 'deep', 'x'), CANARY);
  symlinkSync(victim, path.join(folder, 'outside'));
  writeFileSync(marker, 'pending\n', { mode: 0o600 });
  const r = await runWithoutDisplay();
  check('without a display the start fails', r.code !== 0, JSON.stringify(r));
  // The shell makes a new, empty data folder before it needs the display.
  const left = existsSync(folder) ? readdirSync(folder) : [];
  check('the scheduled folder was removed first', left.length === 0 && !existsSync(marker),
    `${JSON.stringify(left)} ${r.out}`);
  check('a link inside was not followed', readFileSync(path.join(victim, 'keep.txt'), 'utf8') === 'keep');
}

// ---- 2. A real web view's data, reset and restart --------------------------------------------
let cachedHits = 0;
const server = http.createServer((req, res) => {
  if (req.url === '/store') {
    res.writeHead(200, {
      'content-type': 'text/html; charset=utf-8',
      'set-cookie': `${CANARY}=1; Max-Age=3600; Path=/`,
    });
    res.end(`<!doctype html><title>store</title><script>
      localStorage.setItem('${CANARY}', '1');
      const open = indexedDB.open('${CANARY}', 1);
      open.onupgradeneeded = () => open.result.createObjectStore('s');
      open.onsuccess = () => {
        const tx = open.result.transaction('s', 'readwrite');
        tx.objectStore('s').put('${CANARY}', 'k');
        tx.oncomplete = () => fetch('/cached.js').then((r) => r.text()).then(() => { document.title = 'stored'; });
      };
    </script>`);
  } else if (req.url === '/cached.js') {
    cachedHits++;
    res.writeHead(200, { 'content-type': 'text/javascript', 'cache-control': 'public, max-age=3600' });
    res.end(`// ${CANARY}\n`);
  } else {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>probe</title>');
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const probe = (session) =>
  session.run(`
    const done = arguments[arguments.length - 1];
    const dbs = indexedDB.databases ? indexedDB.databases() : Promise.resolve([]);
    dbs.then((list) => done({
      cookie: document.cookie,
      local: localStorage.getItem('${CANARY}'),
      databases: list.map((d) => d.name),
    }), (e) => done({ error: String(e) }));`);
const waitTitle = (session, title) =>
  session.run(`
    const done = arguments[arguments.length - 1];
    (function poll() { if (document.title === ${JSON.stringify(title)}) done(true); else setTimeout(poll, 50); })();`);

const driver = await startDriver({ outDir, env });
try {
  let session = await driver.session(exe);
  const appUrl = await appReady(session);
  await session.navigate(`${origin}/store`);
  await waitTitle(session, 'stored');
  const stored = await probe(session);
  check('the page stored its data', stored.cookie.includes(CANARY) && stored.local === '1' &&
    stored.databases.includes(CANARY), JSON.stringify(stored));
  const hitsStored = cachedHits;

  await session.navigate(appUrl);
  await appReady(session);
  const reset = await session.call('ClearLocalTraces', 'e2e-student');
  check('ClearLocalTraces succeeds', reset.ok === null, JSON.stringify(reset));
  check('the folder is scheduled for removal', existsSync(marker) && readFileSync(marker, 'utf8') === 'pending\n');
  await session.navigate(`${origin}/probe`);
  await waitTitle(session, 'probe');
  const afterReset = await probe(session);
  check('the running engine has no cookie of the page', !afterReset.cookie.includes(CANARY), JSON.stringify(afterReset));
  check('no website data outside the folder', filesWithCanary(home, folder).length === 0,
    JSON.stringify(filesWithCanary(home, folder)));
  await session.screenshot(path.join(outDir, 'after-reset.png'));
  await session.close();
  check('the first instance ended', await instancesGone());

  session = await driver.session(exe);
  await appReady(session);
  check('the next start removed the folder', !existsSync(marker));
  await session.navigate(`${origin}/probe`);
  await waitTitle(session, 'probe');
  const restarted = await probe(session);
  check('nothing of the page is readable after the restart', !restarted.cookie.includes(CANARY) &&
    restarted.local === null && !restarted.databases.includes(CANARY), JSON.stringify(restarted));
  await session.run(`
    const done = arguments[arguments.length - 1];
    fetch('/cached.js').then(() => done(true), () => done(false));`);
  check('the cached script comes from the network again', cachedHits === hitsStored + 1,
    `${hitsStored} -> ${cachedHits}`);
  check('no file anywhere holds the page data', filesWithCanary(home).length === 0,
    JSON.stringify(filesWithCanary(home)));
  await session.close();
} catch (err) {
  checks.error(err);
} finally {
  await driver.stop();
  server.close();
}
checks.finish();
