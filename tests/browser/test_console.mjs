// The console page in headless Chromium against the real harness and mock
// engines on 127.0.0.1. Run by ctest with QUVA_HARNESS and QUVA_BUILD_DIR.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  VERSION, isolateNetwork, tempDir, waitFor, portalOrigin, startHarness, writeEngines,
  mockEngine, sse, freePort, tcpRelay, launchBrowser, openPage,
} from './lib.mjs';

isolateNetwork(import.meta.url);
// Loaded only here, so the outer run that moved into the namespace reports nothing.
const { test, before, after } = await import('node:test');

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.QUVA_BUILD_DIR;
const home = tempDir('home');
const config = path.join(home, 'engines.json');
let browser;
let harness; // shared: relay link with a fixed code that is never reached
let portal;

const PAIR_CODE = 'k7q2zx';
const mocks = [];
async function engine(opts) {
  const m = await mockEngine(opts);
  mocks.push(m);
  return m;
}

before(async () => {
  portal = portalOrigin(buildDir);
  writeEngines(config, []);
  const deadRelay = await freePort();
  harness = await startHarness({ config, home, args: ['--relay-url', `ws://127.0.0.1:${deadRelay}/ws`, '--relay-code', PAIR_CODE] });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (harness) await harness.stop();
  for (const m of mocks) await m.close().catch(() => {});
  fs.rmSync(home, { recursive: true, force: true });
});

const text = (page, sel) => page.locator(sel).textContent();
const options = (page, sel) => page.$$eval(sel + ' option', (os) => os.map((o) => o.textContent));
const value = (page, sel) => page.$eval(sel, (e) => e.value);
async function waitText(page, sel, want) {
  let seen;
  try {
    await waitFor(`${sel} to read ${JSON.stringify(want)}`, async () => (seen = await text(page, sel)) === want);
  } catch (e) {
    throw new Error(`${e.message} (it reads ${JSON.stringify(seen)})`);
  }
}
const fetchesOf = (page) => page.evaluate(() => window.__fetches);

async function statusLoads(page) {
  return (await fetchesOf(page)).filter((f) => f.url === '/api/status' && f.end !== undefined).length;
}

test('start state, placeholders, links, and a scan with no engine of ours', async () => {
  const op = await openPage(browser);
  const { page } = op;
  let release;
  const gate = new Promise((r) => { release = r; });
  const tokens = [];
  await page.route('**/api/status', async (route) => {
    tokens.push(route.request().headers()['x-quva-token']);
    await gate;
    await route.continue();
  });
  const resp = await page.goto(harness.base + '/');
  const html = await resp.text();
  assert.equal(resp.headers()['content-type'], 'text/html; charset=utf-8');
  assert.doesNotMatch(html, /\{\{|@QUVA_/, 'every placeholder is filled');

  assert.equal(await page.title(), 'QUVA Connect — local engine');
  assert.equal(await page.$eval('html', (e) => e.lang), 'en');
  assert.ok(await page.$('meta[name="viewport"]'));
  const token = await page.$eval('meta[name="quva-token"]', (e) => e.content);
  assert.match(token, /^[0-9a-f]{48}$/);

  // Before the first status answer arrives.
  for (const [sel, want] of [
    ['#conn-pill', 'checking…'],
    ['#conn-text', 'Looking for local engines'],
    ['#engines-grid', 'Scanning loopback ports…'],
    ['#chat-status', 'No request sent.'],
    ['#answer', 'The answer appears here. Nothing is sent until you press Send.'],
    ['#send', 'Send to local engine'],
    ['#clear', 'Clear'],
    ['#rescan', 'Scan engines'],
  ]) assert.equal((await text(page, sel)).trim(), want, sel);
  assert.deepEqual(await options(page, '#engine-select'), ['No engine selected']);
  assert.deepEqual(await options(page, '#model-select'), ['Choose an engine first']);
  assert.equal(await page.$eval('#prompt', (e) => e.placeholder), 'Ask the local engine…');
  assert.equal(await page.$eval('#notice', (e) => e.hidden), true);

  assert.match(await text(page, 'header'), new RegExp(`local engine harness · ${VERSION.replaceAll('.', '\\.')}`));
  assert.match(await text(page, 'footer'), new RegExp(`QUVA Connect ${VERSION.replaceAll('.', '\\.')}`));

  const links = await page.$$eval('a', (as) => as.map((a) => [a.textContent.trim(), a.getAttribute('href')]));
  const href = Object.fromEntries(links);
  assert.deepEqual(
    [href['Engines'], href['Local chat'], href['Health'], href['Public portal'], href['Open public portal'],
      href['Install & disclosure'], href['Privacy'], href['Terms'], href['Portal legal']],
    ['#engines', '#chat', '/healthz', `${portal}/portal/`, `${portal}/portal/`,
      `${portal}/portal/local/`, `${portal}/privacy.html`, `${portal}/terms.html`, `${portal}/portal/legal.html`]);
  for (const [, h] of links) {
    if (/^[a-z]+:/i.test(h)) assert.ok(h.startsWith(portal + '/'), `outside link ${h} goes to the portal's host`);
  }

  release();
  await waitText(page, '#conn-pill', 'NO ENGINE');
  assert.equal(tokens[0], token, 'the status call carries the page token');
  assert.equal(await text(page, '#conn-text'), 'No engine answered on the allowed loopback ports.');
  assert.equal(await text(page, '#pair-pill'), 'PAIR ' + PAIR_CODE.toUpperCase());
  assert.equal(await page.$eval('#pair-pill', (e) => e.title), 'Enter this code on the public portal pairing page');
  // Only the five built-in targets, none answering.
  const tags = await page.$$eval('#engines-grid .card .tag', (ts) => ts.map((t) => t.textContent));
  assert.deepEqual(tags, Array(5).fill('STOPPED'));
  assert.deepEqual(await options(page, '#engine-select'), ['Select a running engine']);
  assert.deepEqual(await options(page, '#model-select'), ['Choose an engine first']);
  await op.close();
});

test('one running engine is chosen with its first model; a split stream renders whole', async () => {
  // The stream, cut inside a line, inside "ö" and inside the rocket's four bytes.
  const stream = Buffer.from([
    ': keep-alive\n',
    'data: {"choices":[{"delta":{"role":"assistant"}}]}\n',
    'data: {"choices":[{"delta":{"content":"Grüße "}}]}\r\n',
    'data: {"choices":[{"delta":{"content":"aus Köln 🚀\\n<b>zwei</b>"}}]}\n',
    'event: ping\n',
    'data: {not json}\n',
    'data:{"choices":[{"delta":{"content":" & mehr"}}]}\n',
    'data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n',
    'data: [DONE]\n',
    'data: {"choices":[{"delta":{"content":"TAIL"}}]}',
  ].join(''));
  const cut1 = stream.indexOf(Buffer.from('ö')) + 1;
  const cut2 = stream.indexOf(Buffer.from('🚀')) + 2;
  const expected = 'Grüße aus Köln 🚀\n<b>zwei</b> & mehr';
  let step1, step2;
  const held1 = new Promise((r) => { step1 = r; });
  const held2 = new Promise((r) => { step2 = r; });
  const solo = await engine({
    models: ['m-alpha', 'm-beta'],
    chat: (res) => sse(res, [stream.subarray(0, cut1), () => held1, stream.subarray(cut1, cut2), () => held2, stream.subarray(cut2)]),
  });
  writeEngines(config, [{ id: 'solo', name: 'Solo engine', base_url: solo.baseURL }]);

  const op = await openPage(browser);
  const { page } = op;
  await page.goto(harness.base + '/');
  await waitText(page, '#conn-pill', 'LOCAL READY');
  assert.equal(await text(page, '#conn-text'), `1 engine(s) detected · ${harness.port}`);
  assert.deepEqual(await options(page, '#engine-select'), ['Select a running engine', 'Solo engine']);
  assert.equal(await value(page, '#engine-select'), 'solo');
  assert.deepEqual(await options(page, '#model-select'), ['m-alpha', 'm-beta']);
  assert.equal(await value(page, '#model-select'), 'm-alpha');

  await page.fill('#prompt', '   Say hello in German \n ');
  await page.click('#send');
  const received = () => page.evaluate(() => window.__chunks.reduce((a, b) => a + b, 0));
  await waitFor('the first piece', async () => (await received()) === cut1);
  await waitText(page, '#answer', 'Grüße ');
  assert.equal(await text(page, '#send'), 'Sending…');
  assert.equal(await page.$eval('#send', (b) => b.disabled), true);
  assert.equal(await text(page, '#chat-status'), 'Streaming from local engine…');
  step1();
  await waitFor('the second piece', async () => (await received()) === cut2);
  assert.equal(await text(page, '#answer'), 'Grüße ', 'an unfinished line is held back');
  step2();
  await waitText(page, '#chat-status', `Done · ${expected.length} chars · nothing uploaded.`);
  assert.equal(await text(page, '#answer'), expected);
  assert.equal(await page.$eval('#answer', (e) => e.childElementCount), 0, 'the answer is plain text');
  assert.equal(await page.$eval('#answer', (e) => e.classList.contains('muted')), false);
  assert.equal(await page.$eval('#send', (b) => b.disabled), false);
  assert.equal(await text(page, '#send'), 'Send to local engine');
  assert.ok((await page.evaluate(() => window.__chunks.length)) >= 3, 'the bytes came in separate chunks');

  const sent = solo.chats[0];
  assert.equal(sent.model, 'm-alpha');
  assert.deepEqual(sent.messages, [{ role: 'user', content: 'Say hello in German' }]);
  assert.equal(sent.max_tokens, 1024);
  assert.equal(sent.temperature, 0.7);
  assert.equal(sent.stream, true);

  // A rescan keeps the prompt, the answer and a still valid choice.
  await page.selectOption('#model-select', 'm-beta');
  await page.fill('#prompt', 'kept');
  const loads = await statusLoads(page);
  await page.click('#rescan');
  await waitFor('the rescan', async () => (await statusLoads(page)) > loads && (await text(page, '#engines-grid')).includes('Solo engine'));
  assert.equal(await value(page, '#model-select'), 'm-beta');
  assert.equal(await value(page, '#prompt'), 'kept');
  assert.equal(await text(page, '#answer'), expected);

  await page.click('#clear');
  assert.equal(await value(page, '#prompt'), '');
  assert.equal(await text(page, '#answer'), '');
  assert.equal(await page.$eval('#answer', (e) => e.classList.contains('muted')), true);
  assert.equal(await text(page, '#chat-status'), 'No request sent.');

  await page.fill('#prompt', '  \n ');
  await page.click('#send');
  await waitText(page, '#notice', 'Write a prompt first.');
  assert.equal(solo.chats.length, 1, 'an empty prompt is not sent');
  await op.close();
});

test('several running engines: none chosen, twelve models, no models, a hostile name', async () => {
  const twelveModels = Array.from({ length: 12 }, (_, i) => `m${String(i + 1).padStart(2, '0')}`);
  const twelve = await engine({ models: twelveModels });
  // Answers with one JSON document instead of a stream.
  const bare = await engine({
    models: [],
    chat: (res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"choices":[{"message":{"role":"assistant","content":"whole answer"}}]}\n');
    },
  });
  const hostileName = '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">';
  const hostileId = `odd"'<&id`;
  writeEngines(config, [
    { id: 'twelve', name: 'Twelve', base_url: twelve.baseURL },
    { id: hostileId, name: hostileName, base_url: bare.baseURL },
  ]);

  const op = await openPage(browser);
  const { page } = op;
  await page.goto(harness.base + '/');
  await waitText(page, '#conn-pill', 'LOCAL READY');
  assert.equal(await text(page, '#conn-text'), `2 engine(s) detected · ${harness.port}`);
  const engineOptions = await options(page, '#engine-select');
  assert.equal(engineOptions[0], 'Select a running engine');
  assert.deepEqual(engineOptions.slice(1).sort(), [hostileName, 'Twelve'].sort(), 'the list follows the ports');
  assert.equal(await value(page, '#engine-select'), '');
  assert.deepEqual(await options(page, '#model-select'), ['Choose an engine first']);

  await page.fill('#prompt', 'hello');
  await page.click('#send');
  await waitText(page, '#notice', 'Select a running engine first.');
  assert.equal(twelve.chats.length + bare.chats.length, 0, 'nothing is sent without an engine');

  const cards = await page.$$eval('#engines-grid .card', (cs) => cs.map((c) => ({
    name: c.querySelector('h3').textContent,
    chips: [...c.querySelectorAll('.chip')].map((x) => x.textContent),
    text: c.textContent,
  })));
  const card12 = cards.find((c) => c.name === 'Twelve');
  assert.deepEqual(card12.chips, twelveModels.slice(0, 8));
  const hostile = cards.find((c) => c.name === hostileName);
  assert.ok(hostile, 'the hostile name is shown as text');
  assert.deepEqual(hostile.chips, []);
  assert.match(hostile.text, /No model list returned/);
  assert.equal(await page.$$eval('#engines-grid img, #engines-grid script', (x) => x.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  await page.selectOption('#engine-select', 'twelve');
  assert.deepEqual(await options(page, '#model-select'), twelveModels);
  assert.equal(await value(page, '#model-select'), 'm01');

  // The card's button carries an id full of markup characters.
  const cardEl = page.locator('#engines-grid .card', { has: page.locator('h3', { hasText: 'script' }) });
  await cardEl.locator('button', { hasText: 'Use this engine' }).click();
  assert.equal(await value(page, '#engine-select'), hostileId);
  assert.deepEqual(await options(page, '#model-select'), ['No models listed']);
  await waitFor('the chat section to scroll into view', () =>
    page.evaluate(() => window.scrollY > 0 && Math.abs(document.getElementById('chat').getBoundingClientRect().top) < 2
      || window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1));

  await page.click('#send');
  await waitText(page, '#chat-status', 'Done · 0 chars · nothing uploaded.');
  assert.equal(await text(page, '#answer'), 'The engine returned no text. Check its model and logs.');
  assert.equal(await page.$eval('#answer', (e) => e.classList.contains('muted')), true);
  assert.equal(bare.chats.length, 1);
  assert.equal(bare.chats[0].model, '', 'an engine without models gets an empty model');
  await op.close();
});

test('chat failures: an engine error text, and an engine gone since the scan', async () => {
  const failing = await engine({
    models: ['ghost'],
    chat: (res) => {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: "model 'ghost' not found" }));
    },
  });
  writeEngines(config, [{ id: 'failing', name: 'Failing', base_url: failing.baseURL }]);
  const op = await openPage(browser);
  const { page } = op;
  op.expectConsoleError(/status of 404/);
  op.expectConsoleError(/status of 409/);
  await page.goto(harness.base + '/');
  await waitText(page, '#conn-pill', 'LOCAL READY');
  await page.fill('#prompt', 'hi');

  for (const [why, want] of [
    ['engine error', "Request failed: model 'ghost' not found"],
    ['engine gone', 'Request failed: selected engine is not running'],
  ]) {
    if (why === 'engine gone') await failing.close();
    await page.click('#send');
    await waitText(page, '#chat-status', 'Failed.');
    assert.equal(await text(page, '#answer'), want, why);
    assert.equal(await page.$eval('#answer', (e) => e.classList.contains('muted')), true);
    assert.equal(await text(page, '#send'), 'Send to local engine');
  }
  await op.close();
});

test('boot: success reloads the status after 1800 ms; failure gives the button back', async () => {
  const bootPort = await freePort();
  const brokenPort = await freePort();
  const script = path.join(here, 'mock_engine.mjs');
  writeEngines(config, [
    { id: 'bootable', name: 'Bootable', base_url: `http://127.0.0.1:${bootPort}/v1`,
      command: process.execPath, args: [script, String(bootPort), 'booted-model'] },
    { id: 'broken', name: 'Broken boot', base_url: `http://127.0.0.1:${brokenPort}/v1`,
      command: process.execPath, args: [script, String(brokenPort)], work_dir: path.join(home, 'no-such-folder') },
  ]);
  const op = await openPage(browser);
  const { page } = op;
  op.expectConsoleError(/status of 500/);
  let passed = false;
  try {
    await page.goto(harness.base + '/');
    await waitText(page, '#conn-pill', 'NO ENGINE');
    const card = (name) => page.locator('#engines-grid .card', { has: page.locator('h3', { hasText: name }) });

    const bootBtn = card('Bootable').locator('button');
    assert.equal(await bootBtn.textContent(), 'Boot');
    await bootBtn.click();
    await waitText(page, '#notice', 'Boot requested. Waiting for the engine to answer…');
    assert.equal(await page.$eval('#notice', (n) => n.classList.contains('ok')), true);
    assert.equal(await bootBtn.textContent(), 'Booting…');
    assert.equal(await bootBtn.isDisabled(), true, 'stays disabled until the reload');

    await waitFor('the reload after the boot', async () => {
      const f = await fetchesOf(page);
      const launch = f.findIndex((x) => x.url === '/api/launch');
      return launch >= 0 && f.slice(launch + 1).some((x) => x.url === '/api/status');
    });
    const f = await fetchesOf(page);
    const launch = f.find((x) => x.url === '/api/launch');
    const reload = f.find((x) => x.url === '/api/status' && x.start > launch.start);
    assert.equal(launch.status, 200);
    assert.ok(reload.start - launch.end >= 1790, `reloaded ${Math.round(reload.start - launch.end)} ms after the boot answer`);

    // The started engine needs a moment; a slow start is met by rescanning.
    await waitFor('the booted engine to run', async () => {
      const tag = await card('Bootable').locator('.tag').textContent();
      if (tag === 'RUNNING') return true;
      if ((await text(page, '#conn-pill')) !== 'checking…') await page.click('#rescan');
      return false;
    }, 30000);
    assert.match(await card('Bootable').textContent(), /booted-model/);

    const brokenBtn = card('Broken boot').locator('button');
    await brokenBtn.click();
    await waitFor('the boot failure', async () => (await text(page, '#notice')).startsWith('Boot failed: '));
    assert.ok((await text(page, '#notice')).length > 'Boot failed: '.length, 'the reason is shown');
    assert.equal(await page.$eval('#notice', (n) => n.classList.contains('ok')), true, 'the green border stays');
    assert.equal(await brokenBtn.textContent(), 'Boot');
    assert.equal(await brokenBtn.isDisabled(), false);
    passed = true;
  } finally {
    await fetch(`http://127.0.0.1:${bootPort}/quit`).catch(() => {});
    await (passed ? op.close() : op.dispose());
  }
});

test('a restarted harness refuses the old token; pairing off without a relay', async () => {
  writeEngines(config, []);
  const first = await startHarness({ config, home, args: ['--relay-url='] });
  const relay = await tcpRelay(first.port);
  const op = await openPage(browser);
  const { page } = op;
  op.expectConsoleError(/status of 403/);
  op.expectConsoleError(/Failed to load resource/);
  let second;
  let passed = false;
  try {
    await page.goto(`http://127.0.0.1:${relay.port}/`);
    await waitText(page, '#conn-pill', 'NO ENGINE');
    assert.equal(await text(page, '#pair-pill'), 'pairing off');
    assert.equal(await page.$eval('#pair-pill', (e) => e.hasAttribute('title')), false);

    await first.stop();
    second = await startHarness({ config, home, args: ['--relay-url='] });
    relay.retarget(second.port);
    await page.click('#rescan');
    await waitText(page, '#conn-pill', 'OFFLINE');
    assert.equal(await text(page, '#conn-text'), 'HTTP 403');
    assert.equal(await text(page, '#notice'), 'Could not read local engine status: HTTP 403');
    assert.equal(await page.$eval('#pair-pill', (e) => e.textContent), 'pairing off');
    assert.equal(await text(page, '#engines-grid'), 'Scanning loopback ports…', 'the grid keeps the placeholder');

    // Nobody listening at all: the browser's own message.
    await second.stop();
    second = null;
    await page.click('#rescan');
    await waitFor('the network failure', async () => {
      const t = await text(page, '#conn-text');
      return t !== 'HTTP 403' && t.length > 0;
    });
    const msg = await text(page, '#conn-text');
    assert.equal(await text(page, '#conn-pill'), 'OFFLINE');
    assert.equal(await text(page, '#notice'), 'Could not read local engine status: ' + msg);
    passed = true;
  } finally {
    if (second) await second.stop();
    await relay.close();
    await (passed ? op.close() : op.dispose());
  }
});

test('layout: two columns from 820 px, one below; screenshots', async () => {
  const shown = await engine({ models: ['llama3.2:3b', 'qwen2.5:7b', 'mistral:7b-instruct', 'phi3:mini'] ,
    chat: (res) => sse(res, ['data: {"choices":[{"delta":{"content":"Hello! Everything here runs on this machine."}}]}\n', 'data: [DONE]\n']) });
  writeEngines(config, [{ id: 'local-llm', name: 'Local LLM', base_url: shown.baseURL }]);
  const artifacts = path.join(buildDir, 'artifacts');
  fs.mkdirSync(artifacts, { recursive: true });

  const columns = (page, sel) => page.$eval(sel, (el) => {
    const [a, b] = [...el.children].map((c) => c.getBoundingClientRect());
    if (Math.abs(a.top - b.top) < 1 && b.left >= a.right) return 2;
    if (b.top >= a.bottom && Math.abs(a.left - b.left) < 1) return 1;
    return 0;
  });

  for (const [width, cols, shot] of [[1280, 2, 'console-1280.png'], [820, 2, null], [819, 1, null], [480, 1, 'console-480.png']]) {
    const op = await openPage(browser, { width, height: 900 });
    const { page } = op;
    await page.goto(harness.base + '/');
    await waitText(page, '#conn-pill', 'LOCAL READY');
    assert.equal(await columns(page, '#engines-grid'), cols, `engine grid at ${width} px`);
    assert.equal(await columns(page, '#chat .panels'), cols, `chat panels at ${width} px`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `no sideways scrolling at ${width} px`);
    if (shot) {
      await page.fill('#prompt', 'Say hello.');
      await page.click('#send');
      await waitFor('the answer', async () => (await text(page, '#chat-status')).startsWith('Done'));
      // The sticky header belongs at the top of a full-page picture.
      await page.evaluate(() => window.scrollTo({ top: 0, behavior: 'instant' }));
      await waitFor('the page to rest at the top', () => page.evaluate(() => window.scrollY === 0));
      await page.screenshot({ path: path.join(artifacts, shot), fullPage: true });
    }
    await op.close();
  }

  // The theme's anchors: background, gold primary button, serif display face.
  const op = await openPage(browser);
  await op.page.goto(harness.base + '/');
  const look = await op.page.evaluate(() => ({
    bg: getComputedStyle(document.body).backgroundColor,
    primary: getComputedStyle(document.getElementById('rescan')).backgroundColor,
    h1: getComputedStyle(document.querySelector('h1')).fontFamily,
    pill: getComputedStyle(document.getElementById('conn-pill')).fontFamily,
  }));
  assert.equal(look.bg, 'rgb(7, 11, 18)');
  assert.equal(look.primary, 'rgb(224, 179, 106)');
  assert.match(look.h1, /serif/);
  assert.doesNotMatch(look.h1, /sans-serif/);
  assert.match(look.pill, /monospace/);
  await op.close();
});

test('another site cannot frame the console', async () => {
  // A page of another origin (another port) that tries to show the console
  // in a frame, as a page luring a click on Boot or Send would.
  const http = await import('node:http');
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>lure</title><iframe id="f" src="${harness.base}/"></iframe>`);
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  try {
    const op = await openPage(browser);
    const { page } = op;
    op.expectConsoleError(/frame|ancestor|X-Frame-Options/i);
    const framed = page.waitForResponse((r) => r.url() === harness.base + '/');
    await page.goto(`http://127.0.0.1:${site.address().port}/`);
    const resp = await framed;
    assert.equal(resp.headers()['x-frame-options'], 'DENY');
    assert.match(resp.headers()['content-security-policy'], /frame-ancestors 'none'/);
    // The browser refuses to show it: the frame holds no console and no token.
    await waitFor('the frame to be refused', async () => {
      const frame = page.frames().find((f) => f !== page.mainFrame());
      if (!frame) return false;
      const html = await frame.content().catch(() => '');
      return !html.includes('quva-token') && frame.url() !== 'about:blank';
    });
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.equal(await frame.$('#rescan'), null);
    await op.close();
  } finally {
    await new Promise((r) => site.close(r));
  }
});
