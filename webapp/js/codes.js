// Pairing codes and the values derived from them. The code itself never leaves the phone: the
// relay learns only its lookup value, and the MACs prove to each side that the other saw it.

import { sha256, sha256Hex, toBase64, utf8 } from './bytes.js';

export const ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

/** A fresh code of 16 characters from the secure random source (32 symbols: 5 bits each, so
 *  taking a byte modulo 32 keeps every symbol equally likely). */
export function newCode() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => ALPHABET[b % 32]).join('');
}

/** "5R8W3KDCHN6V2J9E" as people read it: "5R8W-3KDC-HN6V-2J9E". */
export function grouped(code) {
  return code.match(/.{1,4}/g).join('-');
}

export function lookup(code) {
  return sha256Hex('lumaro-v1/pair-lookup/' + code);
}

async function macKey(code) {
  const raw = await sha256('lumaro-v1/pair-mac/' + code);
  return crypto.subtle.importKey('raw', raw, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
}

async function mac(code, text) {
  const tag = await crypto.subtle.sign('HMAC', await macKey(code), utf8(text));
  return toBase64(new Uint8Array(tag));
}

export function appMac(code, appKey, appName) {
  return mac(code, 'app\n' + appKey + '\n' + appName);
}

export function serverMac(code, serverKey, serverName) {
  return mac(code, 'server\n' + serverKey + '\n' + serverName);
}
