// End-to-end tests of plan control: the staging executable under WebKitWebDriver against the
// testbed world at the staging profile's fixed ports. The page signs the demo student in to the
// simulated portal in the main window (the background browser shares its website data), loads
// the course catalog and starts a plan for a course that opens shortly after; the portal's
// request log, the plan status and the journal file tell what happened.
//
//   success   the wished course is registered at the opening, with exactly one request
//   fallback  the wished course is full at the opening: the backup course is registered
//   recovery  the application is killed while a plan is armed: restarted before the opening,
//             recovery settles the plan as "interrupted"; killed and restarted after the opening
//             (a request may have gone out), as "uncertain"
//
// usage: node plan_e2e.mjs <case> <executable> <testbed program> <scenario template> <output folder>
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { appReady, Checks, freshHome, requireDisplay, sleep, startDriver, startWorld, TESTBED_CONTROL } from './harness.mjs';

const [which, exe, testbedExe, template, outDir] = process.argv.slice(2);
if (!['success', 'fallback', 'recovery'].includes(which) || !outDir) {
  console.error('usage: node plan_e2e.mjs success|fallback|recovery <executable> <testbed> <scenario> <output folder>');
  process.exit(2);
}
requireDisplay();

const PORTAL = 'http://127.0.0.1:18480';
const CONTROL = TESTBED_CONTROL;
const APP_PAGE = 'tavolenda://app/index.html';
const LOGIN = 'h12345678';
const PASSWORD = 'demo-anna';
const DATA_DIRECTORY = 'Tavolenda Staging'; // the staging profile's dataDirectory
// Seconds from the world's start to the opening (before rounding to the portal's next minute):
// time enough to start the application, sign in, load the catalog and, for recovery, to restart.
const OPENING_LEAD_S = { success: 45, fallback: 45, recovery: 75 }[which];
// The plan starts this long before the opening.
const PLAN_LEAD_MS = 20_000;

const checks = new Checks();
const check = (...a) => checks.check(...a);
mkdirSync(outDir, { recursive: true });
const { env } = freshHome(outDir);
const log = (text) => console.log(`#    ${new Date().toISOString()} ${text}`);

// ---- The world ----

// The scenario of this case: the template with its opening `lead` seconds ahead, and every clock
// of the world (portal and both reference clocks) set ahead by the same offset so that the
// opening, which the portal rounds up to a whole minute, lies about one second after that. The
// offset is never negative: a local clock ahead of the portal would see the opening pass early,
// and the catalog would call the course closed before the portal opens it.
function writeScenario() {
  const s = JSON.parse(readFileSync(template, 'utf8'));
  const nowMs = Date.now();
  let offset = (((59_000 - ((nowMs + OPENING_LEAD_S * 1000) % 60_000)) % 60_000) + 60_000) % 60_000;
  const ms = `${offset >= 0 ? '+' : ''}${offset}ms`;
  s.portal.clock_offset = ms;
  s.services.ptb.offset = ms;
  s.services.paris.offset = ms;
  for (const c of s.courses) {
    if (c.number === '5141' || c.number === '5142') c.opens = `+${OPENING_LEAD_S}s`;
    if (which === 'fallback' && c.number === '5141') {
      c.free = 0; // full at the opening, no waiting list
      c.waitlist = 0;
    }
  }
  const file = path.join(outDir, 'scenario.json');
  writeFileSync(file, JSON.stringify(s, null, 2));
  return { file, offsetMs: offset, token: s.services.account.users[0].token };
}


async function control(method, route, body) {
  const res = await fetch(CONTROL + route, {
    method,
    headers: body ? { 'content-type': 'application/json' } : undefined,
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(10_000),
  });
  return res.json();
}

// ---- The application ----


// Signs the student in to the portal in the main window, then goes back to the application page.
async function signIn(session) {
  await session.navigate(PORTAL + '/');
  const form = await session.run(`
    const done = arguments[arguments.length - 1];
    const user = document.querySelector('input[name=username]');
    const pass = document.querySelector('input[name=password]');
    if (!user || !pass) { done({ href: location.href, missing: true }); return; }
    user.value = arguments[0];
    pass.value = arguments[1];
    const href = location.href;
    setTimeout(() => user.form.submit(), 0);
    done({ href });`, [LOGIN, PASSWORD]);
  if (form.missing) throw new Error(`no sign-on form at ${form.href}`);
  // The interstitial continues to the portal's start page by itself.
  let url = '';
  for (let i = 0; i < 150; i++) {
    url = await session.url().catch(() => '');
    if (url.startsWith(PORTAL) && /\/kdcs\/.+\/SP/.test(url)) break;
    await sleep(100);
  }
  check('signed in: the portal shows its start page', /\/kdcs\/.+\/SP/.test(url), url);
  await session.navigate(APP_PAGE);
  const href = await appReady(session);
  check('back on the application page', href === APP_PAGE, href);
}

// Records the native events of interest in the page (window.__events).
async function recordEvents(session) {
  await session.run(`
    const done = arguments[arguments.length - 1];
    window.__events = [];
    for (const name of ['snipe_success', 'snipe_fail', 'snipe_uncertain', 'start_rejected', 'log', 'lpis_session_check']) {
      window.tavolenda.runtime.EventsOn(name, (payload) => window.__events.push({ name, payload, at: Date.now() }));
    }
    done(true);`);
}

// Waits for the first of the named events; answers it, or null after timeoutMs.
async function waitEvent(session, names, timeoutMs) {
  return session.run(`
    const [names, timeoutMs] = arguments;
    const done = arguments[arguments.length - 1];
    const until = Date.now() + timeoutMs;
    (function poll() {
      const e = window.__events.find((x) => names.includes(x.name));
      if (e) done(e);
      else if (Date.now() > until) done(null);
      else setTimeout(poll, 100);
    })();`, [names, timeoutMs], timeoutMs + 5000);
}

async function events(session) {
  return session.run(`arguments[arguments.length - 1](window.__events);`);
}

// The Vienna wall-clock text "YYYY-MM-DD HH:MM:SS" of an instant.
function viennaText(ms) {
  return new Intl.DateTimeFormat('sv-SE', {
    timeZone: 'Europe/Vienna',
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
  }).format(new Date(ms));
}

// Loads the catalog and answers the records of the wished and the backup course.
async function loadCatalog(session) {
  const loaded = await session.call('LoadCourseCatalog');
  if (!check('LoadCourseCatalog answers courses', Array.isArray(loaded.ok?.courses), JSON.stringify(loaded).slice(0, 500))) {
    throw new Error('no catalog');
  }
  const wished = loaded.ok.courses.find((c) => c.number === '5141');
  const backup = loaded.ok.courses.find((c) => c.number === '5142');
  check('the catalog lists 5141 and 5142 as upcoming', wished?.status === 'upcoming' && backup?.status === 'upcoming',
    JSON.stringify([wished, backup]));
  return { wished, backup };
}

function journalEntry(planId) {
  const dir = path.join(env.XDG_CONFIG_HOME, DATA_DIRECTORY, 'runs');
  if (!existsSync(dir)) return null;
  for (const name of readdirSync(dir)) {
    if (!name.endsWith('.json')) continue;
    try {
      const e = JSON.parse(readFileSync(path.join(dir, name), 'utf8'));
      if (e.idempotency_key === planId) return e;
    } catch {
      // not an entry
    }
  }
  return null;
}

// Starts a plan for the wished course (and the backup with `fallback`); answers the plan id, the
// local opening instant and the portal's opening instant.
async function startPlan(session, world, course, { fallback, backup, leadMs = PLAN_LEAD_MS } = {}) {
  const openingPortalMs = Date.parse(course.opens_at);
  const openingLocalMs = openingPortalMs - world.offsetMs;
  const wait = openingLocalMs - leadMs - Date.now();
  if (wait > 0) await sleep(wait);
  const planId = randomUUID();
  const request = {
    access_token: world.token,
    target_url: course.target_url,
    start_time: viennaText(openingPortalMs),
    target_lv: course.number,
    plan_id: planId,
    fallback_url: fallback ? backup.target_url : '',
    fallback_lv: fallback ? backup.number : '',
  };
  log(`StartPlan ${JSON.stringify({ ...request, access_token: '…' })}, opening in ${openingLocalMs - Date.now()} ms`);
  const started = await session.call('StartPlan', request);
  const ok = check('StartPlan starts the plan', started.ok?.started === true && started.ok?.planId === planId,
    JSON.stringify(started) + ' ' + JSON.stringify(await events(session)));
  if (!ok) throw new Error('the plan did not start');
  return { planId, openingLocalMs, openingPortalMs };
}

// A RecoverPlans answer with these counts and an empty code.
const counts = (r, resolved, pending) => r.ok?.resolved === resolved && r.ok?.pending === pending && r.ok?.code === '';

async function registrations() {
  const log = await control('GET', '/requests');
  return log.requests.filter((r) => r.route === 'register');
}

async function screenshot(session, name) {
  const file = path.join(outDir, name);
  const size = await session.screenshot(file);
  check('screenshot written', size > 1000, file);
}

// ---- The cases ----

async function caseRegistered(session, world) {
  await signIn(session);
  const { wished, backup } = await loadCatalog(session);
  await recordEvents(session);
  const fallback = which === 'fallback';
  const plan = await startPlan(session, world, wished, { fallback, backup });

  const status = await session.call('PlanStatus', plan.planId);
  check('an armed plan waits', status.ok?.state === 'armed' && status.ok?.runPhase === 'waiting' && status.ok?.activeNow,
    JSON.stringify(status));
  const armed = journalEntry(plan.planId);
  check('the journal says "armed" with a submission moment', armed?.state === 'armed' && !!armed?.submit_from,
    JSON.stringify(armed));

  const result = await waitEvent(session, ['snipe_success', 'snipe_fail', 'snipe_uncertain'], PLAN_LEAD_MS + 40_000);
  check('"snipe_success" arrives', result?.name === 'snipe_success',
    JSON.stringify(result).slice(0, 300) + ' ' + JSON.stringify((await events(session)).map((e) => [e.name, e.payload?.message ?? e.payload])));
  if (result) log(`${result.name} ${Math.round(result.at - plan.openingLocalMs)} ms after the opening`);

  const sent = await registrations();
  // The full course's row offers no registration at the opening: the run goes to the backup
  // course without a request for the wished one.
  const expected = [[fallback ? '5142' : '5141', 'registered']];
  const got = sent.map((r) => [Object.fromEntries(r.form).LV, r.outcome]);
  check('the portal saw exactly one registration request', JSON.stringify(got) === JSON.stringify(expected),
    JSON.stringify(got));
  check('no registration request before the opening', sent.every((r) => r.arrival_portal_ns / 1e6 >= plan.openingPortalMs),
    JSON.stringify(sent.map((r) => [r.arrival_portal, new Date(plan.openingPortalMs).toISOString()])));
  const registered = await control('GET', `/courses/${fallback ? '5142' : '5141'}`);
  check('the student is registered', registered.registered?.includes(LOGIN), JSON.stringify(registered));

  const finished = await session.call('PlanStatus', plan.planId);
  check('PlanStatus: finished', finished.ok?.state === 'finished' && finished.ok?.runPhase === 'finished' &&
    finished.ok?.outcome === 'success' && finished.ok?.activeNow === false, JSON.stringify(finished));
  const entry = journalEntry(plan.planId);
  check('the journal says finished/success', entry?.state === 'finished' && entry?.outcome === 'success' &&
    !!entry?.settled_at && entry?.target_lv === (fallback ? '5142' : '5141') && !!entry?.is_fallback === fallback,
    JSON.stringify(entry));
  const active = await session.call('IsEnrollmentActive');
  check('no run is active any more', active.ok === false, JSON.stringify(active));
  await sleep(300);
  await screenshot(session, `plan-${which}.png`);
}

// Kills the application (its pid is the first part of its launch id) and starts it again.
async function killAndRestart(driver, session) {
  const launch = await session.call('GetAppLaunchID');
  const pid = Number(String(launch.ok).split('-')[0]);
  if (!(pid > 1)) throw new Error(`no launch id: ${JSON.stringify(launch)}`);
  process.kill(pid, 'SIGKILL');
  log(`killed the application (pid ${pid})`);
  await session.close();
  const next = await driver.session(exe);
  await appReady(next);
  return next;
}

async function caseRecovery(driver, first, world) {
  let session = first;
  await signIn(session);
  const { wished } = await loadCatalog(session);
  // Armed well before the opening; killed; restarted before the opening.
  const a = await startPlan(session, world, wished, { leadMs: 50_000 });
  const armed = journalEntry(a.planId);
  check('plan A: the journal says "armed"', armed?.state === 'armed', JSON.stringify(armed));
  session = await killAndRestart(driver, session);
  check('plan A: restarted before the submission moment', Date.now() < a.openingLocalMs - 2000,
    `${a.openingLocalMs - Date.now()} ms before the opening`);
  const recovered = await session.call('RecoverPlans', world.token);
  check('RecoverPlans settles plan A', counts(recovered, 1, 0),
    JSON.stringify(recovered));
  const statusA = await session.call('PlanStatus', a.planId);
  check('plan A: finished/interrupted', statusA.ok?.state === 'finished' && statusA.ok?.outcome === 'interrupted' &&
    statusA.ok?.runPhase === 'finished', JSON.stringify(statusA));
  const entryA = journalEntry(a.planId);
  check('plan A: the journal says finished/interrupted', entryA?.state === 'finished' &&
    entryA?.outcome === 'interrupted' && !!entryA?.settled_at, JSON.stringify(entryA));
  const again = await session.call('RecoverPlans', world.token);
  check('a second RecoverPlans finds nothing', counts(again, 0, 0),
    JSON.stringify(again));

  // Plan B: armed, killed, restarted after the opening.
  await signIn(session);
  const catalog = await loadCatalog(session);
  await recordEvents(session);
  const b = await startPlan(session, world, catalog.wished);
  session = await killAndRestart(driver, session);
  const wait = b.openingLocalMs + 2000 - Date.now();
  if (wait > 0) await sleep(wait);
  const recoveredB = await session.call('RecoverPlans', world.token);
  check('RecoverPlans settles plan B', counts(recoveredB, 1, 0),
    JSON.stringify(recoveredB));
  const statusB = await session.call('PlanStatus', b.planId);
  check('plan B: finished/uncertain', statusB.ok?.state === 'finished' && statusB.ok?.outcome === 'uncertain',
    JSON.stringify(statusB));
  const entryB = journalEntry(b.planId);
  check('plan B: the journal says finished/uncertain', entryB?.state === 'finished' && entryB?.outcome === 'uncertain' &&
    !!entryB?.settled_at, JSON.stringify(entryB));
  const sent = await registrations();
  check('no registration request reached the portal', sent.length === 0, JSON.stringify(sent));
  const history = await session.call('PlanHistory', world.token);
  check('the history lists both plans', JSON.stringify(history.ok?.entries?.map((e) => e.outcome)) === '["uncertain","interrupted"]',
    JSON.stringify(history));
  await screenshot(session, 'plan-recovery.png');
  return session;
}

// ---- Run ----

const world = writeScenario();
log(`clocks ${world.offsetMs} ms ahead of real time, opening about ${OPENING_LEAD_S + 1} s after the start`);
let testbed = null;
let driver = null;
let session = null;
try {
  testbed = await startWorld(testbedExe, world.file, outDir);
  driver = await startDriver({ outDir, env });
  session = await driver.session(exe);
  await appReady(session);
  log('application ready');
  if (which === 'recovery') {
    session = await caseRecovery(driver, session, world);
  } else {
    await caseRegistered(session, world);
  }
} catch (err) {
  checks.error(err);
} finally {
  if (session) await session.close();
  if (driver) await driver.stop();
  if (testbed) await testbed.stop();
}
checks.finish();
