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

/** A whole song being read into memory: what has arrived so far, from byte 0. */
class WholeRead {
  constructor(size) {
    this.bytes = new Uint8Array(size);
    this.have = 0;
    this.waiters = [];
    this.done = null;
  }

  add(piece) {
    this.bytes.set(piece, this.have);
    this.have += piece.length;
    this.waiters = this.waiters.filter((w) => {
      if (this.have < w.end) return true;
      w.resolve();
      return false;
    });
  }
}

export class SongBytes {
  /** `connectionOf(serverId)` gives the open connection of that computer, or null. */
  constructor(connectionOf) {
    this.connectionOf = connectionOf;
    this.reads = new Map(); // songKey -> WholeRead
    this.served = 0;
    navigator.serviceWorker?.addEventListener('message', (e) => this.onWorkerMessage(e));
    navigator.serviceWorker?.startMessages();
  }

  async onWorkerMessage(event) {
    const m = event.data;
    if (!m || m.type !== 'range' || !event.ports[0]) return;
    const port = event.ports[0];
    try {
      const bytes = await this.range(m.server, m.track, m.size, m.start, m.end);
      this.served += bytes.length;
      port.postMessage({ ok: true, bytes }, [bytes.buffer]);
    } catch (e) {
      port.postMessage({ ok: false, error: String(e.message || e) });
    }
  }

  /** Bytes start..end (inclusive) of a song: from its whole read when that got there first,
   *  else one "read" request of its own. */
  async range(serverId, trackId, size, start, end) {
    const whole = this.reads.get(songKey(serverId, trackId));
    if (whole && whole.have > start) {
      if (whole.have <= end) {
        await new Promise((resolve) => whole.waiters.push({ end: end + 1, resolve }));
      }
      return whole.bytes.slice(start, end + 1);
    }
    const conn = this.connectionOf(serverId);
    if (!conn) throw new Closed();
    const bytes = await conn.request({ op: 'read', track: trackId, start, length: end - start + 1 });
    return bytes;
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
    if (await this.isCached(serverId, track.id)) return;
    const conn = this.connectionOf(serverId);
    if (!conn) return;
    const whole = new WholeRead(track.sz);
    this.reads.set(key, whole);
    whole.done = (async () => {
      try {
        await conn.request({ op: 'read', track: track.id }, { onData: (p) => whole.add(p) });
        const cache = await caches.open(RECENT);
        await cache.put(key, new Response(whole.bytes, { headers: {
          'Content-Type': typeOf(track.ext), 'Content-Length': String(whole.have),
          'X-Lumaro-Cached': String(Date.now()) } }));
        await this.trim();
      } catch (e) {
        // The ranges go on by themselves; the next play reads it again.
      } finally {
        this.reads.delete(key);
        for (const w of whole.waiters) w.resolve();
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
