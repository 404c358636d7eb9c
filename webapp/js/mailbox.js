// The phone's one poll of the relay. Every message is handed out once, so two polls at the same
// time would steal each other's messages: all of the app waits here instead. Polling runs while
// someone waits, and each answer's list of paired computers goes to the listeners.

import * as relay from './relay.js';

const waiters = new Set(); // {match(message), resolve}
const serverListeners = new Set();
const stray = []; // messages nobody waited for yet, kept a short while
let running = false;
let wanted = 0; // callers that keep the poll going without waiting for a message
let relayIce; // the relay's "ice_servers" of its latest answer; undefined before the first

function heard(answer) {
  if (Array.isArray(answer.ice_servers)) relayIce = answer.ice_servers;
  else if (relayIce === undefined) relayIce = null;
}

/** The STUN and TURN servers the relay hands out (null when it hands out none, undefined
 *  before its first answer). */
export function iceServers() {
  return relayIce;
}

function deliver(message) {
  for (const w of waiters) {
    if (w.match(message)) {
      waiters.delete(w);
      w.resolve(message);
      return;
    }
  }
  stray.push({ message, at: Date.now() });
  while (stray.length > 32 || (stray.length && Date.now() - stray[0].at > 60000)) stray.shift();
}

async function loop() {
  if (running) return;
  running = true;
  let failures = 0;
  while (waiters.size > 0 || wanted > 0) {
    try {
      const started = Date.now();
      const answer = await relay.poll(15);
      failures = 0;
      heard(answer);
      for (const l of serverListeners) l(answer.servers || [], null, started);
      for (const m of answer.messages || []) deliver(m);
    } catch (e) {
      failures++;
      for (const l of serverListeners) l(null, e);
      const wait = e.retryAfter ? e.retryAfter * 1000 : Math.min(15000, 1000 * 2 ** failures);
      await new Promise((r) => setTimeout(r, wait));
    }
  }
  running = false;
}

/** The first message that `match` accepts, or null after `ms` milliseconds. */
export function waitFor(match, ms) {
  const kept = stray.findIndex((s) => match(s.message));
  if (kept >= 0) return Promise.resolve(stray.splice(kept, 1)[0].message);
  return new Promise((resolve) => {
    const w = { match, resolve };
    waiters.add(w);
    setTimeout(() => {
      if (waiters.delete(w)) resolve(null);
    }, ms);
    loop();
  });
}

/** Calls `listener(servers, null, startedAt)` after each poll, with the time the poll was sent
 *  (`listener(null, error)` after a failed one). */
export function onServers(listener) {
  serverListeners.add(listener);
  return () => serverListeners.delete(listener);
}

/** Keeps the poll going until the returned function is called. */
export function keepPolling() {
  wanted++;
  loop();
  let ended = false;
  return () => {
    if (!ended) wanted--;
    ended = true;
  };
}

/** One poll now, beside the loop: the current list of computers (the listeners hear it too). */
export async function servers() {
  const started = Date.now();
  const answer = await relay.poll(0);
  heard(answer);
  for (const l of serverListeners) l(answer.servers || [], null, started);
  for (const m of answer.messages || []) deliver(m);
  return answer.servers || [];
}
