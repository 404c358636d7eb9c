// The whole system on 127.0.0.1 for the web app's tests and benchmark: lumarorelay on its
// embedded store serving a copy of webapp/ (its config.json naming no STUN server, so that
// nothing leaves the machine), the real lumaroserver with a settings folder of its own, a music
// folder made with ffmpeg, and headless Chromium from the system.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

const SOURCE_DIR = path.resolve(__dirname, '..', '..');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const BUILD = process.env.LUMARO_BUILD || path.join(SOURCE_DIR, 'build');
const ARTIFACTS = process.env.LUMARO_ARTIFACTS || path.join(BUILD, 'test-artifacts', 'webapp');

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Waits until `pred()` is truthy and returns its value; the limit only turns a hang into a
 *  failure. */
async function eventually(pred, what, limit = 60000) {
  const until = Date.now() + limit;
  let last;
  while (Date.now() < until) {
    try {
      const value = await pred();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

function binary(envName, relative) {
  const file = process.env[envName] || path.join(BUILD, relative);
  if (!fs.existsSync(file)) throw new Error(`no ${file}; set ${envName}`);
  return file;
}

// --- music --------------------------------------------------------------------------------

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
}

/**
 * A small library: two albums with tags, one with a cover, one artist with a picture, songs of
 * `seconds` seconds whose
 * tones differ so that their bytes do. Returns {dir, songs: [{rel, title, artist, album}]}.
 */
function makeMusic({ seconds = 12 } = {}) {
  const dir = tempDir('lumaro-music-');
  const songs = [
    { rel: 'Ada Lark/First Light/01 Dawn.mp3', title: 'Dawn', artist: 'Ada Lark', album: 'First Light', n: 1, hz: 330 },
    { rel: 'Ada Lark/First Light/02 Noon.mp3', title: 'Noon', artist: 'Ada Lark', album: 'First Light', n: 2, hz: 440 },
    { rel: 'Ada Lark/First Light/03 Dusk.mp3', title: 'Dusk', artist: 'Ada Lark', album: 'First Light', n: 3, hz: 550 },
    { rel: 'Bo Reed/Harbour/01 Tide.flac', title: 'Tide', artist: 'Bo Reed', album: 'Harbour', n: 1, hz: 262 },
    { rel: 'Bo Reed/Harbour/02 Gulls.ogg', title: 'Gulls', artist: 'Bo Reed', album: 'Harbour', n: 2, hz: 392 },
  ];
  for (const s of songs) {
    const file = path.join(dir, s.rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const codec = file.endsWith('.mp3') ? ['-c:a', 'libmp3lame', '-b:a', '128k']
      : file.endsWith('.ogg') ? ['-c:a', 'libvorbis', '-q:a', '2'] : ['-c:a', 'flac'];
    ffmpeg(['-f', 'lavfi', '-i', `sine=frequency=${s.hz}:duration=${seconds}`, ...codec,
      '-metadata', `title=${s.title}`, '-metadata', `artist=${s.artist}`,
      '-metadata', `album=${s.album}`, '-metadata', `track=${s.n}`, file]);
    s.bytes = fs.readFileSync(file);
  }
  ffmpeg(['-f', 'lavfi', '-i', 'color=c=0x3a7bd5:s=96x96', '-frames:v', '1',
    path.join(dir, 'Ada Lark', 'First Light', 'cover.jpg')]);
  ffmpeg(['-f', 'lavfi', '-i', 'color=c=0xd5803a:s=80x80', '-frames:v', '1',
    path.join(dir, 'Bo Reed', 'artist.jpg')]);
  return { dir, songs };
}

// --- the relay ----------------------------------------------------------------------------

/** A copy of webapp/ whose config.json names no STUN server: the tests stay on loopback. */
function webCopy() {
  const dir = tempDir('lumaro-web-');
  fs.cpSync(path.join(SOURCE_DIR, 'webapp'), dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ iceServers: [] }));
  return dir;
}

async function startRelay({ web = webCopy(), data = tempDir('lumaro-relay-data-') } = {}) {
  const relayBinary = binary('LUMARO_RELAY', 'relayd/lumarorelay');
  // Generous budgets: every test pairs and polls from the one loopback address.
  const child = spawn(relayBinary, ['-listen', '127.0.0.1:0', '-data', data, '-web', web,
    '-rate-key', '1000', '-rate-address', '1000'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const base = await eventually(() => {
    if (child.exitCode !== null) throw new Error('lumarorelay ended:\n' + output);
    const m = /^listening (\S+)\n/.exec(output);
    return m && m[1];
  }, 'lumarorelay to listen', 30000);
  const origin = new URL(base).origin;
  return {
    base, origin, web, data, child,
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.on('exit', resolve));
        child.kill('SIGTERM');
        await Promise.race([exited, sleep(10000)]);
        if (child.exitCode === null) child.kill('SIGKILL');
      }
      fs.rmSync(data, { recursive: true, force: true });
      fs.rmSync(web, { recursive: true, force: true });
    },
  };
}

// --- the server ---------------------------------------------------------------------------

/**
 * The real server with its own home, settings folder and page port, named "Desk", serving
 * `music`, pointed at the relay; no STUN server, candidates on the loopback address only.
 * `restart()` starts it again with the same settings (its key and pairings kept).
 */
async function startServer(relayBase, music, name = 'Desk') {
  const serverBinary = binary('LUMARO_SERVER', 'lumaroserver');
  const root = tempDir('lumaro-server-');
  const home = path.join(root, 'home');
  fs.mkdirSync(home, { recursive: true });
  const configDir = path.join(root, 'settings');
  fs.mkdirSync(configDir, { recursive: true, mode: 0o700 });
  const config = path.join(configDir, 'config.json');
  fs.writeFileSync(config, JSON.stringify({ server_name: name, music_dir: music,
    relay_url: relayBase, stun_servers: [] }));
  const server = { root, config, child: null, port: 0, output: '' };

  server.start = async () => {
    server.port = await freePort();
    const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(root, 'xdg'),
      XDG_RUNTIME_DIR: path.join(root, 'run'), LUMARO_PEERS_BIND_ADDRESS: '127.0.0.1' };
    const child = spawn(serverBinary, ['-config', config, '-port', String(server.port),
      '-no-browser'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    server.child = child;
    child.stdout.on('data', (d) => (server.output += d));
    child.stderr.on('data', (d) => (server.output += d));
    await eventually(async () => {
      if (child.exitCode !== null) throw new Error('lumaroserver ended:\n' + server.output);
      return (await server.api('state')).status === 200;
    }, 'lumaroserver to serve its page', 30000);
  };

  /** The setup page's API, called as the page calls it. */
  server.api = async (route, body) => {
    const headers = { 'X-Lumaro': '1', 'Content-Type': 'application/json' };
    try {
      const key = fs.readFileSync(path.join(configDir, 'page-key'), 'utf8').trim();
      headers.Cookie = `lumaro_key_${server.port}=${key}`;
    } catch (e) {
      // No page key yet: the system names who connects.
    }
    const options = { headers };
    if (body !== undefined) {
      options.method = 'POST';
      options.body = JSON.stringify(body);
    }
    const response = await fetch(`http://127.0.0.1:${server.port}/api/${route}`, options);
    return { status: response.status, json: await response.json() };
  };

  server.state = async () => (await server.api('state')).json;

  server.stopProcess = async () => {
    const child = server.child;
    if (!child || child.exitCode !== null) return;
    const exited = new Promise((resolve) => child.on('exit', resolve));
    child.kill('SIGTERM');
    await Promise.race([exited, sleep(10000)]);
    if (child.exitCode === null) child.kill('SIGKILL');
  };

  server.restart = async () => {
    await server.stopProcess();
    await server.start();
  };

  server.stop = async () => {
    await server.stopProcess();
    fs.rmSync(root, { recursive: true, force: true });
  };

  await server.start();
  await eventually(async () => {
    const s = await server.state();
    return s.library && !s.library.scanning && s.library.files > 0;
  }, 'the library scan');
  return server;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = require('node:net').createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// --- a server of the test's own, for answers the real one never gives ----------------------

const SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');

/** An Ed25519 key in node's crypto, with its public key text. */
function newKey() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(SPKI_PREFIX.length);
  return { privateKey, text: raw.toString('base64') };
}

/** A signed server request to the relay, as lumaroserver makes them. */
async function serverCall(relayBase, key, endpoint, body) {
  const bodyText = JSON.stringify(body);
  const time = Math.floor(Date.now() / 1000);
  const nonce = crypto.randomBytes(24).toString('base64url');
  const digest = crypto.createHash('sha256').update(bodyText).digest('hex');
  const sig = crypto.sign(null, Buffer.from(`lumaro-v1\n${endpoint}\n${time}\n${nonce}\n${digest}`),
    key.privateKey).toString('base64');
  const response = await fetch(`${relayBase}/${endpoint}.php`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ body: bodyText, key: key.text, nonce, sig, time }),
  });
  return response.json();
}

function pairLookup(code) {
  return crypto.createHash('sha256').update('lumaro-v1/pair-lookup/' + code).digest('hex');
}

function pairMac(code, text) {
  const key = crypto.createHash('sha256').update('lumaro-v1/pair-mac/' + code).digest();
  return crypto.createHmac('sha256', key).update(text).digest('base64');
}

function signEnvelope(key, type, inner) {
  const p = JSON.stringify(inner);
  const sig = crypto.sign(null, Buffer.from('lumaro-v1/signal\n' + p), key.privateKey)
    .toString('base64');
  return JSON.stringify({ type, p, sig });
}

// --- the browser --------------------------------------------------------------------------

/** Headless Chromium with a fresh profile; never a downloaded browser. */
async function launchBrowser({ width = 360, height = 740 } = {}) {
  const profile = tempDir('lumaro-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    locale: 'en-US',
    viewport: { width, height },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** The app's page; `errors` collects uncaught script errors, which should stay empty. */
async function openApp(browser, origin) {
  const page = browser.context.pages()[0] || await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(origin + '/');
  return { page, errors };
}

/** The code the app shows, in its canonical form, once it shows one. */
async function shownCode(page) {
  const text = await eventually(async () => {
    const t = (await page.locator('#code').textContent()).trim();
    return /^[0-9A-Z]{4}(-[0-9A-Z]{4}){3}$/.test(t) && t;
  }, 'a pairing code', 30000);
  return text.replace(/-/g, '');
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

module.exports = {
  ARTIFACTS, SOURCE_DIR, eventually, sleep, makeMusic, startRelay, startServer, launchBrowser,
  openApp, shownCode, screenshot, sha256, newKey, serverCall, pairLookup, pairMac,
  signEnvelope, tempDir,
};
