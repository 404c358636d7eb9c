// Shared pieces of the setup-page browser tests: headless Chromium from the system, a scripted
// stand-in for the server's API, and the real server started on a loopback port with its own
// temporary settings folder.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { chromium } = require('playwright-core');

const SOURCE_DIR = path.resolve(__dirname, '..', '..');
const PAGE_FILE = path.join(SOURCE_DIR, 'web', 'index.html');
const ARTIFACTS = process.env.LUMARO_ARTIFACTS || path.join(SOURCE_DIR, 'test-artifacts', 'web');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

// The page's own policy, as the server sends it: the scripted server sends it too, so every
// test also proves that the page needs nothing the policy forbids.
const CSP =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; frame-ancestors 'none'";

// Long enough for a few refreshes of the page (one every 3 seconds) on a slow machine.
const WAIT = 20000;

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

/** Headless Chromium with a fresh profile; never a downloaded browser. */
async function launchBrowser() {
  const profile = tempDir('lumaro-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    locale: 'en-US',
    viewport: { width: 1100, height: 900 },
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
  // Records what the page's policy refused, before any script of the page runs.
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A new page that collects script errors; `errors` should stay empty. */
async function openPage(browser, url, { width = 1100, height = 900, colorScheme = 'dark' } = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ colorScheme });
  await page.goto(url);
  return { page, errors };
}

function readBody(req) {
  return new Promise((resolve) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => resolve(body));
  });
}

/** A status snapshot in the server's form, with `patch` merged in (one level deep). */
function makeState(patch = {}) {
  const base = {
    version: '0.3.1',
    server_name: 'Den PC',
    server_id: '0123456789abcdef0123456789abcdef',
    music_dir: '/home/ann/Music',
    relay_url: 'https://relay.example/lumaro/api',
    relay: { configured: true, online: true, last_ok_ago: 2 },
    paired: [{ key: 'key-1', name: 'Ann’s phone', paired_at: '2026-11-02' }],
    library: {
      root: '/home/ann/Music', files: 1234, scanned: 1234, scanning: false,
      scanned_at: '2026-12-15T10:00:00+01:00', version: '00112233aabbccdd', waiting: false,
    },
    autostart: { supported: true, enabled: false },
    config_dir: '/home/ann/.config/LumaroServer',
    direct_connections: 0,
  };
  const state = { ...base, ...patch };
  for (const key of ['relay', 'library', 'autostart']) {
    if (patch[key]) state[key] = { ...base[key], ...patch[key] };
  }
  return state;
}

/**
 * Serves web/index.html with the server's headers and answers /api/* from a script:
 * `api.state` is the status, `api.routes[name]` an optional function (body, query) returning
 * {status, json} or {status, text}; `api.calls` records every API request.
 */
async function startScriptedServer() {
  const api = {
    state: makeState(),
    routes: {},
    calls: [],
  };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/') {
      res.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8',
        'Content-Security-Policy': CSP,
        'X-Frame-Options': 'DENY',
        'Cache-Control': 'no-store',
      });
      res.end(fs.readFileSync(PAGE_FILE));
      return;
    }
    if (!url.pathname.startsWith('/api/')) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('404 page not found\n');
      return;
    }
    const name = url.pathname.slice(5);
    const body = await readBody(req);
    const call = {
      name,
      method: req.method,
      query: Object.fromEntries(url.searchParams),
      headers: req.headers,
      body: body ? JSON.parse(body) : undefined,
    };
    api.calls.push(call);
    let answer;
    if (api.routes[name]) answer = await api.routes[name](call.body, call.query);
    else if (name === 'state') answer = { status: 200, json: api.state };
    else answer = { status: 200, json: { ok: true } };
    if (answer.text !== undefined) {
      res.writeHead(answer.status, { 'Content-Type': 'text/plain' });
      res.end(answer.text);
    } else {
      res.writeHead(answer.status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer.json) + '\n');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  return {
    api,
    url: `http://127.0.0.1:${port}/`,
    port,
    callsTo(name) {
      return api.calls.filter((c) => c.name === name);
    },
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
    async restart() {
      await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
    },
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function serverBinary() {
  if (process.env.LUMARO_SERVER) return process.env.LUMARO_SERVER;
  for (const dir of ['build', 'build-web']) {
    const candidate = path.join(SOURCE_DIR, dir, 'lumaroserver');
    if (fs.existsSync(candidate)) return candidate;
  }
  return null;
}

/** Calls the real server's API the way the page does. */
async function callApi(base, name, body) {
  const options = { headers: { 'X-Lumaro': '1', 'Content-Type': 'application/json' } };
  if (body !== undefined) {
    options.method = 'POST';
    options.body = JSON.stringify(body);
  }
  const response = await fetch(base + 'api/' + name, options);
  return { status: response.status, json: await response.json() };
}

/**
 * Starts build/lumaroserver on a free loopback port with a temporary home, settings folder
 * and XDG folder, and waits until it serves the page.
 */
async function startRealServer(binary) {
  const root = tempDir('lumaro-server-');
  const home = path.join(root, 'home');
  const xdg = path.join(root, 'xdg');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(xdg, { recursive: true });
  const config = path.join(root, 'settings', 'config.json');
  const port = await freePort();
  // No systemd user manager for the server: its start switch writes the XDG autostart entry,
  // whatever the machine running the tests has.
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: xdg, XDG_RUNTIME_DIR: path.join(root, 'run') };
  const child = spawn(
    binary,
    ['-config', config, '-port', String(port), '-no-browser'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const url = `http://127.0.0.1:${port}/`;
  let ready = false;
  for (let i = 0; i < 200 && child.exitCode === null; i++) {
    try {
      const response = await fetch(url);
      if (response.ok) {
        ready = true;
        break;
      }
    } catch (e) {
      // Not listening yet.
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  if (!ready) {
    child.kill('SIGKILL');
    throw new Error('lumaroserver did not serve its page:\n' + output);
  }
  return {
    url,
    port,
    root,
    home,
    xdg,
    config,
    output: () => output,
    api: (name, body) => callApi(url, name, body),
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
    async cleanup() {
      await this.stop();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

/** Waits until the element's text is `text` (or matches the RegExp). */
async function waitForText(page, selector, text, timeout = WAIT) {
  const isRegExp = text instanceof RegExp;
  await page.waitForFunction(
    ({ selector, source, flags, text }) => {
      const el = document.querySelector(selector);
      if (!el) return false;
      return source !== null ? new RegExp(source, flags).test(el.textContent) : el.textContent === text;
    },
    { selector, source: isRegExp ? text.source : null, flags: isRegExp ? text.flags : '', text },
    { timeout },
  );
}

async function screenshot(page, name, { fullPage = true } = {}) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png'), fullPage });
}

module.exports = {
  WAIT,
  launchBrowser,
  openPage,
  makeState,
  startScriptedServer,
  startRealServer,
  serverBinary,
  waitForText,
  screenshot,
  tempDir,
};
