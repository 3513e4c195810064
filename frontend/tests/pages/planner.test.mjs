// Page tests of the plan form in headless Chromium: the native side is the scriptable bridge
// double, the account backend a routed double of its HTTP answers.
//
// TAVOLENDA_FRONTEND_DIST: the built front end (a staging build); TAVOLENDA_PAGES_OUT: where
// screenshots go.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { calls, emitEvent, installBridgeDouble, release, setAnswer, waitForHeld } from './bridge-double.mjs';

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
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  mkdirSync(out, { recursive: true });
});
after(async () => {
  await browser?.close();
});

// Opens the page signed in on the dashboard with the given native answers.
async function openDashboard({ locale = 'de-AT', methods = {}, clock = false } = {}) {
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
  if (clock) await page.clock.install();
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

const phase = (page) => page.$eval('#planner-bento-container', (e) => [e.dataset.planPhase, e.dataset.planUnclear]);
const codes = (page) => page.$$eval('#status-log .log-line', (ls) => ls.map((l) => l.dataset.code || null));
const waitForCode = (page, code) => page.waitForFunction((c) => [...document.querySelectorAll('#status-log .log-line')].some((l) => l.dataset.code === c), code);
const text = (page, sel) => page.$eval(sel, (e) => (e.hidden ? null : e.textContent));

// Picks 5141 and backup 5142 with the keyboard only.
async function pickByKeyboard(page) {
  await page.waitForFunction(() => document.getElementById('catalog-status')?.textContent.length > 0);
  await page.focus('#target-lv');
  await page.keyboard.type('514');
  await page.waitForSelector('#target-lv-list:not([hidden]) [role="option"]');
  const offered = await page.$$eval('#target-lv-list [role="option"]', (os) => os.map((o) => [o.dataset.number, o.getAttribute('aria-disabled')]));
  assert.deepEqual(offered, [['5141', null], ['5142', null], ['5143', null], ['5144', 'true']]);
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.getAttribute('#target-lv', 'aria-activedescendant'), 'target-lv-list-option-0');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#target-lv'), '5141');
  // Backup: the toggle, then the field lists the eligible backups on focus (5143 opens a minute later).
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'toggle-fallback');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'fallback-lv');
  await page.waitForSelector('#fallback-lv-list:not([hidden]) [role="option"]');
  assert.deepEqual(await page.$$eval('#fallback-lv-list [role="option"]', (os) => os.map((o) => o.dataset.number)), ['5142']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#fallback-lv'), '5142');
}

describe('plan form', () => {
  for (const [locale, lang, selected] of [
    ['de-AT', 'de', 'LV 5141 ausgewählt. Öffnungszeit automatisch aus LPIS übernommen.'],
    ['en-GB', 'en', 'Course 5141 selected. Opening time taken over from LPIS automatically.'],
  ]) {
    it(`is prepared and started by keyboard only, then cancelled (${lang})`, async () => {
      const { page, context, errors } = await openDashboard({ locale, methods: { StartPlan: { hold: true }, CancelPlan: { value: { code: 'cancelled' } } } });
      await pickByKeyboard(page);
      assert.equal(await page.textContent('#target-lv-status'), selected);
      assert.equal(await page.inputValue('#start-date'), `${YEAR}-03-02`);
      assert.equal(await page.inputValue('#start-time'), '14:00:00');
      await page.screenshot({ path: path.join(out, `plan-form-${lang}.png`) });
      await page.focus('#btn-start-sniper');
      await page.keyboard.press('Enter');
      await waitForHeld(page, 'StartPlan');
      assert.deepEqual(await phase(page), ['starting', 'false']);
      assert.equal(await page.isDisabled('#btn-start-sniper'), true);
      for (const id of ['target-lv', 'fallback-lv', 'start-date', 'start-time', 'btn-refresh-course-catalog', 'toggle-fallback', 'btn-clear-log']) {
        assert.equal(await page.isDisabled(`#${id}`), true, id);
      }
      const [[, [request]]] = await calls(page, 'StartPlan');
      assert.equal(request.start_time, `${YEAR}-03-02 14:00:00`);
      assert.deepEqual([request.target_lv, request.fallback_lv, request.target_url, request.fallback_url], ['5141', '5142', PAGE, PAGE]);
      assert.match(request.plan_id, /^[0-9a-f-]{36}$/);
      assert.ok(request.access_token.length > 10);
      await release(page, 'StartPlan', { value: { started: true, code: 'started', planId: request.plan_id } });
      await page.waitForFunction(() => document.getElementById('planner-bento-container').dataset.planPhase === 'armed');
      assert.equal(await page.isDisabled('#btn-start-sniper'), false);
      assert.deepEqual((await codes(page)).slice(-2), ['checkingEnrollment', 'scheduled']);
      await emitEvent(page, 'log', { type: 'info', message: 'Armed. Waiting for scheduled enrollment opening in 1m59s.' });
      await waitForCode(page, 'waitingForStart');
      await page.screenshot({ path: path.join(out, `plan-armed-${lang}.png`) });
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.getElementById('planner-bento-container').dataset.planPhase === 'idle');
      assert.deepEqual(await calls(page, 'CancelPlan'), [['CancelPlan', [request.access_token, request.plan_id]]]);
      // Unlocking gives every control back, the university panel's too.
      for (const id of ['target-lv', 'fallback-lv', 'start-date', 'btn-uni-connect', 'btn-edit-portal', 'btn-clear-log']) {
        assert.equal(await page.isDisabled(`#${id}`), false, id);
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  for (const [locale, lang] of [['de-AT', 'de'], ['en-GB', 'en']]) {
    it(`shows each rejection in its place (${lang})`, async () => {
      const { page, context, errors } = await openDashboard({ locale, methods: { StartPlan: { value: { started: false, code: 'x' } } } });
      await pickByKeyboard(page);
      const cases = [
        ['lpis_login_required', '#planner-session-error', { de: 'Bitte bei WU anmelden', en: 'Please sign in to WU' }],
        ['invalid_course', '#planner-course-error', { de: 'Bitte wähle eine aktuelle LV aus der Liste. Aktualisiere sie bei Bedarf.', en: 'Please choose a current course from the list. Refresh it if needed.' }],
        ['fallback_mismatch', '#planner-fallback-error', { de: 'Bitte wähle eine passende Ersatz-LV aus der Liste oder entferne die Eingabe.', en: 'Please choose an eligible backup course from the list or clear the input.' }],
        ['rate_limited', '#planner-start-error', { de: 'Bitte warte einen Moment und versuche es erneut.', en: 'Please wait a moment and try again.' }],
        ['plan_cancelled', '#planner-start-error', { de: 'Dieser Auftrag wurde bereits gestartet oder storniert. Prüfe die Aktivitäten.', en: 'This enrollment was already started or cancelled. Check the activity log.' }],
        ['', '#planner-start-error', { de: 'Die Startprüfung konnte nicht abgeschlossen werden. Prüfe deine Verbindung und versuche es erneut.', en: 'The start check could not be completed. Check your connection and try again.' }],
      ];
      for (const [code, where, texts] of cases) {
        await setAnswer(page, 'StartPlan', { value: { Started: false, Code: code } });
        await page.click('#btn-start-sniper');
        await page.waitForFunction((sel) => !document.querySelector(sel).hidden, where);
        assert.equal(await text(page, where), texts[lang], code);
        assert.deepEqual(await phase(page), ['idle', 'false']);
        if (code === 'invalid_course') await page.screenshot({ path: path.join(out, `plan-rejected-${lang}.png`) });
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it('blocks the start on the form and on a moment that does not exist in Vienna', async () => {
    const { page, context } = await openDashboard({ locale: 'en-GB', methods: { StartPlan: { value: { started: false, code: 'x' } } } });
    await page.waitForFunction(() => document.getElementById('catalog-status')?.textContent.length > 0);
    await page.click('#btn-start-sniper');
    assert.equal(await text(page, '#planner-course-error'), 'No course selected yet. Search by name or number and choose a result.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'target-lv');
    assert.equal(await page.getAttribute('#target-lv', 'aria-invalid'), 'true');
    assert.equal((await codes(page)).at(-1), 'lvRequired');
    // Typing the exact number and Enter selects it; the spring gap is refused.
    await page.keyboard.type('5141');
    assert.equal(await text(page, '#planner-course-error'), null);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Enter');
    await page.fill('#start-date', `${YEAR}-03-29`.replace(/-\d\d$/, `-${lastSundayOfMarch(YEAR)}`));
    await page.fill('#start-time', '02:30:00');
    await page.click('#btn-start-sniper');
    assert.equal(await text(page, '#planner-timing-error'), 'Please enter a valid date and time.');
    assert.deepEqual(await calls(page, 'StartPlan'), []);
    await context.close();
  });
});

function lastSundayOfMarch(year) {
  const d = new Date(Date.UTC(year, 2, 31));
  return String(31 - d.getUTCDay()).padStart(2, '0');
}

// Selects 5141 by typing its number and starts; the double accepts the plan.
async function armPlan(page) {
  await page.waitForFunction(() => document.getElementById('catalog-status')?.textContent.length > 0);
  await page.focus('#target-lv');
  await page.keyboard.type('5141');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Enter');
  await page.click('#btn-start-sniper');
  await page.waitForFunction(() => document.getElementById('planner-bento-container').dataset.planPhase === 'armed');
}

const RESULT = (attrs) =>
  `<!DOCTYPE html><html><body ${attrs}><script>parent.bad = 1</script><form action="https://evil.example"></form>` +
  '<div class="row"><span class="label">Kurs</span><span class="value">5141 PI Statistik</span></div>' +
  '<div class="row"><span class="label">Anmeldung gestartet</span><span class="value">02.03.2027 14:00:00</span></div>' +
  '<div class="row"><span class="label">Timestamp</span><span class="value">02.03.2027 14:00:01</span></div></body></html>';

describe('results', () => {
  for (const [locale, lang, attrs, title] of [
    ['de-AT', 'de', '', 'Erfolgreich angemeldet'],
    ['en-GB', 'en', '', 'Successfully enrolled'],
    ['de-AT', 'de-waitlist', `data-enrollment-outcome="waitlisted" data-waitlisted-lvs='["5141"]'`, 'Auf der Warteliste eingetragen'],
    ['en-GB', 'en-waitlists', `data-enrollment-outcome="waitlisted" data-waitlisted-lvs='["5141","5142"]'`, 'Added to both waitlists'],
  ]) {
    it(`success shows the confirmation page (${lang})`, async () => {
      const { page, context, errors } = await openDashboard({ locale, methods: { StartPlan: { value: { started: true, code: 'started' } } } });
      await armPlan(page);
      await emitEvent(page, 'snipe_success', RESULT(attrs));
      await page.waitForSelector('#mini-browser:not([hidden])');
      assert.deepEqual(await phase(page), ['idle', 'false']);
      assert.equal(await page.getAttribute('#mini-browser', 'sandbox'), '');
      const srcdoc = await page.getAttribute('#mini-browser', 'srcdoc');
      assert.ok(srcdoc.includes(`<h1>${title}</h1>`), srcdoc);
      assert.ok(!/<script|<form|evil/i.test(srcdoc));
      // The frame shows the page (waits until its document is there).
      assert.equal(await page.frameLocator('#mini-browser').locator('h1').textContent(), title);
      assert.equal(await page.evaluate(() => window.bad), undefined);
      assert.equal(await page.isVisible('#btn-view-target'), true);
      assert.equal(await page.isDisabled('#target-lv'), false);
      await page.screenshot({ path: path.join(out, `plan-success-${lang}.png`) });
      await page.click('#btn-view-target');
      assert.equal((await calls(page, 'ShowLPISBrowser')).length, 1);
      await page.click('#btn-back-to-activity');
      assert.equal(await page.isVisible('#status-log'), true);
      assert.equal(await page.isVisible('#mini-browser'), false);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  for (const [label, lvs, expected] of [
    ['two waiting lists', ['5141', '5142'], ['waitlistsConfirmed', 'uncertain']],
    ['three numbers (ignored)', ['5141', '5142', '5143'], ['uncertain']],
    ['malformed numbers (ignored)', 'x', ['uncertain']],
  ]) {
    it(`an unclear result with ${label} stays unclear`, async () => {
      const { page, context, errors } = await openDashboard({ locale: 'de-AT', methods: { StartPlan: { value: { started: true } } } });
      await armPlan(page);
      await emitEvent(page, 'snipe_uncertain', { reason: 'no confirmation', targetLv: '5141', isFallback: false, waitlistedLvs: lvs });
      await waitForCode(page, 'uncertain');
      assert.deepEqual(await phase(page), ['idle', 'true']);
      const lines = await page.$$eval('#status-log .log-line', (ls) => ls.map((l) => [l.dataset.code, l.querySelector('.log-text').textContent]));
      assert.deepEqual(lines.slice(-expected.length).map((l) => l[0]), expected);
      if (expected.length === 2) assert.equal(lines.at(-2)[1], 'Bestätigte Wartelisteneinträge: 5141, 5142. Ein fixer LV-Platz ist noch nicht zugeteilt.');
      assert.equal(await page.isVisible('#btn-view-target'), true);
      if (expected.length === 2) await page.screenshot({ path: path.join(out, 'plan-uncertain-de.png') });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it('a failure ends the plan', async () => {
    const { page, context } = await openDashboard({ locale: 'en-GB', methods: { StartPlan: { value: { started: true } } } });
    await armPlan(page);
    await emitEvent(page, 'snipe_fail', { reason: 'closed' });
    await page.waitForFunction(() => document.getElementById('planner-bento-container').dataset.planPhase === 'idle');
    assert.equal(await page.textContent('#btn-start-sniper'), 'Plan enrollment');
    assert.equal(await page.getAttribute('[data-mascot]', 'data-state'), 'sleep');
    await context.close();
  });
});

describe('cancel', () => {
  // [label, answers, resumed after a restart, expected phase afterwards, CancelPlan calls, last log code]
  for (const [label, methods, resumed, after, cancelCalls, lastCode] of [
    ['after a restart asks ActivePlan for the id', { ActivePlan: { value: { planId: 'p-9', runPhase: 'waiting', targetLv: '5141' } }, CancelPlan: { value: { code: 'cancelled' } } }, true, 'idle', [['', 'p-9']], 'resumed'],
    ['after a restart with no active run ends the plan without CancelPlan', { ActivePlan: { value: { planId: '', runPhase: 'none', targetLv: '' } }, CancelPlan: { value: { code: 'invalid_request' } } }, true, 'idle', [], 'resumed'],
    ['a tombstoned plan ends', { CancelPlan: { value: { Code: 'tombstoned' } } }, false, 'idle', 1, 'scheduled'],
    ['already submitted stays active', { CancelPlan: { value: { code: 'already_submitted' } } }, false, 'armed', 1, 'alreadySubmitted'],
    ['a failing call stays active', { CancelPlan: { error: 'broken pipe' } }, false, 'armed', 1, 'cancelFailed'],
    ['a refused cancel shows its message and stays active', { CancelPlan: { value: { code: 'account_unverified' } } }, false, 'armed', 1, 'scheduled'],
  ]) {
    it(label, async () => {
      const { page, context, errors } = await openDashboard({
        locale: 'en-GB',
        methods: { StartPlan: { value: { started: true } }, IsEnrollmentActive: { value: resumed }, ...methods },
      });
      if (resumed) {
        await page.waitForFunction(() => document.getElementById('planner-bento-container').dataset.planPhase === 'armed');
        // Without a session token in this state the page sends an empty text.
      } else {
        await armPlan(page);
      }
      await page.focus('#btn-start-sniper');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => !document.getElementById('btn-start-sniper').disabled);
      await page.waitForFunction((p) => document.getElementById('planner-bento-container').dataset.planPhase === p, after);
      const made = await calls(page, 'CancelPlan');
      if (Array.isArray(cancelCalls)) assert.deepEqual(made.map((c) => ['', c[1][1]]), cancelCalls);
      else assert.equal(made.length, cancelCalls);
      // A resumed plan was announced at start-up, before the sign-in line.
      if (resumed) assert.ok((await codes(page)).includes('resumed'));
      else assert.equal((await codes(page)).at(-1), lastCode);
      if (label.startsWith('a refused')) {
        assert.equal(await text(page, '#planner-start-error'), 'Your account could not be verified. Please sign in again.');
      }
      assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-start-sniper');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('missing and malformed native answers', () => {
  it('without StartPlan the start is refused in place and nothing locks', async () => {
    const { page, context, errors } = await openDashboard({ locale: 'de-AT', methods: { StartPlan: null, IsEnrollmentActive: null, RecoverPlans: null } });
    await page.waitForFunction(() => document.getElementById('catalog-status')?.textContent.length > 0);
    await page.focus('#target-lv');
    await page.keyboard.type('5141');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Enter');
    await page.click('#btn-start-sniper');
    await page.waitForSelector('#planner-start-error:not([hidden])');
    assert.equal(await text(page, '#planner-start-error'), 'Die Startprüfung konnte nicht abgeschlossen werden. Prüfe deine Verbindung und versuche es erneut.');
    assert.deepEqual(await phase(page), ['idle', 'false']);
    assert.equal(await page.isDisabled('#target-lv'), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('without catalog methods the form stays usable and empty', async () => {
    const { page, context, errors } = await openDashboard({ methods: { GetCourseCatalog: null, LoadCourseCatalog: null, RefreshCourseCatalog: null } });
    await page.focus('#target-lv');
    await page.keyboard.type('51');
    assert.equal(await page.textContent('#target-lv-status'), 'Keine passende LV-Nummer gefunden.');
    await page.click('#btn-refresh-course-catalog');
    assert.deepEqual(errors, []);
    await context.close();
  });

  for (const [label, methods, event] of [
    ['a start answer that is no record', { StartPlan: { value: 'yes' } }, null],
    ['a catalog that is no catalog', { GetCourseCatalog: { value: { courses: 'many' } }, LoadCourseCatalog: { value: [1, 2] }, RefreshCourseCatalog: { value: null } }, null],
    ['a success payload that is no document', { StartPlan: { value: { started: true } } }, ['snipe_success', { html: 42 }]],
  ]) {
    it(`survives ${label}`, async () => {
      const { page, context, errors } = await openDashboard({ locale: 'en-GB', methods });
      await page.waitForFunction(() => document.getElementById('catalog-status')?.textContent.length > 0);
      if (event) {
        await armPlan(page);
        await emitEvent(page, ...event);
        await page.waitForSelector('#mini-browser:not([hidden])');
        const srcdoc = await page.getAttribute('#mini-browser', 'srcdoc');
        assert.ok(srcdoc.includes('You can find the details on your university target page.'));
      } else if (methods.StartPlan) {
        await page.focus('#target-lv');
        await page.keyboard.type('5141');
        await page.keyboard.press('Escape');
        await page.keyboard.press('Enter');
        await page.click('#btn-start-sniper');
        await page.waitForSelector('#planner-start-error:not([hidden])');
        assert.deepEqual(await phase(page), ['idle', 'false']);
      } else {
        assert.equal(await page.textContent('#catalog-status'), 'Courses could not be refreshed right now. We will retry automatically.');
      }
      const stored = await page.evaluate(() => Object.keys(sessionStorage).filter((k) => k.startsWith('tavolenda_')));
      assert.ok(stored.every((k) => k === 'tavolenda_target_lv' || k === 'tavolenda_fallback_lv'), stored.join());
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('catalog timers', () => {
  it('refreshes quietly on the page clock when nothing is selected and the catalog is old', async () => {
    const { page, context, errors } = await openDashboard({ clock: true });
    await page.waitForFunction(() => document.getElementById('catalog-status')?.textContent.length > 0);
    const loads = async () => (await calls(page, 'LoadCourseCatalog')).length;
    const before = await loads();
    // The stored university session counts as working, so only the age rule applies.
    await page.evaluate(() => localStorage.setItem('wu_login_success', 'true'));
    await page.clock.runFor(5 * 60_000);
    assert.equal(await loads(), before);
    await page.clock.runFor(6 * 60_000);
    await page.waitForFunction((n) => window.__double.calls.filter((c) => c[0] === 'LoadCourseCatalog').length > n, before);
    // With a course selected, age alone does not refresh.
    await page.focus('#target-lv');
    await page.keyboard.type('5141');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Enter');
    const selected = await loads();
    await page.clock.runFor(12 * 60_000);
    assert.equal(await loads(), selected);
    assert.equal(await page.textContent('#catalog-status'), '4 LVs hinzugefügt. Stand: 01.12.' + String(YEAR - 1).slice(2) + ', 10:00 (Wien).');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
