// Page tests of the grade, ECTS and exam cards and dialogs in headless Chromium: a test page
// (campus-harness) is built with the project's bundler and driven by keyboard and pointer.
//
// TAVOLENDA_PAGES_OUT: where screenshots go (default pages-output/campus).
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const here = path.dirname(fileURLToPath(import.meta.url));
const frontend = path.resolve(here, '..', '..');
const out = path.join(process.env.TAVOLENDA_PAGES_OUT || path.join(frontend, 'pages-output'), 'campus');
const ORIGIN = 'http://tavolenda.test';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

let browser;
let dist;
before(async () => {
  // A private folder (mode 0700, random name) for the built test page.
  dist = mkdtempSync(path.join(os.tmpdir(), 'tavolenda-campus-'));
  const config = JSON.parse(readFileSync(path.join(frontend, '..', 'config', 'environments.json'), 'utf8'));
  await build({
    configFile: false,
    logLevel: 'warn',
    root: path.join(here, 'campus-harness'),
    base: './',
    define: { __TAVOLENDA_CONFIG__: JSON.stringify(config), __TAVOLENDA_ENVIRONMENT__: JSON.stringify('staging') },
    build: { outDir: dist, emptyOutDir: true, target: 'es2020' },
  });
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  mkdirSync(out, { recursive: true });
});
after(async () => {
  await browser?.close();
  if (dist) rmSync(dist, { recursive: true, force: true });
});

async function open(data, { lang = 'de', now, guidance = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 }, reducedMotion: 'reduce' });
  await context.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.join(dist, rel);
    if (!file.startsWith(dist)) return route.fulfill({ status: 404 });
    try {
      route.fulfill({ status: 200, body: readFileSync(file), contentType: TYPES[path.extname(file)] || 'application/octet-stream' });
    } catch {
      route.fulfill({ status: 404, body: 'not found' });
    }
  });
  await context.route((url) => !url.href.startsWith(ORIGIN), (route) => route.abort());
  const page = await context.newPage();
  if (now !== undefined) await page.clock.setFixedTime(new Date(now));
  if (guidance) await page.clock.install({ time: new Date('2026-02-01T10:00:00Z') });
  await page.goto(`${ORIGIN}/?lang=${lang}&guidance=${guidance ? 1 : 0}&data=${encodeURIComponent(JSON.stringify(data))}`);
  await page.waitForSelector('body[data-ready="true"]');
  return { page, close: () => context.close() };
}

const DATA = {
  ects: { current: 96, target: 180 },
  grades: {
    records: [
      { name: 'Statistik', grade: 3, ects: 4, date: '01.02.2026' },
      { name: 'Marketing', grade: 5, ects: 6, date: '12.03.2026' },
      { name: 'Wirtschaftsrecht', grade: 1, ects: 8 },
      { name: 'Projektmanagement', grade: 0, ects: 4 },
    ],
  },
  exam: { date: '2026-12-18T15:00:00+01:00', name: 'Mathematik', imports: {} },
};

describe('campus cards and dialogs', () => {
  for (const lang of ['de', 'en']) {
    it(`cards and the ECTS dial by keyboard (${lang})`, async () => {
      const { page, close } = await open(DATA, { lang, now: '2026-12-16T12:00:00Z' });
      try {
        assert.equal(await page.textContent('#status-ects'), '96 / 180');
        assert.equal(await page.textContent('#status-exam'), '2d 2h');
        assert.equal(await page.textContent('#status-gpa'), lang === 'de' ? 'Ø 1,67' : 'Ø 1.67');
        await page.screenshot({ path: path.join(out, `cards-${lang}.png`) });
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-ects');
        await page.keyboard.press('Enter');
        await page.waitForSelector('#ects-dial');
        await page.keyboard.press('Tab'); // from the close button to the dial
        assert.equal(await page.evaluate(() => document.activeElement.id), 'ects-dial');
        for (const [key, value] of [['ArrowUp', '97'], ['PageUp', '107'], ['Home', '0'], ['End', '180'], ['PageDown', '170']]) {
          await page.keyboard.press(key);
          assert.equal(await page.getAttribute('#ects-dial', 'aria-valuenow'), value, key);
        }
        assert.equal(await page.evaluate(() => window.__campus.store.read('ects').current), 170);
        await page.screenshot({ path: path.join(out, `ects-dialog-${lang}.png`) });
      } finally {
        await close();
      }
    });

    it(`the dial follows the pointer outside the inner ring only (${lang})`, async () => {
      const { page, close } = await open(DATA, { lang });
      try {
        await page.click('#btn-ects');
        const box = await page.locator('#ects-dial').boundingBox();
        const cx = box.x + box.width / 2;
        const cy = box.y + box.height / 2;
        await page.mouse.click(cx + 5, cy + 5); // inside the inner ring: nothing
        assert.equal(await page.getAttribute('#ects-dial', 'aria-valuenow'), '96');
        await page.mouse.move(cx, box.y + box.height * 0.1); // top of the arc: half the target
        await page.mouse.down();
        await page.mouse.up();
        assert.equal(await page.getAttribute('#ects-dial', 'aria-valuenow'), '90');
        assert.equal(await page.evaluate(() => window.__campus.store.read('ects').current), 90);
      } finally {
        await close();
      }
    });

    it(`grade list with an import conflict (${lang})`, async () => {
      const { page, close } = await open(DATA, { lang });
      try {
        await page.evaluate(() => {
          window.__campus.gradeAnswer = [
            { name: 'Statistik', type: 'PI', sst: 2, ects: 4, grade: 1, grade_text: 'sehr gut', date: '01.02.2026', key: 'Statistik 01.02.2026' },
          ];
        });
        await page.click('#btn-gpa');
        await page.waitForSelector('.grades-tool');
        await page.screenshot({ path: path.join(out, `grades-dialog-${lang}.png`) });
        await page.click('#grades-sync');
        await page.waitForSelector('.grade-conflict');
        await page.screenshot({ path: path.join(out, `grades-conflict-${lang}.png`) });
        await page.keyboard.press('Tab'); // keep -> take
        await page.keyboard.press('Enter');
        await page.waitForSelector('.grades-tool');
        const grades = await page.evaluate(() => window.__campus.store.read('grades').records.map((r) => r.grade));
        assert.deepEqual(grades, [1, 5, 1, 0]);
      } finally {
        await close();
      }
    });

    it(`exam countdown: import, week strip and flip counters (${lang})`, async () => {
      const { page, close } = await open({}, { lang, now: '2026-12-16T12:00:00Z' });
      try {
        await page.evaluate(() => {
          window.__campus.examAnswer = [
            { name: 'Mathematik', study: 'BaWiSo', ects: 4, startsAt: '2026-12-18T15:00:00+01:00', endsAt: '2026-12-18T17:00:00+01:00' },
            { name: 'Wirtschaftsrecht', study: 'BaWiSo', ects: 4, startsAt: '2027-01-12T09:00:00+01:00', endsAt: '2027-01-12T11:00:00+01:00' },
          ];
        });
        assert.equal(await page.textContent('#status-exam'), lang === 'de' ? 'Nicht gesetzt' : 'Not set');
        await page.focus('#btn-exam');
        await page.keyboard.press('Enter');
        await page.waitForSelector('.exam-tool');
        await page.click('#exam-sync');
        await page.waitForFunction(() => window.__campus.store.read('exam').date !== '');
        assert.equal(await page.textContent('#status-exam'), '2d 2h');
        assert.deepEqual(await page.$$eval('.flip-value', (els) => els.map((e) => e.textContent)), ['02', '02', '00']);
        assert.equal(await page.$eval('.week-strip [data-day="2026-12-18"]', (e) => e.classList.contains('has-exam')), true);
        await page.click('#exam-month-toggle');
        await page.screenshot({ path: path.join(out, `exam-dialog-${lang}.png`), fullPage: true });
      } finally {
        await close();
      }
    });
  }

  for (const lang of ['de', 'en']) {
    it(`next-step card and the start-on-time guide on the page clock (${lang})`, async () => {
      const { page, close } = await open({}, { lang, guidance: true });
      try {
        await page.bringToFront();
        assert.equal(await page.getAttribute('#next-action', 'data-step'), 'review-plan');
        assert.equal(await page.getAttribute('#start-guide', 'data-kind'), 'soon');
        assert.equal(await page.isDisabled('.start-guide-skip'), true);
        await page.screenshot({ path: path.join(out, `guidance-${lang}.png`) });
        await page.clock.runFor(6_500);
        assert.equal(await page.isDisabled('.start-guide-skip'), false);
        await page.click('.start-guide-skip');
        // the soon notice is acknowledged; the opening day's notice follows
        assert.equal(await page.getAttribute('#start-guide', 'data-kind'), 'day');
        await page.click('#next-action-button');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-start-sniper');
      } finally {
        await close();
      }
    });
  }
});
