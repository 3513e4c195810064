// Runs the shared case table (cases.json) in headless Chromium, with the scripts exactly as the
// application builds them (printed by the pagescripts_dump program named in PAGESCRIPTS_DUMP).
// Native functions are recording page functions here, as in an engine that binds them as globals.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { chromium } from 'playwright-core';

const table = JSON.parse(readFileSync(new URL('./cases.json', import.meta.url), 'utf8'));
const NAVIGATION_ID = '41';
const EVALUATION = '7';
const NATIVES = [
  'deliverFetchResult',
  '__tavolendaNavigationFailed',
  '__tavolendaPageLoaded',
  '__tavolendaWindowsDocumentReady',
  '__tavolendaWindowsSubmitFailed',
];
// Recording stand-ins for the native functions; each call is kept in window.__native[name].
const STUBS = `window.__native={};${JSON.stringify(NATIVES)}.forEach(function(n){window.__native[n]=[];` +
  `window[n]=function(){window.__native[n].push(Array.prototype.slice.call(arguments));};});`;

function echoBody(length) {
  const body = Buffer.alloc(length);
  for (let i = 0; i < length; i++) body[i] = (i * 7 + 3) & 0xff;
  return body;
}

let browser;
let server;
let serverBase;
let scripts;

before(async () => {
  const dump = process.env.PAGESCRIPTS_DUMP;
  assert.ok(dump, 'PAGESCRIPTS_DUMP must name the pagescripts_dump program');
  const body = echoBody(table.fetch.bodyLength);
  server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const path = req.url.split('?')[0];
      if (req.method === 'GET' && path === '/page') {
        res.writeHead(200, { 'Content-Type': 'text/html', 'Set-Cookie': 'tav=c1; Path=/', Connection: 'close' });
        res.end('<!DOCTYPE html><html><body><p>portal</p></body></html>');
      } else if (req.method === 'POST' && path === '/redirect') {
        res.writeHead(307, { Location: '/echo', Connection: 'close' });
        res.end();
      } else if (req.method === 'POST' && path === '/echo') {
        res.writeHead(200, {
          'Content-Type': 'application/octet-stream',
          'X-Echo-Method': req.method,
          'X-Echo-Cookie': req.headers.cookie ?? '',
          'X-Echo-Custom': req.headers['x-custom'] ?? '',
          'X-Echo-Body-Hex': Buffer.concat(chunks).toString('hex'),
          Connection: 'close',
        });
        res.end(body);
      } else {
        res.writeHead(404, { Connection: 'close' });
        res.end();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  serverBase = `http://127.0.0.1:${server.address().port}`;
  scripts = JSON.parse(execFileSync(dump, [serverBase], { encoding: 'utf8' }));
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  }
});

async function newPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript({ content: STUBS });
  for (const source of scripts.documentStart) await page.addInitScript({ content: source });
  const cdp = await context.newCDPSession(page);
  // Evaluates a script in the top document the way the native side does.
  const run = async (script) => {
    const result = await cdp.send('Runtime.evaluate', { expression: script });
    assert.equal(result.exceptionDetails, undefined, JSON.stringify(result.exceptionDetails));
  };
  return { context, page, run };
}

test('case table', async (t) => {
  const { context, page, run } = await newPage();
  const base = table.baseURL;
  let html = '';
  await page.route(base, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }),
  );
  try {
    for (const [i, c] of table.cases.entries()) {
      await t.test(c.name, async () => {
        html = `<!DOCTYPE html><html><head>${table.recorder}</head><body>${c.html}</body></html>`;
        await page.goto(base, { waitUntil: 'load' });
        const calls = () => page.evaluate(() => window.__native);

        // The top document announced itself once; the report it tried while loading was dropped.
        let native = await calls();
        assert.deepEqual(native.__tavolendaPageLoaded, [[base]]);
        assert.deepEqual(native.__tavolendaWindowsDocumentReady, []);
        assert.equal(await page.evaluate(() => window.__tavolendaNativeDocumentID), undefined);

        await run(scripts.documentReady);
        native = await calls();
        assert.equal(native.__tavolendaWindowsDocumentReady.length, 1);
        const [id, url, outer, status] = native.__tavolendaWindowsDocumentReady[0];
        assert.equal(id, NAVIGATION_ID);
        assert.equal(url, base);
        assert.ok(outer.startsWith('<html>') && outer.includes('__clicks'), outer);
        assert.equal(status, 200, 'Chromium reports the response status of the navigation entry');
        assert.equal(await page.evaluate(() => window.__tavolendaNativeDocumentID), NAVIGATION_ID);

        await run(scripts.wrappers[i]);
        assert.deepEqual(await page.evaluate(() => window.__clicks), c.clicked);
        native = await calls();
        assert.deepEqual(
          native.__tavolendaWindowsSubmitFailed,
          c.reports.map((m) => [NAVIGATION_ID, EVALUATION, m]),
        );
        assert.equal(native.__tavolendaWindowsDocumentReady.length, 1);
      });
    }
  } finally {
    await context.close();
  }
});

test('fetch in the page', async () => {
  const { context, page, run } = await newPage();
  try {
    await page.goto(`${serverBase}/page`, { waitUntil: 'load' });
    for (const script of scripts.fetch) await run(script);
    await page.waitForFunction(() => window.__native.deliverFetchResult.length >= 2);
    const results = await page.evaluate(() => window.__native.deliverFetchResult);
    const byId = new Map(results.map((r) => [r[0], r]));
    const [okRequest, badRequest] = table.fetch.requests;

    const ok = byId.get(okRequest.id);
    assert.ok(ok, JSON.stringify(results));
    assert.equal(ok.length, 6);
    assert.equal(ok[1], 200);
    assert.equal(ok[2], `${serverBase}/echo`);
    assert.ok(Buffer.from(ok[3], 'base64').equals(echoBody(table.fetch.bodyLength)), 'body differs');
    const headers = JSON.parse(ok[4]);
    assert.equal(headers['x-echo-method'], 'POST');
    assert.ok(headers['x-echo-cookie'].includes('tav=c1'), JSON.stringify(headers));
    assert.equal(headers['x-echo-custom'], okRequest.headers['X-Custom']);
    assert.equal(headers['x-echo-body-hex'], Buffer.from(okRequest.body, 'utf8').toString('hex'));
    assert.equal(headers['content-type'], 'application/octet-stream');
    assert.equal(ok[5], '');

    const bad = byId.get(badRequest.id);
    assert.ok(bad, JSON.stringify(results));
    assert.deepEqual(bad.slice(1, 5), [0, '', '', '']);
    assert.notEqual(bad[5], '');
  } finally {
    await context.close();
  }
});
