// Page tests of the built front end in headless Chromium, with the native side replaced by a
// double of the bridge contract (window.tavolenda.App / window.tavolenda.runtime).
//
// TAVOLENDA_FRONTEND_DIST: the built front end (a staging build); TAVOLENDA_PAGES_OUT: where
// screenshots go.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { installBridgeDouble } from './bridge-double.mjs';

const dist = process.env.TAVOLENDA_FRONTEND_DIST;
const out = process.env.TAVOLENDA_PAGES_OUT || path.resolve('pages-output');
if (!dist) throw new Error('TAVOLENDA_FRONTEND_DIST is not set');
const ORIGIN = 'http://tavolenda.test';
// The environment the front end was built for; the native double answers it (or the other one).
const ENV = JSON.parse(readFileSync(path.join(dist, 'environment.json'), 'utf8')).environment;
const OTHER_ENV = ENV === 'staging' ? 'production' : 'staging';
const TITLE = ENV === 'staging' ? '[Staging] Tavolenda' : 'Tavolenda';
const LANG_KEY = ENV === 'staging' ? 'tavolenda:staging:tavolenda_lang' : 'tavolenda_lang';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.wav': 'audio/wav' };
const CONFIG_TEXT = 'Die App-Konfiguration stimmt nicht mit dem Backend überein. Bitte installiere die passende Version.';

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  mkdirSync(out, { recursive: true });
});
after(async () => {
  await browser?.close();
});

// spec.bridge: false = ordinary browser; otherwise spec.environment is what GetEnvironment answers
// (null: never answers; undefined: the method is missing) and spec.methods the other answers
// (see bridge-double.mjs).
async function open(spec, { locale = 'en-US', clock = false } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1024, height: 768 } });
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
  await context.route((url) => !url.href.startsWith(ORIGIN), (route) => route.abort());
  await installBridgeDouble(context, spec);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  await page.goto(`${ORIGIN}/index.html`);
  return { page, context, errors };
}

const visibleScreens = (page) =>
  page.evaluate(() =>
    ['init-screen', 'login-screen', 'legal-consent-screen', 'dashboard-screen', 'update-required-screen'].filter(
      (id) => !document.getElementById(id).hidden,
    ),
  );

async function waitForFirstScreen(page) {
  await page.waitForFunction(() => document.getElementById('init-screen').hidden);
  return visibleScreens(page);
}

describe('start-up', () => {
  it('reaches the first screen when both halves match, and the native log feeds the activity log', async () => {
    const { page, context, errors } = await open({ bridge: true, environment: ENV });
    assert.deepEqual(await waitForFirstScreen(page), ['login-screen']);
    assert.equal(await page.title(), TITLE);
    await page.evaluate(() => window.__double.emit('log', { type: 'warning', message: 'Server sagt HTTP 503' }));
    await page.evaluate(() => window.__double.emit('log', { type: 'success', message: 'Platz gesichert' }));
    const lines = await page.$$eval('#status-log .log-line', (ls) =>
      ls.map((l) => [l.querySelector('.log-label').textContent, l.querySelector('.log-text').textContent]));
    assert.deepEqual(lines, [
      ['Done', 'The app is ready.'],
      ['Attention', 'That did not work right now. Check your connection and try again.'],
      ['Done', 'Platz gesichert'],
    ]);
    const calls = await page.evaluate(() => window.__double.calls);
    assert.deepEqual(calls.filter((c) => c[0] === 'GetEnvironment'), [['GetEnvironment', []]]);
    await page.waitForTimeout(600);
    await page.screenshot({ path: path.join(out, 'login-screen-en.png') });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('works in an ordinary browser without the native side', async () => {
    const { page, context, errors } = await open({ bridge: false });
    assert.deepEqual(await waitForFirstScreen(page), ['login-screen']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  for (const [name, spec] of [
    [`a native side of the ${OTHER_ENV} profile`, { bridge: true, environment: OTHER_ENV }],
    ['a shell without GetEnvironment', { bridge: true }],
  ]) {
    it(`stays on the init screen with the configuration text for ${name}`, async () => {
      const { page, context } = await open(spec, { clock: true });
      await page.waitForFunction((t) => document.getElementById('init-message').textContent === t, CONFIG_TEXT);
      await page.clock.runFor(20_000); // the 15-second timer must not move on
      assert.deepEqual(await visibleScreens(page), ['init-screen']);
      assert.equal(await page.$eval('#init-message', (e) => e.textContent), CONFIG_TEXT);
      await context.close();
    });
  }

  it('gives up on a native side that never answers after 12 seconds', async () => {
    const { page, context } = await open({ bridge: true, environment: null }, { clock: true });
    // The installed clock also moves with real time, so the margins allow a slow machine.
    await page.clock.runFor(9_000);
    assert.notEqual(await page.$eval('#init-message', (e) => e.textContent), CONFIG_TEXT);
    await page.clock.runFor(4_000);
    await page.waitForFunction((t) => document.getElementById('init-message').textContent === t, CONFIG_TEXT);
    assert.deepEqual(await visibleScreens(page), ['init-screen']);
    await context.close();
  });
});

describe('texts', () => {
  it('follows the browser language, then the stored choice', async () => {
    const { page, context } = await open({ bridge: true, environment: ENV }, { locale: 'de-AT' });
    await waitForFirstScreen(page);
    assert.equal(await page.getAttribute('html', 'lang'), 'de');
    assert.equal(await page.textContent('#login-screen h1'), 'Willkommen bei Tavolenda');
    await page.screenshot({ path: path.join(out, 'login-screen-de.png') });
    await page.click('button[data-lang="en"]');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.textContent('#login-screen h1'), 'Welcome to Tavolenda');
    assert.equal(await page.getAttribute('button[data-lang="en"]', 'aria-pressed'), 'true');
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), LANG_KEY), 'en');
    await page.reload();
    await waitForFirstScreen(page);
    assert.equal(await page.textContent('#login-screen h1'), 'Welcome to Tavolenda');
    await context.close();
  });
});

describe('links', () => {
  it('opens web links in the system browser instead of the window', async () => {
    const { page, context } = await open({ bridge: true, environment: ENV });
    await waitForFirstScreen(page);
    await page.evaluate(() => {
      const a = document.createElement('a');
      a.href = 'https://tavolenda.app/impressum';
      a.id = 'ext';
      a.textContent = 'Impressum';
      document.querySelector('.login-foot').appendChild(a);
    });
    await page.click('#ext');
    const calls = await page.evaluate(() => window.__double.calls.filter((c) => c[0] === 'BrowserOpenURL'));
    assert.deepEqual(calls, [['BrowserOpenURL', 'https://tavolenda.app/impressum']]);
    assert.equal(page.url(), `${ORIGIN}/index.html`);
    await context.close();
  });
});

describe('login card', () => {
  const backend = JSON.parse(readFileSync(path.resolve('../config/environments.json'), 'utf8'))[ENV].supabaseUrl;

  for (const [locale, lang, wrongText, codeTitle] of [
    ['de-AT', 'de', 'Ungültige E-Mail oder falsches Passwort.', 'E-Mail bestätigen'],
    ['en-GB', 'en', 'Invalid e-mail or wrong password.', 'Confirm your e-mail'],
  ]) {
    it(`is usable by keyboard (${lang})`, async () => {
      const { page, context, errors } = await open({ bridge: true, environment: ENV }, { locale });
      // The account backend double: every password sign-in is refused as wrong, sign-up answers
      // with a new unconfirmed user.
      const seen = [];
      await context.route(`${backend}/**`, (route) => {
        const url = new URL(route.request().url());
        seen.push(url.pathname);
        if (url.pathname === '/auth/v1/token') {
          return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ code: 'invalid_credentials', error_code: 'invalid_credentials', msg: 'Invalid login credentials' }) });
        }
        if (url.pathname === '/auth/v1/signup') {
          return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ id: '6f1c8a52-0d7e-4c1b-9a55-2b1f0c7d9e10', email: 'new@example.at', identities: [{ provider: 'email' }], app_metadata: { provider: 'email' }, user_metadata: {}, aud: 'authenticated', created_at: new Date().toISOString() }) });
        }
        return route.fulfill({ status: 404, body: '{}' });
      });
      assert.deepEqual(await waitForFirstScreen(page), ['login-screen']);
      await page.focus('#login-email');
      await page.keyboard.type('anna@example.at');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'login-password');
      await page.keyboard.type('wrong');
      await page.keyboard.press('Enter');
      await page.waitForFunction((t) => document.getElementById('login-error').textContent === t, wrongText);
      assert.ok(seen.includes('/auth/v1/token'));
      // The focus ring is visible on keyboard focus.
      await page.keyboard.press('Tab');
      const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
      assert.equal(outline, 'solid');
      await page.screenshot({ path: path.join(out, `login-card-error-${lang}.png`) });

      // Registration by keyboard: to the code step; six pasted digits fill all fields.
      await page.focus('#btn-to-signup');
      await page.keyboard.press('Enter');
      await page.focus('#login-email');
      await page.keyboard.press('Control+A');
      await page.keyboard.type('new@example.at');
      await page.keyboard.press('Tab');
      await page.keyboard.type('Abcdef1!');
      await page.focus('#signup-terms');
      await page.keyboard.press('Space');
      await page.focus('#login-email');
      await page.keyboard.press('Enter');
      await page.waitForFunction((t) => document.querySelector('#login-form-host h2')?.textContent === t, codeTitle);
      const digits = await page.$$('.code-digit');
      assert.equal(digits.length, 6);
      assert.equal(await page.evaluate(() => document.activeElement.className), 'code-digit');
      await page.keyboard.type('12');
      assert.equal(await page.evaluate(() => [...document.querySelectorAll('.code-digit')].indexOf(document.activeElement)), 2);
      await page.keyboard.press('Backspace');
      assert.equal(await page.evaluate(() => [...document.querySelectorAll('.code-digit')].map((d) => d.value).join('')), '1');
      await page.screenshot({ path: path.join(out, `login-card-code-${lang}.png`) });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('account routing', () => {
  const backend = JSON.parse(readFileSync(path.resolve('../config/environments.json'), 'utf8'))[ENV].supabaseUrl;
  const USER_ID = '6f1c8a52-0d7e-4c1b-9a55-2b1f0c7d9e10';
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const jwt = () => `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64({ sub: USER_ID, exp: Math.floor(Date.now() / 1000) + 3600, role: 'authenticated' })}.c2ln`;
  const user = { id: USER_ID, aud: 'authenticated', email: 'anna@example.at', email_confirmed_at: '2026-10-01T00:00:00Z', created_at: '2026-10-01T00:00:00Z', app_metadata: { provider: 'email', providers: ['email'] }, user_metadata: {}, identities: [] };

  for (const [label, row, screen] of [
    ['accepted terms lead to the dashboard', [{ id: USER_ID, legal_accepted_at: '2026-10-20T00:00:00Z', legal_terms_version: '2026-10-19.2', privacy_notice_version: '2026-10-19.2' }], 'dashboard-screen'],
    ['a missing profile row keeps the login screen with its text', [], 'login-screen'],
  ]) {
    it(`password sign-in: ${label}`, async () => {
      const { page, context, errors } = await open({ bridge: true, environment: ENV }, { locale: 'de-AT' });
      const seen = [];
      await context.route(`${backend}/**`, (route) => {
        const url = new URL(route.request().url());
        seen.push(`${route.request().method()} ${url.pathname}`);
        const json = (status, body) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
        if (url.pathname === '/auth/v1/token') return json(200, { access_token: jwt(), refresh_token: 'refresh-1', token_type: 'bearer', expires_in: 3600, expires_at: Math.floor(Date.now() / 1000) + 3600, user });
        if (url.pathname === '/auth/v1/user') return json(200, user);
        if (url.pathname === '/rest/v1/profiles') return json(200, row);
        if (url.pathname === '/rest/v1/rpc/get_telemetry_consent') return json(200, { analytics: false, diagnostics: false, replay: false, decided: true, revision: 1 });
        return json(404, {});
      });
      await waitForFirstScreen(page);
      await page.focus('#login-email');
      await page.keyboard.type('anna@example.at');
      await page.keyboard.press('Tab');
      await page.keyboard.type('Richtig1!');
      await page.keyboard.press('Enter');
      if (screen === 'login-screen') {
        await page.waitForFunction(() => document.getElementById('login-error').textContent === 'Nutzerdatenbank-Eintrag fehlt. Bitte den Support kontaktieren.');
      } else {
        await page.waitForFunction((id) => !document.getElementById(id).hidden, screen);
      }
      assert.deepEqual(await visibleScreens(page), [screen]);
      assert.ok(seen.includes('GET /rest/v1/profiles'), seen.join(', '));
      // The session lives in memory only here (no secure store in this double), never in browser storage.
      const stored = await page.evaluate(() => [...Object.keys(localStorage), ...Object.keys(sessionStorage)].filter((k) => k.includes('auth-token')));
      assert.deepEqual(stored, []);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('update screens, maintenance and settings rows', () => {
  const profile = JSON.parse(readFileSync(path.resolve('../config/environments.json'), 'utf8'))[ENV];
  const backend = profile.supabaseUrl;
  const USER_ID = '6f1c8a52-0d7e-4c1b-9a55-2b1f0c7d9e10';
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const jwt = () => `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64({ sub: USER_ID, exp: Math.floor(Date.now() / 1000) + 3600, role: 'authenticated' })}.c2ln`;
  const user = { id: USER_ID, aud: 'authenticated', email: 'anna@example.at', email_confirmed_at: '2026-10-01T00:00:00Z', created_at: '2026-10-01T00:00:00Z', app_metadata: { provider: 'email', providers: ['email'] }, user_metadata: {}, identities: [] };
  const row = { id: USER_ID, legal_accepted_at: '2026-10-20T00:00:00Z', legal_terms_version: '2026-10-19.2', privacy_notice_version: '2026-10-19.2' };
  const gate = (over = {}) => ({ blocked: false, reason: '', currentVersion: '0.3.9', minimumVersion: '0.3.0', latestVersion: '0.4.0', downloadUrl: '', ...over });
  const notes = {
    de: { title: 'Neu in Tavolenda 0.4.0', items: [{ title: 'Wartelisten im Blick', description: 'Du siehst sofort, auf welchem Platz du stehst.', icon: 'waitlist' }, { title: 'Kalender', description: 'Anmeldestarts landen in deinem Kalender.', icon: 'calendar' }] },
    en: { title: 'New in Tavolenda 0.4.0', items: [{ title: 'Waiting lists at a glance', description: 'See your place right away.', icon: 'waitlist' }, { title: 'Calendar', description: 'Registration openings land in your calendar.', icon: 'calendar' }] },
  };
  const maintenance = (over) => ({ schema: 1, environment: ENV, revision: 1, mode: 'normal', pendingSync: false, serverNow: new Date().toISOString(), updatedAt: new Date().toISOString(), messageDe: 'Wir spielen gerade ein Update ein.', messageEn: 'We are installing an update.', ...over });

  // The account backend double (password sign-in with accepted terms) and the maintenance
  // service double answering `status()`.
  let wishes = [];
  async function signedIn(methods, { locale, clock = false, status = () => maintenance({}), signIn = true } = {}) {
    wishes = [];
    const opened = await open({ bridge: true, environment: ENV, methods }, { locale, clock });
    const { page, context } = opened;
    await context.route(`${backend}/**`, (route) => {
      const url = new URL(route.request().url());
      const json = (code, body) => route.fulfill({ status: code, contentType: 'application/json', body: JSON.stringify(body) });
      if (url.pathname === '/auth/v1/token') return json(200, { access_token: jwt(), refresh_token: 'refresh-1', token_type: 'bearer', expires_in: 3600, expires_at: Math.floor(Date.now() / 1000) + 3600, user });
      if (url.pathname === '/auth/v1/user') return json(200, user);
      if (url.pathname === '/rest/v1/profiles') return json(200, [row]);
      if (url.pathname === '/rest/v1/rpc/get_telemetry_consent') return json(200, { analytics: false, diagnostics: false, replay: false, decided: true, revision: 1 });
      if (url.pathname === '/functions/v1/support-notifications') {
        const body = route.request().postDataJSON();
        wishes.push(body);
        return json(200, body.action === 'subscribe' ? { subscribed: true, university: body.university } : { subscribed: false, university: null });
      }
      return json(404, {});
    });
    await context.route(`${profile.maintenanceUrl}/**`, (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: JSON.stringify(status()) }));
    await page.reload();
    await waitForFirstScreen(page);
    if (!signIn) return opened;
    await page.focus('#login-email');
    await page.keyboard.type('anna@example.at');
    await page.keyboard.press('Tab');
    await page.keyboard.type('Richtig1!');
    await page.keyboard.press('Enter');
    return opened;
  }

  for (const [locale, lang, texts] of [
    ['de-AT', 'de', { title: 'Bitte aktualisiere Tavolenda', checking: 'Tavolenda sucht das Update. Bestätige gleich den Update-Hinweis.', downloading: 'Update wird geladen', dialog: 'Update empfohlen', later: 'Später' }],
    ['en-GB', 'en', { title: 'Please update Tavolenda', checking: 'Tavolenda is looking for the update. Confirm the update notice in a moment.', downloading: 'Downloading the update', dialog: 'Update recommended', later: 'Later' }],
  ]) {
    it(`a blocked version gets the update screen, which follows the updater (${lang})`, async () => {
      const { page, context, errors } = await signedIn({
        StartAppUpdater: { value: null },
        CheckForRequiredUpdate: { value: gate({ blocked: true, reason: lang === 'de' ? 'Diese Version kann keine Anmeldungen mehr senden.' : 'This version can no longer send registrations.', latestVersion: '0.4.0' }) },
        AppUpdatePromptAllowed: { value: true },
        AppUpdaterAvailable: { value: true },
        CheckForAppUpdates: { value: null },
      }, { locale });
      await page.waitForFunction(() => !document.getElementById('update-required-screen').hidden);
      assert.deepEqual(await visibleScreens(page), ['update-required-screen']);
      assert.equal(await page.textContent('#update-required-title'), texts.title);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-update-download');
      await page.screenshot({ path: path.join(out, `update-required-${lang}.png`) });
      await page.keyboard.press('Enter');
      await page.waitForFunction((t) => document.getElementById('update-required-hint').textContent.includes(t), texts.checking);
      const calls = await page.evaluate(() => window.__double.calls.map((c) => c[0]));
      assert.ok(calls.includes('CheckForAppUpdates'), calls.join(', '));
      await page.evaluate(() => window.__double.emit('app:update-status', 'downloading'));
      assert.equal(await page.textContent('#update-required-title'), texts.downloading);
      assert.equal(await page.getAttribute('#btn-update-download', 'aria-busy'), 'true');
      await page.screenshot({ path: path.join(out, `update-required-downloading-${lang}.png`) });
      assert.deepEqual(errors, []);
      await context.close();
    });

    it(`a newer version is recommended after 30 seconds; Escape dismisses it (${lang})`, async () => {
      const { page, context, errors } = await signedIn({
        StartAppUpdater: { value: null },
        CheckForRequiredUpdate: { value: gate({ notes }) },
        AppUpdatePromptAllowed: { value: true },
        AppUpdaterAvailable: { value: true },
        AcceptRecommendedUpdate: { value: null },
      }, { locale, clock: true });
      await page.waitForFunction(() => !document.getElementById('dashboard-screen').hidden);
      await page.evaluate(() => document.activeElement?.blur());
      await page.clock.runFor(31_000);
      await page.waitForFunction(() => !document.getElementById('update-recommendation').hidden);
      assert.equal(await page.textContent('#update-recommendation .update-eyebrow'), texts.dialog);
      assert.equal(await page.textContent('#update-recommendation .update-version'), 'TAVOLENDA 0.4.0');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-update-now');
      await page.screenshot({ path: path.join(out, `update-recommendation-${lang}.png`) });
      await page.keyboard.press('Escape');
      assert.equal(await page.isHidden('#update-recommendation'), true);
      const key = ENV === 'staging' ? 'tavolenda:staging:tavolenda:update-dismissed:0.4.0' : 'tavolenda:update-dismissed:0.4.0';
      assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), '1');
      assert.deepEqual(errors, []);
      await context.close();
    });

    it(`the settings rows for university access and help work by keyboard (${lang})`, async () => {
      const { page, context, errors } = await signedIn({ StartAppUpdater: { value: null }, TestSessionConnection: { value: { success: true, session_valid: true } } }, { locale });
      await page.waitForFunction(() => !document.getElementById('dashboard-screen').hidden);
      await page.focus('#btn-settings');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#settings-tab-general');
      await page.focus('#settings-tab-general');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-tab-university');
      assert.equal(await page.isVisible('#settings-panel-university'), true);
      await page.screenshot({ path: path.join(out, `settings-university-${lang}.png`) });
      await page.keyboard.press('End');
      assert.equal(await page.isVisible('#settings-support'), true);
      await page.screenshot({ path: path.join(out, `settings-help-${lang}.png`) });
      await page.focus('#settings-support');
      await page.keyboard.press('Enter');
      const opened = await page.evaluate(() => window.__double.calls.filter((c) => c[0] === 'BrowserOpenURL').map((c) => c[1]));
      assert.equal(opened.length, 1);
      assert.match(opened[0], /^mailto:support@[^?]+\?subject=/);
      assert.deepEqual(errors, []);
      await context.close();
    });

    it(`another university offers the notify card, which stores the wish (${lang})`, async () => {
      const { page, context, errors } = await signedIn({ StartAppUpdater: { value: null }, TestSessionConnection: { value: { success: true, session_valid: false } } }, { locale });
      await page.waitForFunction(() => !document.getElementById('dashboard-screen').hidden);
      await page.focus('#btn-edit-portal');
      await page.keyboard.press('Enter');
      await page.selectOption('#university-select', 'univie');
      await page.waitForSelector('#btn-notify-university');
      await page.focus('#btn-notify-university');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#support-notify-card .notify-done');
      assert.deepEqual(wishes.at(-1), { action: 'subscribe', university: 'univie', language: lang });
      await page.screenshot({ path: path.join(out, `notify-card-${lang}.png`) });
      assert.deepEqual(errors, []);
      await context.close();
    });

    it(`active maintenance covers the page (${lang})`, async () => {
      const { page, context, errors } = await signedIn({}, {
        locale,
        signIn: false,
        status: () => maintenance({ mode: 'active', startsAt: new Date(Date.now() - 60_000).toISOString(), estimatedEndAt: new Date(Date.now() + 3_600_000).toISOString() }),
      });
      await page.waitForFunction(() => document.getElementById('maintenance-host').dataset.presentation === 'screen');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'maintenance-title');
      assert.equal(await page.evaluate(() => document.getElementById('login-screen').hasAttribute('inert')), true);
      await page.screenshot({ path: path.join(out, `maintenance-active-${lang}.png`) });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
