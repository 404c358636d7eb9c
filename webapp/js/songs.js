// Song bytes on the phone. The audio element's source is a /media/ address that the service
// worker answers with 206 ranges; a service worker can't hold the data channel, so it asks this
// page for each range it doesn't find in Cache Storage. Meanwhile the page reads the whole
// current song and the next into Cache Storage, so that seeking and the next song need the
// computer no longer, and songs the person keeps stay there for playing without it.

import { Closed } from './connection.js';

export const RECENT = 'lumaro-songs'; // the last songs played, trimmed to RECENT_COUNT
export const KEPT = 'lumaro-kept'; // songs kept for playing offline
const RECENT_COUNT = 8;

const TYPES = {
  '.mp3': 'audio/mpeg', '.flac': 'audio/flac', '.m4a': 'audio/mp4', '.aac': 'audio/aac',
  '.ogg': 'audio/ogg', '.oga': 'audio/ogg', '.opus': 'audio/ogg; codecs=opus', '.wav': 'audio/wav',
};

export function typeOf(ext) {
  return TYPES[(ext || '').toLowerCase()] || 'application/octet-stream';
}

let probe = null;
/** Whether this browser can play a file with that extension, by the audio element's word. */
export function playable(ext) {
  probe ??= document.createElement('audio');
  const type = TYPES[(ext || '').toLowerCase()];
  return !!type && probe.canPlayType(type) !== '';
}

export function songKey(serverId, trackId) {
  return `/song/${serverId}/${trackId}`;
}

export function mediaUrl(serverId, track) {
  return `/media/${serverId}/${track.id}?sz=${track.sz}&ext=${encodeURIComponent(track.ext)}`;
}

const PIECE = 256 * 1024; // a whole read asks for the song in pieces of this size
const BACKGROUND = 2; // pieces of a whole read in flight at once

/**
 * A whole song being read into memory in pieces, so that a range the audio element waits for
 * never queues behind more than a few pieces of the rest: a wanted piece is asked for at once,
 * and while one is outstanding the reading of the rest asks for nothing new. After a seek the
 * rest is read from the seek on, then from the start.
 */
class WholeRead {
  constructor(owner, serverId, track) {
    this.owner = owner;
    this.serverId = serverId;
    this.track = track;
    this.bytes = new Uint8Array(track.sz);
    this.count = Math.max(1, Math.ceil(track.sz / PIECE));
    this.state = new Uint8Array(this.count); // 0 not asked, 1 asked, 2 here
    this.pieces = new Map(); // index -> promise of the piece
    this.left = this.count;
    this.cursor = 0;
    this.failed = null;
  }

  piece(index) {
    let got = this.pieces.get(index);
    if (got) return got;
    const conn = this.owner.connectionOf(this.serverId);
    if (!conn) return Promise.reject(new Closed());
    this.state[index] = 1;
    const start = index * PIECE;
    const length = Math.min(PIECE, this.track.sz - start);
    got = conn.request({ op: 'read', track: this.track.id, start, length }).then((bytes) => {
      if (bytes.length !== length) throw new Error('the song changed on the computer');
      this.bytes.set(bytes, start);
      this.state[index] = 2;
      this.left--;
      return bytes;
    }, (e) => {
      this.state[index] = 0;
      this.pieces.delete(index);
      throw e;
    });
    this.pieces.set(index, got);
    return got;
  }

  /** Bytes start..end (inclusive), asked for ahead of the rest. */
  async range(start, end) {
    const first = Math.floor(start / PIECE);
    const last = Math.floor(end / PIECE);
    this.owner.urgent++;
    try {
      const wanted = [];
      for (let i = first; i <= last; i++) if (this.state[i] !== 2) wanted.push(this.piece(i));
      await Promise.all(wanted);
    } finally {
      this.owner.urgent--;
      this.owner.wakeBackground();
    }
    this.cursor = last + 1;
    return this.bytes.slice(start, end + 1);
  }

  nextToRead() {
    for (let n = 0; n < this.count; n++) {
      const i = (this.cursor + n) % this.count;
      if (this.state[i] === 0) {
        this.cursor = i + 1;
        return i;
      }
    }
    return -1;
  }

  /** Reads every piece that no range asked for; resolves when all are here. */
  async readAll() {
    const lane = async () => {
      for (;;) {
        while (this.owner.urgent > 0) await this.owner.backgroundMayGo();
        const i = this.nextToRead();
        if (i < 0) return;
        await this.piece(i);
      }
    };
    await Promise.all(Array.from({ length: BACKGROUND }, lane));
    await Promise.all(this.pieces.values()); // pieces a range asked for
  }
}

export class SongBytes {
  /** `connectionOf(serverId)` gives the open connection of that computer, or null. */
  constructor(connectionOf) {
    this.connectionOf = connectionOf;
    this.reads = new Map(); // songKey -> WholeRead
    this.served = 0;
    this.urgent = 0; // ranges the audio element waits for
    this.wakers = [];
    navigator.serviceWorker?.addEventListener('message', (e) => this.onWorkerMessage(e));
    navigator.serviceWorker?.startMessages();
  }

  backgroundMayGo() {
    return new Promise((resolve) => this.wakers.push(resolve));
  }

  wakeBackground() {
    if (this.urgent > 0) return;
    for (const w of this.wakers.splice(0)) w();
  }

  async onWorkerMessage(event) {
    const m = event.data;
    if (!m || m.type !== 'range' || !event.ports[0]) return;
    const port = event.ports[0];
    try {
      const bytes = await this.range(m.server, m.track, m.size, m.start, m.end);
      this.served += bytes.length;
      performance.mark('lumaro-range', { detail: { track: m.track, start: m.start, end: m.end } });
      port.postMessage({ ok: true, bytes }, [bytes.buffer]);
    } catch (e) {
      port.postMessage({ ok: false, error: String(e.message || e) });
    }
  }

  /** Bytes start..end (inclusive) of a song: through its whole read when one runs, else one
   *  "read" request of its own, ahead of any whole read. */
  async range(serverId, trackId, size, start, end) {
    const whole = this.reads.get(songKey(serverId, trackId));
    if (whole) return whole.range(start, end);
    const conn = this.connectionOf(serverId);
    if (!conn) throw new Closed();
    this.urgent++;
    try {
      return await conn.request({ op: 'read', track: trackId, start, length: end - start + 1 });
    } finally {
      this.urgent--;
      this.wakeBackground();
    }
  }

  async isCached(serverId, trackId, cacheName) {
    const names = cacheName ? [cacheName] : [KEPT, RECENT];
    for (const name of names) {
      const cache = await caches.open(name);
      if (await cache.match(songKey(serverId, trackId))) return true;
    }
    return false;
  }

  /** Reads the whole song into the recent songs' cache unless it is there already. */
  async fetchWhole(serverId, track) {
    const key = songKey(serverId, track.id);
    if (this.reads.has(key)) return this.reads.get(key).done;
    if (!this.connectionOf(serverId)) return;
    // Registered before the first await, so that the audio element's first range, which may
    // come at once, joins this read instead of starting one of its own.
    const whole = new WholeRead(this, serverId, track);
    this.reads.set(key, whole);
    whole.done = (async () => {
      try {
        if (await this.isCached(serverId, track.id)) return;
        await whole.readAll();
        const cache = await caches.open(RECENT);
        await cache.put(key, new Response(whole.bytes, { headers: {
          'Content-Type': typeOf(track.ext), 'Content-Length': String(track.sz) } }));
        await this.trim();
      } catch (e) {
        // The ranges go on by themselves; the next play reads it again.
      } finally {
        this.reads.delete(key);
      }
    })();
    return whole.done;
  }

  async trim() {
    const cache = await caches.open(RECENT);
    const keys = await cache.keys();
    for (const request of keys.slice(0, Math.max(0, keys.length - RECENT_COUNT))) {
      await cache.delete(request);
    }
  }

  /** Keeps songs for offline play: from the recent ones or read anew. */
  async keep(serverId, tracks, progress) {
    const kept = await caches.open(KEPT);
    const recent = await caches.open(RECENT);
    let n = 0;
    for (const track of tracks) {
      const key = songKey(serverId, track.id);
      if (!(await kept.match(key))) {
        if (!(await recent.match(key))) await this.fetchWhole(serverId, track);
        const got = await recent.match(key);
        if (!got) throw new Error(`couldn't read “${track.t}” from the computer`);
        await kept.put(key, got);
      }
      progress?.(++n, tracks.length);
    }
  }

  async unkeep(serverId, tracks) {
    const kept = await caches.open(KEPT);
    for (const track of tracks) await kept.delete(songKey(serverId, track.id));
  }

  /** The ids of kept songs of one computer. */
  async keptIds(serverId) {
    const kept = await caches.open(KEPT);
    const prefix = `/song/${serverId}/`;
    return new Set((await kept.keys()).map((r) => new URL(r.url).pathname)
      .filter((p) => p.startsWith(prefix)).map((p) => p.slice(prefix.length)));
  }
}
