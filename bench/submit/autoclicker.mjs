// What a student would otherwise write: a generic browser-automation script in headless
// Chromium that signs in, then reloads the course page and clicks the registration button as fast
// as it can once the button is there.
//   node autoclicker.mjs SIGNON_URL USER PASSWORD LISTING COURSE START_AT_MS STOP_AT_MS
// LISTING is relative to the session page the sign-in lands on; times are milliseconds since 1970.
// TAV_PLAYWRIGHT_CORE names the playwright-core package folder, TAV_CHROMIUM the browser.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.TAV_PLAYWRIGHT_CORE || 'playwright-core');
const [signon, user, password, listing, course, startAt, stopAt] = process.argv.slice(2);

const browser = await chromium.launch({
  executablePath: process.env.TAV_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
let clicked = false;
try {
  const page = await browser.newPage();
  await page.goto(signon);
  await page.fill('#username', user);
  await page.fill('#password', password);
  await Promise.all([
    page.waitForURL((u) => u.pathname.startsWith('/kdcs/'), { timeout: 15000 }),
    page.evaluate(() => document.getElementById('login').submit()),
  ]);
  await page.goto(new URL(listing, page.url()).href);
  const wait = Number(startAt) - Date.now();
  if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  const button = page.locator(`tr.lv-row:has(td.ver_id:has-text("${course}")) ` +
    'form.lv-anmeldung input[type=submit][value="anmelden"]:not([disabled])');
  while (Date.now() < Number(stopAt)) {
    if (await button.count() > 0) {
      await Promise.all([page.waitForNavigation(), button.first().click()]);
      clicked = true;
      break;
    }
    await page.reload();
  }
} finally {
  await browser.close();
}
process.exit(clicked ? 0 : 1);
