// One direct connection to a paired computer: a WebRTC offer signed with the app key and sent
// through the relay, the computer's signed answer checked with its key, then the "lm" data
// channel. Requests are JSON texts with an id; answers come back as binary frames of
// [id: 4 bytes big-endian][kind: 1 byte][payload], kind 0 a piece, 1 the last piece, 3 an
// error text. The connection comes back by itself after a drop and when the page is shown again.

import * as mailbox from './mailbox.js';
import * as relay from './relay.js';
import { sign, verify } from './identity.js';
import { fromUtf8, randomBytes, toHex } from './bytes.js';

const SIGNAL = 'lumaro-v1/signal\n';
const ANSWER_WAIT = 25000; // the computer polls every few seconds and gathers for up to 5
const OPEN_WAIT = 20000;
const GATHER_WAIT = 5000;
const DISCONNECTED_WAIT = 4000;
const RETRY = [1000, 2000, 5000, 10000, 30000];

export class RequestFailed extends Error {}
export class Closed extends Error {
  constructor() {
    super('the connection closed');
  }
}

/** A refusal that trying again won't mend: a forged or broken answer. */
class Refused extends Error {}

let iceServersPromise = null;
/** The STUN and TURN servers the relay hands out; where it hands out none, those named in
 *  config.json beside the app (none when that can't be read). */
async function iceServers() {
  if (mailbox.iceServers() === undefined) await mailbox.servers().catch(() => {});
  if (mailbox.iceServers()) return mailbox.iceServers();
  if (!iceServersPromise) {
    iceServersPromise = fetch('config.json', { cache: 'no-cache' })
      .then((r) => (r.ok ? r.json() : {}))
      .then((c) => (Array.isArray(c.iceServers) ? c.iceServers : []))
      .catch(() => []);
  }
  return iceServersPromise;
}

export class Connection extends EventTarget {
  constructor(server) {
    super();
    this.server = server; // {key, name, id}
    this.state = 'idle'; // idle, connecting, connected, offline, blocked, refused
    this.text = '';
    this.hello = null;
    this.pc = null;
    this.dc = null;
    this.nextId = 1;
    this.pending = new Map();
    this.attempt = 0;
    this.failures = 0;
    this.retryTimer = null;
    this.stopped = false;
    this.onVisible = () => {
      if (document.visibilityState === 'visible' && this.state !== 'connected' &&
          this.state !== 'connecting' && this.state !== 'refused') {
        this.connect();
      }
    };
    document.addEventListener('visibilitychange', this.onVisible);
    window.addEventListener('online', this.onVisible);
  }

  setState(state, text) {
    this.state = state;
    this.text = text;
    this.dispatchEvent(new CustomEvent('state', { detail: { state, text } }));
  }

  get name() {
    return this.server.name;
  }

  /** Starts a connection attempt unless one runs; resolves when it ended either way. */
  connect() {
    if (this.stopped) return Promise.resolve();
    clearTimeout(this.retryTimer);
    if (this.connecting) return this.connecting;
    this.connecting = this.attemptConnection().finally(() => {
      this.connecting = null;
    });
    return this.connecting;
  }

  async attemptConnection() {
    const attempt = ++this.attempt;
    this.teardown();
    this.setState('connecting', `Connecting to ${this.name}…`);
    try {
      await this.negotiate(attempt);
      this.failures = 0;
    } catch (e) {
      if (attempt !== this.attempt || this.stopped) return;
      this.teardown();
      if (e instanceof Refused) {
        this.setState('refused', e.message);
        return; // a forged or broken answer: only the person's "try again" connects again
      }
      this.setState(e.state || 'offline', e.message);
      this.scheduleRetry();
    }
  }

  scheduleRetry() {
    if (this.stopped) return;
    const wait = RETRY[Math.min(this.failures, RETRY.length - 1)];
    this.failures++;
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => this.connect(), wait);
  }

  async negotiate(attempt) {
    const pc = new RTCPeerConnection({ iceServers: await iceServers() });
    const dc = pc.createDataChannel('lm');
    dc.binaryType = 'arraybuffer';
    this.pc = pc;
    this.dc = dc;
    const gathered = new Promise((resolve) => {
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') resolve();
      });
    });
    await pc.setLocalDescription(await pc.createOffer());
    await Promise.race([gathered, new Promise((r) => setTimeout(r, GATHER_WAIT))]);

    const session = toHex(randomBytes(16));
    const p = JSON.stringify({ session, sdp: pc.localDescription.sdp,
      ts: Math.floor(Date.now() / 1000) });
    const payload = JSON.stringify({ type: 'offer', p, sig: await sign(SIGNAL + p) });
    performance.mark('lumaro-offer-sent');
    try {
      await relay.send(this.server.key, session, payload);
    } catch (e) {
      if (e.code === 'not_paired') {
        // The computer ended the pairing: the relay's list, heard by the app, says so too.
        await mailbox.servers().catch(() => {});
        throw new Refused(`${this.name} no longer knows this phone; pair it again.`);
      }
      throw Object.assign(new Error(e.status === 0 ? e.message
        : `The relay refused to pass the offer on: ${e.message}`), { state: 'offline' });
    }
    const message = await mailbox.waitFor(
      (m) => m.from === this.server.key && m.session === session, ANSWER_WAIT);
    if (attempt !== this.attempt) return;
    if (!message) {
      throw Object.assign(new Error(`${this.name} is offline`), { state: 'offline' });
    }
    const answer = await this.checkAnswer(message, session);
    performance.mark('lumaro-answer-received');
    try {
      await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    } catch (e) {
      throw new Refused(`The answer from ${this.name} can't be used (${e.message}).`);
    }

    const opened = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), OPEN_WAIT);
      dc.addEventListener('open', () => {
        clearTimeout(timer);
        resolve(true);
      });
      pc.addEventListener('connectionstatechange', () => {
        if (pc.connectionState === 'failed') {
          clearTimeout(timer);
          resolve(false);
        }
      });
    });
    if (attempt !== this.attempt) return;
    if (!opened) {
      throw Object.assign(
        new Error(`Both networks block a direct connection to ${this.name}`),
        { state: 'blocked' });
    }
    performance.mark('lumaro-channel-open');
    dc.addEventListener('message', (e) => this.onFrame(e.data));
    dc.addEventListener('close', () => this.dropped(attempt));
    // A computer that went away sends nothing: the browser only calls the connection failed
    // after half a minute, so one that stays disconnected for a few seconds counts as lost.
    let lost = null;
    pc.addEventListener('connectionstatechange', () => {
      clearTimeout(lost);
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') {
        this.dropped(attempt);
      } else if (pc.connectionState === 'disconnected') {
        lost = setTimeout(() => this.dropped(attempt), DISCONNECTED_WAIT);
      }
    });
    const hello = JSON.parse(fromUtf8(await this.request({ op: 'hello' })));
    this.hello = hello;
    if (hello.server_name && hello.server_name !== this.server.name) {
      this.dispatchEvent(new CustomEvent('renamed', { detail: hello.server_name }));
    }
    this.setState('connected', `Connected to ${this.name}`);
    this.dispatchEvent(new CustomEvent('hello', { detail: hello }));
  }

  /** The computer's reply, checked: its signature by the paired key, then its session. */
  async checkAnswer(message, session) {
    let envelope;
    try {
      envelope = JSON.parse(message.payload);
    } catch (e) {
      envelope = null;
    }
    if (!envelope || typeof envelope.p !== 'string' || typeof envelope.sig !== 'string' ||
        !(await verify(this.server.key, SIGNAL + envelope.p, envelope.sig))) {
      throw new Refused(`The answer from ${this.name} is not signed by it; not connecting.`);
    }
    let inner;
    try {
      inner = JSON.parse(envelope.p);
    } catch (e) {
      inner = null;
    }
    if (!inner || inner.session !== session) {
      throw new Refused(`The answer from ${this.name} is for another connection; not connecting.`);
    }
    if (envelope.type === 'error') {
      throw Object.assign(new Error(`${this.name} couldn't connect: ${inner.message}`),
        { state: 'offline' });
    }
    if (envelope.type !== 'answer' || typeof inner.sdp !== 'string') {
      throw new Refused(`${this.name} sent something other than an answer; not connecting.`);
    }
    return inner;
  }

  dropped(attempt) {
    if (attempt !== this.attempt || this.state !== 'connected') return;
    this.failPending();
    this.setState('connecting', `Connection to ${this.name} lost; connecting again…`);
    this.teardown();
    this.scheduleRetry();
  }

  failPending() {
    for (const w of this.pending.values()) w.reject(new Closed());
    this.pending.clear();
  }

  teardown() {
    this.failPending();
    if (this.pc) {
      try {
        this.pc.close();
      } catch (e) {
        // Already closed.
      }
    }
    this.pc = null;
    this.dc = null;
  }

  stop() {
    this.stopped = true;
    this.attempt++;
    clearTimeout(this.retryTimer);
    document.removeEventListener('visibilitychange', this.onVisible);
    window.removeEventListener('online', this.onVisible);
    this.teardown();
    this.setState('idle', '');
  }

  onFrame(data) {
    if (typeof data === 'string' || data.byteLength < 5) return;
    const view = new DataView(data);
    const id = view.getUint32(0);
    const kind = view.getUint8(4);
    const w = this.pending.get(id);
    if (!w) return;
    const payload = new Uint8Array(data, 5);
    if (kind === 3) {
      this.pending.delete(id);
      w.reject(new RequestFailed(fromUtf8(payload)));
      return;
    }
    w.piece(payload);
    if (kind === 1) {
      this.pending.delete(id);
      w.finish();
    }
  }

  /**
   * Sends one request. Without `onData` the answer's bytes come back as one Uint8Array; with it
   * each piece goes to `onData` as it arrives and the promise gives the byte count. `signal`
   * cancels the request on the computer too.
   */
  request(fields, { onData, signal } = {}) {
    if (!this.dc || this.dc.readyState !== 'open') return Promise.reject(new Closed());
    const id = this.nextId;
    this.nextId = (this.nextId % 0xffffffff) + 1;
    return new Promise((resolve, reject) => {
      const pieces = [];
      let size = 0;
      const w = {
        piece(bytes) {
          size += bytes.length;
          if (onData) onData(bytes);
          else pieces.push(bytes);
        },
        finish() {
          if (onData) return resolve(size);
          const all = new Uint8Array(size);
          let at = 0;
          for (const p of pieces) {
            all.set(p, at);
            at += p.length;
          }
          resolve(all);
        },
        reject,
      };
      this.pending.set(id, w);
      if (signal) {
        signal.addEventListener('abort', () => {
          if (!this.pending.delete(id)) return;
          reject(new DOMException('cancelled', 'AbortError'));
          if (this.dc && this.dc.readyState === 'open') {
            this.dc.send(JSON.stringify({ id: this.nextId++, op: 'cancel', cancel: id }));
          }
        });
      }
      this.dc.send(JSON.stringify({ id, ...fields }));
    });
  }
}
