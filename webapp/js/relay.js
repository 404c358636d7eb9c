// The phone's side of the relay: every request is an envelope signed with the app key over
// "lumaro-v1\nPATH\nTIME\nNONCE\nSHA256HEX(BODY)". The relay serves this app, so its API is on
// the same origin.

import { identity, sign } from './identity.js';
import { randomBytes, sha256Hex, toBase64Url } from './bytes.js';

export const API = new URL('/lumaro/api', location.origin).href;

export class RelayError extends Error {
  constructor(status, code, message, retryAfter) {
    super(message || `the relay answered ${status}`);
    this.status = status;
    this.code = code;
    this.retryAfter = retryAfter;
  }
}

/** One signed request to phone/<endpoint>; the answer's JSON, or a RelayError. */
export async function call(endpoint, body, { signal } = {}) {
  const path = 'phone/' + endpoint;
  const { publicKey } = await identity();
  const bodyText = JSON.stringify(body);
  const time = Math.floor(Date.now() / 1000);
  const nonce = toBase64Url(randomBytes(24));
  const request = `lumaro-v1\n${path}\n${time}\n${nonce}\n${await sha256Hex(bodyText)}`;
  const sig = await sign(request);
  let response;
  try {
    response = await fetch(`${API}/${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ body: bodyText, key: publicKey, nonce, sig, time }),
      signal,
      cache: 'no-store',
    });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new RelayError(0, 'offline', 'The relay cannot be reached; check the network.');
  }
  let answer = null;
  try {
    answer = await response.json();
  } catch (e) {
    // Not JSON: a proxy's page, say. Reported below by its status.
  }
  if (!response.ok || !answer || answer.ok !== true) {
    const retry = Number(response.headers.get('Retry-After')) || 0;
    throw new RelayError(response.status, answer && answer.error, answer && answer.message,
      retry);
  }
  return answer;
}

export const register = (lookup, appName, appMac) =>
  call('register', { lookup, app_name: appName, app_mac: appMac });
export const poll = (wait, options) => call('poll', { wait }, options);
export const send = (serverKey, session, payload) =>
  call('send', { server_key: serverKey, session, payload });
export const unpair = (serverKey) => call('unpair', { server_key: serverKey });
