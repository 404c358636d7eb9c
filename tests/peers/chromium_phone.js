// Headless Chromium as a paired phone: the page chromium_phone.html makes the WebRTC offer and
// the requests with the browser's own stack; this driver signs the offer, carries it and the
// server's answer through the development relay, and reports what the page got.
//
//   node chromium_phone.js '{"relay": URL, "server_key": K, "seed": HEX, "name": N,
//                            "steps": [{"op": "hello"}, {"op": "library", "offset": 0, "limit": 0},
//                                      {"op": "read", "track": ID}, ...]}'
// prints one JSON object {"results": [...]} with one entry per step.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const SIGNAL = 'lumaro-v1/signal\n';

function privateKeyFromSeed(seed) {
  const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]);
  return crypto.createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' });
}

function publicKeyFromText(text) {
  const spki = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'),
    Buffer.from(text, 'base64')]);
  return crypto.createPublicKey({ key: spki, format: 'der', type: 'spki' });
}

async function relayCall(base, endpoint, body) {
  const resp = await fetch(`${base}/${endpoint}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return resp.json();
}

async function main() {
  const job = JSON.parse(process.argv[2]);
  const key = privateKeyFromSeed(Buffer.from(job.seed, 'hex'));
  const appKey = crypto.createPublicKey(key).export({ format: 'der', type: 'spki' })
    .subarray(12).toString('base64');
  const serverKey = publicKeyFromText(job.server_key);

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lumaro-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const results = [];
  try {
    const page = await context.newPage();
    // A file URL is a secure context, which crypto.subtle needs.
    await page.goto('file://' + path.join(__dirname, 'chromium_phone.html'));

    const sdp = await page.evaluate(() => window.phone.offer());
    const session = crypto.randomUUID().replace(/-/g, '');
    const p = JSON.stringify({ session, sdp, ts: Math.floor(Date.now() / 1000) });
    const sig = crypto.sign(null, Buffer.from(SIGNAL + p), key).toString('base64');
    const sent = await relayCall(job.relay, 'phone/send', {
      app_key: appKey, session, payload: JSON.stringify({ type: 'offer', p, sig }),
    });
    if (!sent.ok) throw new Error(`relay refused the offer: ${JSON.stringify(sent)}`);

    let reply = null;
    const until = Date.now() + 60000;
    while (!reply && Date.now() < until) {
      const got = await relayCall(job.relay, 'phone/poll', { app_key: appKey, wait: 5 });
      for (const m of got.messages || []) {
        if (m.session !== session) continue;
        const env = JSON.parse(m.payload);
        if (!crypto.verify(null, Buffer.from(SIGNAL + env.p), serverKey,
          Buffer.from(env.sig, 'base64'))) {
          throw new Error('the server\'s reply has a bad signature');
        }
        reply = env;
      }
    }
    if (!reply) throw new Error('no reply from the server');
    if (reply.type !== 'answer') throw new Error(`server replied ${reply.type}: ${reply.p}`);
    await page.evaluate((answer) => window.phone.answer(answer), JSON.parse(reply.p).sdp);

    for (const step of job.steps) {
      if (step.op === 'hello') {
        results.push(await page.evaluate(() => window.phone.hello()));
      } else if (step.op === 'library') {
        results.push(await page.evaluate((s) => window.phone.library(s.offset, s.limit), step));
      } else {
        results.push(await page.evaluate((s) => window.phone.digest(s), step));
      }
    }
    await page.evaluate(() => window.phone.close());
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify({ results }) + '\n');
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
