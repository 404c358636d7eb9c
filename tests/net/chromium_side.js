// The phone's side of the NAT rig in headless Chromium, run inside a mobile network's namespace:
// the browser's own WebRTC stack (tests/peers/chromium_phone.html) makes the offers and reads the
// song; this driver signs every relay request with the phone's app key, carries the signed offer
// and the server's answer through lumarorelay, and hands the browser the STUN and TURN servers
// the relay's poll answer lists.
//
//   node chromium_side.js RELAY IDENTITY SHA256 TIMEOUT REPEAT [--check-route] LABEL=SERVER_KEY...
//
// IDENTITY is the phone's identity file of tools/phone (its seed), so that the browser is the
// phone the servers paired with. Each server gets REPEAT fresh peer connections; each prints a
// JSON line as tests/net/phone_side.py does: "label", "ok", "setup" (seconds from the offer's
// creation to the open channel), "pair" (the candidate types of the pair the browser had
// selected when the channel opened, its own first), "mbps" (the song's read) and "error"; and
// "settled", the pair selected after the read once a direct one is, or SETTLE_SECONDS after the
// channel opened, with "direct_after", the seconds from the open channel to the direct pair.
// With --check-route, after a good read and before closing, it prints "check LABEL LOCAL REMOTE"
// with the pair selected then and waits for a line on its input, what the server's status says
// of the connection, which the JSON line gives as "route" beside that pair as "route_pair".
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const PEERS = path.join(__dirname, '..', 'peers');
const { chromium } = require(require.resolve('playwright-core', { paths: [PEERS] }));

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const SIGNAL = 'lumaro-v1/signal\n';
const MAX_POLL_WAIT = 15;
const SETTLE_SECONDS = 3;

function privateKeyFromSeed(seed) {
  const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]);
  return crypto.createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' });
}

function publicKeyFromText(text) {
  const spki = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'),
    Buffer.from(text, 'base64')]);
  return crypto.createPublicKey({ key: spki, format: 'der', type: 'spki' });
}

/** Signed requests to the relay's phone paths, in the envelope every relay accepts. */
class Relay {
  constructor(base, key) {
    this.base = base.replace(/\/$/, '');
    this.key = key;
    this.appKey = crypto.createPublicKey(key).export({ format: 'der', type: 'spki' })
      .subarray(12).toString('base64');
  }

  async request(endpoint, body) {
    const where = `phone/${endpoint}`;
    const text = JSON.stringify(body);
    const time = Math.floor(Date.now() / 1000);
    const nonce = crypto.randomBytes(24).toString('base64url');
    const digest = crypto.createHash('sha256').update(text).digest('hex');
    const signed = `lumaro-v1\n${where}\n${time}\n${nonce}\n${digest}`;
    const sig = crypto.sign(null, Buffer.from(signed), this.key).toString('base64');
    const resp = await fetch(`${this.base}/${where}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ body: text, key: this.appKey, nonce, sig, time }),
    });
    const answer = await resp.json();
    if (!answer.ok) throw new Error(`the relay refused ${where}: ${JSON.stringify(answer)}`);
    return answer;
  }
}

function withTimeout(promise, seconds, what) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${seconds} s`)), seconds * 1000);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

/** The server's signed reply for `session`; messages for other sessions are dropped. */
async function waitReply(relay, session, serverKeyText, timeout) {
  const serverKey = publicKeyFromText(serverKeyText);
  const until = Date.now() + timeout * 1000;
  for (;;) {
    const left = (until - Date.now()) / 1000;
    if (left <= 0) throw new Error('no reply from the server');
    const wait = Math.max(1, Math.min(MAX_POLL_WAIT, Math.ceil(left)));
    const got = await relay.request('poll', { wait });
    for (const m of got.messages || []) {
      if (m.session !== session || m.from !== serverKeyText) continue;
      const env = JSON.parse(m.payload);
      if (!crypto.verify(null, Buffer.from(SIGNAL + env.p), serverKey,
        Buffer.from(env.sig, 'base64'))) {
        throw new Error('the server\'s reply has a bad signature');
      }
      return env;
    }
  }
}

/** The lines of the standard input, one at a time; null at its end. */
class InputLines {
  constructor() {
    this.reader = readline.createInterface({ input: process.stdin });
    this.lines = this.reader[Symbol.asyncIterator]();
  }

  async next() {
    const got = await this.lines.next();
    return got.done ? null : got.value;
  }

  close() { this.reader.close(); }
}

async function connectAndRead(page, relay, iceServers, label, serverKey, sha256, timeout,
  input) {
  const result = {
    label, ok: false, setup: null, pair: null, settled: null, direct_after: null, mbps: null,
    error: null, route: null, route_pair: null,
  };
  // A fresh page per connection: nothing of the last peer connection carries over.
  await page.goto('file://' + path.join(PEERS, 'chromium_phone.html'));
  try {
    const started = Date.now();
    const sdp = await page.evaluate((servers) => window.phone.offer(servers), iceServers);
    const session = crypto.randomUUID().replace(/-/g, '');
    const p = JSON.stringify({ session, sdp, ts: Math.floor(Date.now() / 1000) });
    const sig = crypto.sign(null, Buffer.from(SIGNAL + p), relay.key).toString('base64');
    await relay.request('send', {
      server_key: serverKey, session, payload: JSON.stringify({ type: 'offer', p, sig }),
    });
    const reply = await waitReply(relay, session, serverKey, timeout);
    if (reply.type !== 'answer') throw new Error(`the server replied ${reply.type}: ${reply.p}`);
    await withTimeout(page.evaluate((answer) => window.phone.answer(answer),
      JSON.parse(reply.p).sdp), timeout, 'the data channel did not open');
    const opened = Date.now();
    result.setup = (opened - started) / 1000;
    result.pair = await page.evaluate(() => window.phone.pairKinds());
    const list = await withTimeout(page.evaluate(() => window.phone.library(0, 0)), timeout,
      'no library page');
    if (list.tracks.length !== 1) throw new Error(`the server lists ${list.tracks.length} songs`);
    const read = await withTimeout(
      page.evaluate((track) => window.phone.digest({ op: 'read', track }), list.tracks[0].id),
      60, 'the song was not read');
    if (read.error !== undefined) throw new Error(`the read failed: ${read.error}`);
    result.mbps = Math.round(read.size * 8 / 1e3 / read.ms * 10) / 10;
    result.ok = read.sha256 === sha256;
    if (!result.ok) result.error = `the song read differs (${read.size} bytes)`;
    // Chromium selects the first pair that works, often the relayed one, and moves to a better
    // one when its checks succeed; the pair it settles on is the direct one if one appears
    // within SETTLE_SECONDS of the open channel.
    for (;;) {
      result.settled = await page.evaluate(() => window.phone.pairKinds());
      if (result.settled && !result.settled.includes('relay')) {
        result.direct_after = (Date.now() - opened) / 1000;
        break;
      }
      if (Date.now() - opened > SETTLE_SECONDS * 1000) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    if (result.ok && input) {
      // The rig asks the server while the connection is open.
      const kinds = await page.evaluate(() => window.phone.pairKinds());
      process.stdout.write(`check ${label} ${(kinds || ['-', '-']).join(' ')}\n`);
      result.route_pair = kinds;
      result.route = (await withTimeout(input.next(), 60, 'no word from the rig')) || null;
    }
  } catch (e) {
    result.error = `${e.message || e}`;
  }
  await page.evaluate(() => window.phone.pc && window.phone.pc.close()).catch(() => {});
  return result;
}

async function main() {
  const [relayBase, identityPath, sha256, timeoutText, repeatText, ...rest] =
    process.argv.slice(2);
  const targets = rest.filter((arg) => arg !== '--check-route');
  const input = rest.includes('--check-route') ? new InputLines() : null;
  const identity = JSON.parse(fs.readFileSync(identityPath, 'utf8'));
  const relay = new Relay(relayBase, privateKeyFromSeed(Buffer.from(identity.seed, 'base64')));
  // The relay's STUN and TURN servers, with TURN credentials made for this phone.
  const iceServers = (await relay.request('poll', { wait: 0 })).ice_servers || [];

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lumaro-chromium-'));
  let context = null;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = await context.newPage();
    for (const target of targets) {
      const at = target.indexOf('=');
      for (let i = 0; i < Number(repeatText); i++) {
        const result = await connectAndRead(page, relay, iceServers, target.slice(0, at),
          target.slice(at + 1), sha256, Number(timeoutText), input);
        process.stdout.write(JSON.stringify(result) + '\n');
      }
    }
  } finally {
    if (context) await context.close();
    if (input) input.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
