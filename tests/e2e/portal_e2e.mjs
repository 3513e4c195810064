// End-to-end test of the portal utilities and the imports: the staging executable under
// WebKitWebDriver against the demo world at the staging profile's fixed ports. The page opens the
// portal's sign-on through the application, the student signs in, the back button of the portal
// page returns to the application; then the connection test and both imports run through the
// background browser, and their records must equal the demo student's data.
//
// usage: node portal_e2e.mjs <executable> <testbed program> <demo scenario> <output folder>
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { appReady, Checks, freshHome, requireDisplay, sleep, startDriver, startWorld } from './harness.mjs';

const [exe, testbedExe, scenario, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error('usage: node portal_e2e.mjs <executable> <testbed> <demo scenario> <output folder>');
  process.exit(2);
}
requireDisplay();

const PORTAL = 'http://127.0.0.1:18480';
const APP_PAGE = 'tavolenda://app/index.html';

const checks = new Checks();
const check = (...a) => checks.check(...a);
mkdirSync(outDir, { recursive: true });
const { env } = freshHome(outDir);
const demo = JSON.parse(readFileSync(scenario, 'utf8'));
const anna = demo.students[0];



// Polls `predicate` (a script expression) in the current page until it is true; answers whether it was.
async function waitInPage(session, predicate, timeoutMs = 30_000) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    const ok = await session.run(`arguments[arguments.length - 1](!!(${predicate}));`).catch(() => false);
    if (ok) return true;
    await sleep(200);
  }
  return false;
}

// The Vienna calendar date of `days` days after `ms`, in the given order of parts.
function viennaDate(ms, days) {
  const parts = new Intl.DateTimeFormat('en-GB', {
    timeZone: 'Europe/Vienna',
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
  }).formatToParts(new Date(ms + days * 86_400_000));
  const get = (t) => parts.find((p) => p.type === t).value;
  return { day: get('day'), month: get('month'), year: get('year') };
}
const offsetDays = (text) => Number(String(text).replace(/d$/, ''));

async function signInThroughTheApplication(session) {
  // The call navigates the main window away from the page that made it: do not wait for its answer.
  await session.run(`
    const done = arguments[arguments.length - 1];
    window.tavolenda.App.OpenPortalLogin(arguments[0], arguments[1], 'de').catch(() => {});
    done(true);`, [PORTAL + '/', APP_PAGE]);
  const form = await waitInPage(session, `document.querySelector('input[name=username]')`);
  if (!check('the sign-on page is shown in the main window', form, await session.url().catch(() => ''))) {
    throw new Error('no sign-on page');
  }
  await session.run(`
    const done = arguments[arguments.length - 1];
    const user = document.querySelector('input[name=username]');
    document.querySelector('input[name=password]').value = arguments[1];
    user.value = arguments[0];
    setTimeout(() => user.form.submit(), 0);
    done(true);`, [anna.login, anna.password]);
  const button = await waitInPage(session, `location.href.startsWith('${PORTAL}/kdcs/') &&
    document.getElementById('tavolenda-back-btn')`, 60_000);
  check('the portal page carries the back button', button, await session.url().catch(() => ''));
  await session.screenshot(path.join(outDir, 'portal-with-back-button.png'));
  await session.run(`document.getElementById('tavolenda-back-btn').click();
    arguments[arguments.length - 1](true);`);
  let url = '';
  for (let i = 0; i < 150 && !url.startsWith(APP_PAGE); i++) {
    url = await session.url().catch(() => '');
    if (!url.startsWith(APP_PAGE)) await sleep(100);
  }
  check('the button returns to the application, signed in', url === `${APP_PAGE}?tavolenda_login_success=true`, url);
  await appReady(session);
}

function expectedGrades(worldStartMs) {
  return anna.grades.map((g) => {
    const d = viennaDate(worldStartMs, offsetDays(g.date));
    const date = `${d.day}.${d.month}.${d.year}`;
    // A pass without a grade counts as "genügend" (4).
    const grade = g.grade ?? 4;
    const words = { 1: 'sehr gut', 2: 'gut', 3: 'befriedigend', 4: 'genügend', 5: 'nicht genügend' };
    return { name: g.title, type: g.type, sst: g.sst, ects: g.ects, grade, grade_text: words[grade], date,
      key: `${g.title} ${date}` };
  });
}

function expectedExams(worldStartMs) {
  return demo.exams.map((e) => {
    const d = viennaDate(worldStartMs, offsetDays(e.date));
    return { name: e.title, ects: e.ects, starts: `${d.year}-${d.month}-${d.day}T${e.from}`,
      ends: `${d.year}-${d.month}-${d.day}T${e.to}` };
  });
}

let testbed = null;
let driver = null;
let session = null;
try {
  const worldStartMs = Date.now();
  testbed = await startWorld(testbedExe, scenario, outDir);
  driver = await startDriver({ outDir, env });
  session = await driver.session(exe);
  check('the application page is ready', (await appReady(session)) === APP_PAGE);

  await signInThroughTheApplication(session);

  const connection = await session.call('TestSessionConnection', PORTAL + '/');
  check('TestSessionConnection: the session is valid', connection.ok?.success === true &&
    connection.ok?.session_valid === true && connection.ok?.status_code === 200, JSON.stringify(connection));

  // WebDriver hands results over with their keys in no particular order: compare by key.
  const grades = await session.call('FetchStudentGrades', PORTAL + '/');
  const want = expectedGrades(worldStartMs);
  const gotGrades = (grades.ok ?? []).map((g) => Object.fromEntries(Object.keys(want[0]).map((k) => [k, g[k]])));
  check('FetchStudentGrades answers Anna\'s grades', Array.isArray(grades.ok) &&
    grades.ok.every((g) => Object.keys(g).length === Object.keys(want[0]).length) &&
    JSON.stringify(gotGrades) === JSON.stringify(want), JSON.stringify(grades));

  const exams = await session.call('FetchStudentExams', PORTAL + '/');
  const got = (exams.ok ?? []).map((e) => ({ name: e.name, ects: e.ects, starts: String(e.startsAt).slice(0, 16),
    ends: String(e.endsAt).slice(0, 16) }));
  check('FetchStudentExams answers Anna\'s exam dates in both studies', JSON.stringify(got) ===
    JSON.stringify(expectedExams(worldStartMs)), JSON.stringify(exams));
  check('every exam names its study', (exams.ok ?? []).every((e) => e.study), JSON.stringify(exams.ok));
  await session.screenshot(path.join(outDir, 'app-after-imports.png'));
} catch (err) {
  checks.error(err);
} finally {
  if (session) await session.close();
  if (driver) await driver.stop();
  if (testbed) await testbed.stop();
}
checks.finish();
