// Shared pieces of the browser tests: a private network namespace, the real
// harness as a child process, mock engines as in-process HTTP servers, a TCP
// relay that lets a page outlive the harness behind it, and headless Chromium
// with guards against outside requests and console errors.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// ES modules ignore NODE_PATH, so resolve packages from the tests folder.
const require = createRequire(path.join(here, '..', 'package.json'));

// The build's version string, handed over by ctest from the build settings.
export const VERSION = process.env.QUVA_VERSION ?? '';
if (!VERSION) throw new Error('QUVA_VERSION is not set: run the test through ctest');
export const BUILTIN_PORTS = [11434, 8080, 8081, 1234, 8000];

// The harness always probes the built-in ports; whatever else runs on this
// machine must not show up as an engine. As root (or with user namespaces)
// the whole test re-runs in a network namespace of its own with only a
// loopback interface. Returns only inside the namespace, or when none can be
// made.
export function isolateNetwork(scriptUrl) {
  if (process.env.QUVA_BROWSER_NETNS || process.platform !== 'linux') return;
  const script = fileURLToPath(scriptUrl);
  const inner = 'ip link set lo up && exec "$0" "$@"';
  for (const flags of [['-n'], ['-r', '-n']]) {
    const probe = spawnSync('unshare', [...flags, 'sh', '-c', 'ip link set lo up'], { stdio: 'ignore' });
    if (probe.status !== 0) continue;
    const run = spawnSync('unshare', [...flags, 'sh', '-c', inner, process.execPath, ...process.execArgv, script, ...process.argv.slice(2)], {
      stdio: 'inherit',
      env: { ...process.env, QUVA_BROWSER_NETNS: flags.join(' ') },
    });
    process.exit(run.status ?? 1);
  }
  console.log('# note: no private network namespace; engines on the built-in ports of this machine may show up');
}

export function tempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `quva-browser-${tag}-`));
}

// Waits for a condition with a generous limit; never a fixed sleep.
export async function waitFor(what, fn, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The portal origin baked into the build, as the page's links must carry it.
export function portalOrigin(buildDir) {
  const text = fs.readFileSync(path.join(buildDir, 'generated', 'build_config.hpp'), 'utf8');
  const m = text.match(/kPortalOrigin\s*=\s*"([^"]*)"/);
  if (!m) throw new Error('kPortalOrigin not found in build_config.hpp');
  return m[1];
}

const children = new Set();
function killChildren() {
  for (const c of children) {
    try { c.kill('SIGKILL'); } catch (_) { /* already gone */ }
  }
}
process.on('exit', killChildren);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { killChildren(); process.exit(130); });

// Starts the harness with an isolated environment and learns its port from
// the log. `args` come after the defaults (--no-browser --port 0).
export async function startHarness({ config, args = [], home }) {
  const exe = process.env.QUVA_HARNESS;
  if (!exe) throw new Error('QUVA_HARNESS is not set');
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!/proxy/i.test(k) && !/^QUVA_/.test(k)) env[k] = v;
  }
  Object.assign(env, {
    HOME: home, LOCALAPPDATA: home, APPDATA: home, XDG_CONFIG_HOME: home, USERPROFILE: home,
    QUVA_LOCAL_CONFIG: config,
  });
  const child = spawn(exe, ['--no-browser', '--port', '0', ...args], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  children.add(child);
  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((r) => child.once('exit', (code, sig) => { children.delete(child); r(code ?? sig); }));
  const port = await waitFor('the harness log line with its port', () => {
    if (child.exitCode !== null) throw new Error(`harness exited early: ${log}`);
    const m = log.match(/Local UI fallback: http:\/\/127\.0\.0\.1:(\d+)\//);
    return m && Number(m[1]);
  });
  const base = `http://127.0.0.1:${port}`;
  await waitFor('the harness health check', async () => (await fetch(base + '/healthz')).ok);
  return {
    port, base, log: () => log,
    async stop() {
      child.kill('SIGKILL');
      await exited;
    },
  };
}

export function writeEngines(file, engines) {
  fs.writeFileSync(file, JSON.stringify({ engines }, null, 2));
}

const readBody = (req) => new Promise((resolve) => {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
});

// An OpenAI-style engine on 127.0.0.1. `chat(res, body)` answers a chat
// call; every chat body is kept in `chats`.
export async function mockEngine({ models = [], chat } = {}) {
  const chats = [];
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (req.method === 'GET' && url.pathname === '/v1/models') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ object: 'list', data: models.map((id) => ({ id, object: 'model' })) }));
      return;
    }
    if (req.method === 'POST' && url.pathname === '/v1/chat/completions') {
      const body = JSON.parse(await readBody(req));
      chats.push(body);
      if (chat) return chat(res, body);
      return sse(res, ['data: {"choices":[{"delta":{"content":"ok"}}]}\n', 'data: [DONE]\n']);
    }
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"error":"not found"}');
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    port, chats,
    baseURL: `http://127.0.0.1:${port}/v1`,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

// Writes Server-Sent Events pieces; a piece may be a function that is
// awaited first (to hold the stream at a point the test chooses).
export async function sse(res, pieces, status = 200) {
  res.writeHead(status, { 'Content-Type': 'text/event-stream' });
  for (const p of pieces) {
    if (typeof p === 'function') await p();
    else res.write(p);
  }
  res.end();
}

// A free loopback port (for an engine that the harness starts itself).
export async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// Forwards a loopback port to whichever harness is current, so one page can
// meet a restarted harness on the same origin.
export async function tcpRelay(targetPort) {
  let target = targetPort;
  const open = new Set();
  const server = net.createServer((client) => {
    const up = net.connect(target, '127.0.0.1');
    open.add(client); open.add(up);
    const drop = () => { client.destroy(); up.destroy(); open.delete(client); open.delete(up); };
    client.on('error', drop); up.on('error', drop);
    client.on('close', drop); up.on('close', drop);
    client.pipe(up); up.pipe(client);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    retarget(p) { target = p; },
    async close() {
      for (const s of open) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-proxy-server'];

export async function launchBrowser() {
  const { chromium } = require('playwright-core');
  return chromium.launch({ executablePath: process.env.QUVA_CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

// Records every in-page fetch (start, end, status) and the size of every
// chunk a stream reader hands out, so tests can see how bytes arrived.
const PAGE_PROBE = `(() => {
  window.__fetches = [];
  window.__chunks = [];
  const orig = window.fetch;
  window.fetch = async function (input, init) {
    const rec = { url: String(input), method: (init && init.method) || 'GET', start: performance.now() };
    window.__fetches.push(rec);
    try {
      const res = await orig.apply(this, arguments);
      rec.status = res.status;
      return res;
    } finally {
      rec.end = performance.now();
    }
  };
  const read = ReadableStreamDefaultReader.prototype.read;
  ReadableStreamDefaultReader.prototype.read = async function () {
    const r = await read.apply(this, arguments);
    if (!r.done && r.value && r.value.byteLength !== undefined) window.__chunks.push(r.value.byteLength);
    return r;
  };
})();`;

// A fresh context and page that fail the test on any request that leaves
// 127.0.0.1 and on console errors that the test did not announce.
export async function openPage(browser, { width = 1280, height = 900 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const outside = [];
  const errors = [];
  const expected = [];
  await context.route((url) => url.protocol !== 'data:' && url.hostname !== '127.0.0.1', (route) => {
    outside.push(route.request().url());
    return route.abort();
  });
  await context.addInitScript(PAGE_PROBE);
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push('page error: ' + e.message));
  return {
    context, page,
    // The browser logs every non-2xx fetch as a console error.
    expectConsoleError(re) { expected.push(re); },
    // Closes without the checks, after a test has already failed.
    async dispose() { await context.close().catch(() => {}); },
    async close() {
      await context.close();
      const unexpected = errors.filter((t) => !expected.some((re) => re.test(t)));
      if (outside.length) throw new Error('requests left 127.0.0.1: ' + outside.join(', '));
      if (unexpected.length) throw new Error('console errors: ' + unexpected.join(' | '));
    },
  };
}
