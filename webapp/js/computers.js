// The paired computers: kept in IndexedDB, paired by a fresh code, removed on request. The
// relay's list of this phone's pairings is the truth; a computer that ended the pairing on its
// side drops out of the app's list at the next poll.

import * as codes from './codes.js';
import * as db from './db.js';
import * as mailbox from './mailbox.js';
import * as relay from './relay.js';
import { identity } from './identity.js';
import { sameText } from './bytes.js';

const CODE_LIFE = 10 * 60 * 1000; // the relay forgets a code after 10 minutes

export async function list() {
  const servers = await db.all('servers');
  return servers.sort((a, b) => a.pairedAt - b.pairedAt);
}

export async function phoneName() {
  const saved = await db.get('settings', 'phoneName');
  if (saved) return saved;
  const ua = navigator.userAgentData;
  const platform = (ua && ua.platform) || (/Android/.test(navigator.userAgent) ? 'Android'
    : /iPhone|iPad/.test(navigator.userAgent) ? 'iPhone' : 'this device');
  return `Web player on ${platform}`;
}

export async function setPhoneName(name) {
  await db.put('settings', 'phoneName', name.trim().slice(0, 100));
}

function pairingId(s) {
  return `${s.server_key}\n${s.paired_at}`;
}

export class PairingFailed extends Error {}

/**
 * One pairing: a fresh code registered with the relay. `show(code, expiresAt)` is called with
 * the grouped code; the promise gives the new computer once one joined with the right MAC, and
 * fails with PairingFailed when one joined with a wrong MAC (which is unpaired again at once).
 * `signal` ends the wait.
 */
export async function pair(show, signal) {
  const { publicKey } = await identity();
  const name = await phoneName();
  const known = new Set((await mailbox.servers()).map(pairingId));
  const code = codes.newCode();
  await relay.register(await codes.lookup(code), name, await codes.appMac(code, publicKey, name));
  const expires = Date.now() + CODE_LIFE;
  show(codes.grouped(code), expires);

  const stopPolling = mailbox.keepPolling();
  try {
    return await new Promise((resolve, reject) => {
      const stop = mailbox.onServers(async (servers) => {
        if (!servers) return;
        const joined = servers.find((s) => !known.has(pairingId(s)));
        if (!joined) return;
        known.add(pairingId(joined));
        const expected = await codes.serverMac(code, joined.server_key, joined.server_name);
        stop();
        if (!sameText(expected, joined.server_mac)) {
          await relay.unpair(joined.server_key).catch(() => {});
          reject(new PairingFailed(`The computer that used the code ("${joined.server_name}") ` +
            'could not prove it saw it, so it was not paired. Try again with a new code.'));
          return;
        }
        const server = { key: joined.server_key, id: joined.server_id,
          name: joined.server_name, pairedAt: joined.paired_at, savedAt: Date.now() };
        await db.put('servers', server.key, server);
        resolve(server);
      });
      const timer = setTimeout(() => {
        stop();
        reject(Object.assign(new PairingFailed('The code expired; here is a new one.'),
          { expired: true }));
      }, expires - Date.now());
      signal?.addEventListener('abort', () => {
        clearTimeout(timer);
        stop();
        reject(new DOMException('cancelled', 'AbortError'));
      });
    });
  } finally {
    stopPolling();
  }
}

export async function rename(key, name) {
  const server = await db.get('servers', key);
  if (!server || server.name === name) return;
  server.name = name;
  await db.put('servers', key, server);
}

/** Ends the pairing on the relay and forgets the computer and its song list here. */
export async function remove(key) {
  await relay.unpair(key);
  await forget(key);
}

export async function forget(key) {
  await db.remove('servers', key);
  await db.remove('libraries', key);
}

/** Drops the computers that the relay no longer lists as paired; returns them. A list from a
 *  poll sent before a computer was saved here may not name it yet, so it drops none of those. */
export async function reconcile(relayServers, pollStarted) {
  const listed = new Set(relayServers.map((s) => s.server_key));
  const gone = [];
  for (const s of await list()) {
    if (!listed.has(s.key) && pollStarted > (s.savedAt || 0)) {
      gone.push(s);
      await forget(s.key);
    }
  }
  return gone;
}
