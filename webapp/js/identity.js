// The phone's identity: an Ed25519 key pair made once in this browser by WebCrypto. The private
// key is not extractable; IndexedDB keeps the CryptoKey object itself, so its bytes never reach
// this page's script. The public key travels as 44 characters of standard base64.

import * as db from './db.js';
import { fromBase64, toBase64, utf8 } from './bytes.js';

let current = null;

export class NoEd25519 extends Error {}

async function make() {
  try {
    return await crypto.subtle.generateKey({ name: 'Ed25519' }, false, ['sign', 'verify']);
  } catch (e) {
    throw new NoEd25519(
      'This browser cannot make Ed25519 keys; use a current Chrome, Firefox, Safari or Edge.');
  }
}

/** The key pair and its public key text, made and saved on first use. One promise for every
 *  caller: two first uses at once must not make two keys. */
export function identity() {
  if (!current) {
    current = (async () => {
      let pair = await db.get('identity', 'keypair');
      if (!pair) {
        pair = await make();
        await db.put('identity', 'keypair', pair);
      }
      const raw = new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey));
      return { pair, publicKey: toBase64(raw) };
    })();
    current.catch(() => {
      current = null;
    });
  }
  return current;
}

/** The Ed25519 signature of a text, standard base64. */
export async function sign(text) {
  const { pair } = await identity();
  const sig = await crypto.subtle.sign({ name: 'Ed25519' }, pair.privateKey, utf8(text));
  return toBase64(new Uint8Array(sig));
}

/** Whether `sigB64` is a valid signature of `text` by the key `keyB64`; false for any
 *  malformed key or signature. */
export async function verify(keyB64, text, sigB64) {
  const key = fromBase64(keyB64);
  const sig = fromBase64(sigB64);
  if (!key || key.length !== 32 || !sig || sig.length !== 64) return false;
  try {
    const imported = await crypto.subtle.importKey('raw', key, { name: 'Ed25519' }, false,
      ['verify']);
    return await crypto.subtle.verify({ name: 'Ed25519' }, imported, sig, utf8(text));
  } catch (e) {
    return false;
  }
}
