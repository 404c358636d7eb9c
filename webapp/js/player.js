// The player: one audio element, a queue with shuffle and repeat, the next song's bytes read
// ahead so that it starts as soon as the last one ends, and the Media Session for the lock
// screen and headset buttons. Songs this browser can't play are named, never skipped silently.

import { mediaUrl, playable } from './songs.js';

export class Player extends EventTarget {
  constructor(audio, songBytes) {
    super();
    this.audio = audio;
    this.bytes = songBytes;
    this.queue = []; // {serverId, track}
    this.order = []; // positions in queue, in playing order
    this.pos = -1;
    this.shuffle = false;
    this.repeat = 'off'; // off, all, one
    this.message = '';
    audio.addEventListener('ended', () => this.onEnded());
    for (const type of ['play', 'pause', 'timeupdate', 'durationchange', 'waiting', 'playing']) {
      audio.addEventListener(type, () => this.changed(type));
    }
    audio.addEventListener('error', () => {
      if (!this.current) return;
      this.say(`“${this.current.track.t}” could not be played.`);
    });
    this.mediaSession();
  }

  get current() {
    return this.pos >= 0 ? this.queue[this.order[this.pos]] : null;
  }

  changed(type) {
    this.dispatchEvent(new CustomEvent('change', { detail: type }));
    if (type === 'timeupdate' && 'mediaSession' in navigator && this.audio.duration > 0 &&
        Number.isFinite(this.audio.duration)) {
      try {
        navigator.mediaSession.setPositionState({ duration: this.audio.duration,
          position: Math.min(this.audio.currentTime, this.audio.duration),
          playbackRate: this.audio.playbackRate });
      } catch (e) {
        // A position the session refuses is only a lock-screen detail.
      }
    }
  }

  say(text) {
    this.message = text;
    this.dispatchEvent(new CustomEvent('message', { detail: text }));
  }

  /** Plays `entries` from `index` on. */
  playList(entries, index) {
    this.queue = entries;
    this.makeOrder(index);
    this.start(0);
  }

  makeOrder(first) {
    const order = this.queue.map((_, i) => i);
    if (this.shuffle) {
      for (let i = order.length - 1; i > 0; i--) {
        const j = Math.floor(Math.random() * (i + 1));
        [order[i], order[j]] = [order[j], order[i]];
      }
      const at = order.indexOf(first);
      [order[0], order[at]] = [order[at], order[0]];
      this.order = order;
    } else {
      this.order = order.slice(first).concat(order.slice(0, first));
    }
  }

  /** Starts the song at `pos` of the playing order; unplayable ones are named and passed. */
  start(pos) {
    let skipped = [];
    while (pos < this.order.length) {
      const entry = this.queue[this.order[pos]];
      if (playable(entry.track.ext)) break;
      skipped.push(entry.track.t);
      pos++;
    }
    if (skipped.length) {
      this.say(`This browser can't play ${skipped.map((t) => `“${t}”`).join(', ')}; passed over.`);
    }
    if (pos >= this.order.length) {
      this.pos = -1;
      this.audio.removeAttribute('src');
      this.audio.load();
      this.changed('stop');
      return;
    }
    this.pos = pos;
    const { serverId, track } = this.current;
    this.audio.src = mediaUrl(serverId, track);
    this.audio.play().catch(() => {});
    this.updateSession();
    this.changed('track');
    this.readAhead();
  }

  readAhead() {
    const cur = this.current;
    if (!cur) return;
    const next = this.peekNext();
    this.bytes.fetchWhole(cur.serverId, cur.track).then(() => {
      if (next && this.current === cur) this.bytes.fetchWhole(next.serverId, next.track);
    });
  }

  peekNext() {
    for (let p = this.pos + 1; p < this.order.length; p++) {
      const e = this.queue[this.order[p]];
      if (playable(e.track.ext)) return e;
    }
    return this.repeat === 'all' ? this.queue[this.order[0]] : null;
  }

  onEnded() {
    if (this.repeat === 'one') {
      this.audio.currentTime = 0;
      this.audio.play().catch(() => {});
      return;
    }
    this.next();
  }

  next() {
    if (!this.current) return;
    if (this.pos + 1 < this.order.length) this.start(this.pos + 1);
    else if (this.repeat === 'all') this.start(0);
    else {
      this.audio.pause();
      this.changed('end');
    }
  }

  previous() {
    if (!this.current) return;
    if (this.audio.currentTime > 3 || this.pos === 0) {
      this.audio.currentTime = 0;
      return;
    }
    this.start(this.pos - 1);
  }

  toggle() {
    if (!this.current) return;
    if (this.audio.paused) this.audio.play().catch(() => {});
    else this.audio.pause();
  }

  seek(seconds) {
    if (!this.current || !Number.isFinite(seconds)) return;
    this.audio.currentTime = Math.max(0, seconds);
  }

  setShuffle(on) {
    this.shuffle = on;
    const cur = this.pos >= 0 ? this.order[this.pos] : 0;
    if (this.queue.length) {
      this.makeOrder(cur);
      if (this.pos >= 0) this.pos = 0;
    }
    this.changed('mode');
  }

  cycleRepeat() {
    this.repeat = { off: 'all', all: 'one', one: 'off' }[this.repeat];
    this.changed('mode');
  }

  updateSession(artwork) {
    if (!('mediaSession' in navigator) || !this.current) return;
    const t = this.current.track;
    navigator.mediaSession.metadata = new MediaMetadata({ title: t.t || '', artist: t.ar || '',
      album: t.al || '', artwork: artwork ? [{ src: artwork }] : [] });
  }

  mediaSession() {
    if (!('mediaSession' in navigator)) return;
    const actions = {
      play: () => this.audio.play().catch(() => {}),
      pause: () => this.audio.pause(),
      previoustrack: () => this.previous(),
      nexttrack: () => this.next(),
      seekto: (d) => this.seek(d.seekTime),
      seekbackward: (d) => this.seek(this.audio.currentTime - (d.seekOffset || 10)),
      seekforward: (d) => this.seek(this.audio.currentTime + (d.seekOffset || 10)),
    };
    for (const [action, handler] of Object.entries(actions)) {
      try {
        navigator.mediaSession.setActionHandler(action, handler);
      } catch (e) {
        // This browser doesn't know that action.
      }
    }
  }
}
