// Page tests of the plan form in headless Chromium: the native side is the scriptable bridge
// double, the account backend a routed double of its HTTP answers.
//
// TAVOLENDA_FRONTEND_DIST: the built front end (a staging build); TAVOLENDA_PAGES_OUT: where
// screenshots go.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { calls, emitEvent, installBridgeDouble, release, setAnswer, waitForHeld } from '/work/wt-f16plan/frontend/tests/pages/bridge-double.mjs';

const dist = process.env.TAVOLENDA_FRONTEND_DIST;
const out = process.env.TAVOLENDA_PAGES_OUT || path.resolve('pages-output');
if (!dist) throw new Error('TAVOLENDA_FRONTEND_DIST is not set');
const ORIGIN = 'http://tavolenda.test';
const ENV = JSON.parse(readFileSync(path.join(dist, 'environment.json'), 'utf8')).environment;
const BACKEND = JSON.parse(readFileSync(path.resolve('../config/environments.json'), 'utf8'))[ENV].supabaseUrl;
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.wav': 'audio/wav' };

const USER_ID = '6f1c8a52-0d7e-4c1b-9a55-2b1f0c7d9e10';
const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
const jwt = () => `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64({ sub: USER_ID, exp: Math.floor(Date.now() / 1000) + 3600, role: 'authenticated' })}.c2ln`;
const user = { id: USER_ID, aud: 'authenticated', email: 'anna@example.at', email_confirmed_at: '2026-10-01T00:00:00Z', created_at: '2026-10-01T00:00:00Z', app_metadata: { provider: 'email', providers: ['email'] }, user_metadata: {}, identities: [] };

const PAGE = 'https://lpis.example/anmeldung?page=7';
// Openings a year ahead, so the courses stay current whenever the test runs.
const YEAR = new Date().getUTCFullYear() + 1;
const OPENS = `${YEAR}-03-02T14:00:00+01:00`;
const SEMESTER = `SS ${YEAR}`;
const COURSES = [
  { number: '5141', type: 'PI', title: 'Statistik', semester: SEMESTER, status: 'upcoming', opens_at: OPENS, target_url: PAGE, free_seats: 12, total_seats: 40 },
  { number: '5142', type: 'PI', title: 'Statistik Gruppe B', semester: SEMESTER, status: 'upcoming', opens_at: OPENS, target_url: PAGE },
  { number: '5143', type: 'VUE', title: 'Buchhaltung', semester: SEMESTER, status: 'upcoming', opens_at: `${YEAR}-03-02T14:01:00+01:00`, target_url: PAGE },
  { number: '5144', type: 'VUE', title: 'Recht', semester: SEMESTER, status: 'closed', opens_at: OPENS, target_url: PAGE },
];
const CATALOG = { courses: COURSES, refreshed_at: `${YEAR - 1}-12-01T10:00:00+01:00`, pages_scanned: 1, partial: false, cached: true };

const BASE_METHODS = {
  GetEnvironment: { value: ENV },
  GetCourseCatalog: { value: CATALOG },
  LoadCourseCatalog: { value: CATALOG },
  RefreshCourseCatalog: { value: CATALOG },
  IsEnrollmentActive: { value: false },
  RecoverPlans: { value: { resolved: 0, pending: 0 } },
  ActivePlan: { value: { planId: '', runPhase: 'none', targetLv: '' } },
  ShowLPISBrowser: { value: null },
};

let browser;
const setup = (async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  mkdirSync(out, { recursive: true });
});

// Opens the page signed in on the dashboard with the given native answers.
async function openDashboard({ locale = 'de-AT', methods = {} } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1280, height: 900 } });
  await context.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.join(dist, rel);
    if (!file.startsWith(path.resolve(dist))) return route.fulfill({ status: 404 });
    try {
      route.fulfill({ status: 200, body: readFileSync(file), contentType: TYPES[path.extname(file)] || 'application/octet-stream' });
    } catch {
      route.fulfill({ status: 404, body: 'not found' });
    }
  });
  await context.route((url) => !url.href.startsWith(ORIGIN) && !url.href.startsWith(BACKEND), (route) => route.abort());
  await context.route(`${BACKEND}/**`, (route) => {
    const url = new URL(route.request().url());
    const json = (status, body) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
    if (url.pathname === '/auth/v1/token') return json(200, { access_token: jwt(), refresh_token: 'refresh-1', token_type: 'bearer', expires_in: 3600, expires_at: Math.floor(Date.now() / 1000) + 3600, user });
    if (url.pathname === '/auth/v1/user') return json(200, user);
    if (url.pathname === '/rest/v1/profiles') return json(200, [{ id: USER_ID, legal_accepted_at: '2026-10-20T00:00:00Z', legal_terms_version: '2026-10-19.2', privacy_notice_version: '2026-10-19.2' }]);
    if (url.pathname === '/rest/v1/rpc/get_telemetry_consent') return json(200, { analytics: false, diagnostics: false, replay: false, decided: true, revision: 1 });
    return json(404, {});
  });
  const spec = { methods: { ...BASE_METHODS, ...methods } };
  for (const [name, answer] of Object.entries(spec.methods)) if (answer === null) delete spec.methods[name];
  await installBridgeDouble(context, spec);
  // The student chose WU Wien before (the university selection is stored per account).
  await context.addInitScript((id) => {
    if (window.top === window) localStorage.setItem(`tavolenda:university:${id}`, 'wu');
  }, USER_ID);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${ORIGIN}/index.html`);
  await page.waitForFunction(() => document.getElementById('init-screen').hidden);
  await page.focus('#login-email');
  await page.keyboard.type('anna@example.at');
  await page.keyboard.press('Tab');
  await page.keyboard.type('Richtig1!');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('dashboard-screen').hidden);
  return { page, context, errors };
}



await setup();
const { page, context, errors } = await openDashboard({ methods: { StartPlan: { value: { started: false, code: 'rate_limited' } } } });
page.on('console', (m) => console.log('console', m.type(), m.text()));
await page.waitForFunction(() => document.getElementById('catalog-status')?.textContent.length > 0);
await page.focus('#target-lv');
await page.keyboard.type('5141');
await page.keyboard.press('Enter');
await page.click('#btn-start-sniper');
await page.waitForTimeout(1500);
console.log(await page.evaluate(() => ({ phase: document.getElementById('planner-bento-container').dataset.planPhase, err: document.getElementById('planner-start-error').outerHTML, calls: window.__double.calls.map(c=>JSON.stringify(c)).slice(-3), log: [...document.querySelectorAll('#status-log .log-line')].map(l => l.dataset.code + ':' + l.textContent) })));
console.log(errors);
await page.screenshot({ path: '/work/wt-f16plan/build/debug.png' });
await browser.close();
