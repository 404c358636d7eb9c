// The library's views: songs, albums (with covers) and artists, one virtual list that each view
// fills, search as you type over the view on show, and an album's or artist's own songs.

import { VirtualList } from './vlist.js';
import { playable } from './songs.js';
import { RequestFailed } from './connection.js';

export function formatTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) seconds = 0;
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

/** Covers by song and artists' pictures: read once over the connection, kept in Cache
 *  Storage, a few at a time, the latest asked for first (it is the one in view). */
export class Covers {
  constructor(connectionOf) {
    this.connectionOf = connectionOf;
    this.urls = new Map(); // serverId/kind/name -> object URL, or null when there is none
    this.waiting = [];
    this.running = 0;
  }

  /** A song's cover: its object URL when known (null: none), else undefined and `onReady`
   *  later. */
  get(serverId, track, onReady) {
    return this.ask(serverId, `art/${track.id}`, { op: 'art', track: track.id }, onReady);
  }

  artist(serverId, name, onReady) {
    return this.ask(serverId, `artist/${encodeURIComponent(name)}`, { op: 'artistart', artist: name },
      onReady);
  }

  ask(serverId, name, request, onReady) {
    const key = `${serverId}/${name}`;
    if (this.urls.has(key)) return this.urls.get(key);
    this.waiting.push({ key, serverId, request, onReady });
    this.pump();
    return undefined;
  }

  clearPending() {
    this.waiting.length = 0;
  }

  pump() {
    while (this.running < 4 && this.waiting.length) {
      const job = this.waiting.pop();
      if (this.urls.has(job.key)) {
        job.onReady(this.urls.get(job.key));
        continue;
      }
      this.running++;
      this.load(job).finally(() => {
        this.running--;
        this.pump();
      });
    }
  }

  async load({ key, serverId, request, onReady }) {
    const cache = await caches.open('lumaro-art');
    const address = `/art/${key}`;
    let response = await cache.match(address);
    if (!response) {
      const conn = this.connectionOf(serverId);
      if (!conn) return; // asked again when the row shows once the computer is back
      try {
        const bytes = await conn.request(request);
        response = new Response(bytes, { headers: { 'Content-Type': 'image/*' } });
        await cache.put(address, response.clone());
      } catch (e) {
        if (!(e instanceof RequestFailed)) return; // asked again when the row shows again
        this.urls.set(key, null); // none: don't ask again
        onReady(null);
        return;
      }
    }
    const url = URL.createObjectURL(await response.blob());
    this.urls.set(key, url);
    onReady(url);
  }
}

export class LibraryView {
  constructor({ list, search, crumb, crumbTitle, back, keepGroup, empty, tabs, covers, onPlay,
    onKeep }) {
    this.search = search;
    this.crumb = crumb;
    this.crumbTitle = crumbTitle;
    this.empty = empty;
    this.tabs = tabs;
    this.covers = covers;
    this.onPlay = onPlay;
    this.onKeep = onKeep;
    this.view = 'songs';
    this.group = null; // the album or artist whose songs are shown
    this.index = { songs: [], albums: [], artists: [] };
    this.serverId = null;
    this.currentId = null;
    this.kept = new Set();
    this.shown = [];
    this.emptyText = ''; // what an empty library says instead of "No songs yet."
    this.list = new VirtualList(list, {
      rowHeight: 56,
      label: 'Songs',
      render: (item, i, row) => this.renderRow(item, i, row),
      activate: (item, i) => this.activate(item, i),
    });
    for (const tab of tabs) {
      tab.addEventListener('click', () => this.setView(tab.dataset.view));
      tab.addEventListener('keydown', (e) => {
        const at = tabs.indexOf(tab);
        const move = { ArrowRight: 1, ArrowLeft: -1 }[e.key];
        if (move) {
          const next = tabs[(at + move + tabs.length) % tabs.length];
          next.focus();
          this.setView(next.dataset.view);
        }
      });
    }
    let pending = false;
    search.addEventListener('input', () => {
      if (pending) return;
      pending = true;
      requestAnimationFrame(() => {
        pending = false;
        this.fill(false);
      });
    });
    back.addEventListener('click', () => this.leaveGroup());
    keepGroup.addEventListener('click', () => this.group && this.onKeep(this.group.tracks,
      this.group.title || this.group.name));
  }

  setLibrary(serverId, index) {
    this.serverId = serverId;
    this.index = index;
    if (this.group) {
      const key = this.group.key ?? this.group.name;
      const list = this.group.key !== undefined ? index.albums : index.artists;
      this.group = list.find((g) => (g.key ?? g.name) === key) || null;
    }
    this.fill(false);
  }

  setView(view) {
    this.view = view;
    this.group = null;
    for (const tab of this.tabs) {
      tab.setAttribute('aria-selected', String(tab.dataset.view === view));
      tab.tabIndex = tab.dataset.view === view ? 0 : -1;
    }
    this.search.value = '';
    this.fill(true);
  }

  enterGroup(group) {
    this.group = group;
    this.search.value = '';
    this.fill(true);
  }

  leaveGroup() {
    this.group = null;
    this.fill(true);
  }

  setCurrent(trackId) {
    this.currentId = trackId;
    this.list.refresh();
  }

  setKept(ids) {
    this.kept = ids;
    this.list.refresh();
  }

  /** What the list shows now: the view's items, or the group's songs, narrowed by the search. */
  fill(reset) {
    const terms = this.search.value.toLowerCase().split(/\s+/).filter(Boolean);
    let items;
    let label;
    if (this.group) {
      items = this.group.tracks;
      label = `Songs of ${this.group.title || this.group.name}`;
      this.crumbTitle.textContent = this.group.title
        ? `${this.group.title} · ${this.group.artist}` : this.group.name;
    } else if (this.view === 'albums') {
      items = this.index.albums;
      label = 'Albums';
    } else if (this.view === 'artists') {
      items = this.index.artists;
      label = 'Artists';
    } else {
      items = this.index.songs;
      label = 'Songs';
    }
    this.crumb.hidden = !this.group;
    if (terms.length) {
      // Each item's text for the search, made at its first search.
      const text = (item) => item.search ?? (item.search = (item.id !== undefined
        ? `${item.t || ''}\n${item.ar || ''}\n${item.al || ''}`
        : `${item.title || item.name || ''}\n${item.artist || ''}`).toLowerCase());
      items = items.filter((item) => terms.every((t) => text(item).includes(t)));
    }
    this.shown = items;
    this.list.container.setAttribute('aria-label', label);
    this.covers.clearPending();
    this.list.setItems(items);
    this.empty.hidden = items.length > 0;
    this.empty.textContent = terms.length ? 'Nothing matches the search.'
      : this.index.songs.length ? '' : this.emptyText || 'No songs yet.';
    if (reset) this.list.container.scrollTop = 0;
  }

  activate(item, i) {
    if (item.tracks) {
      this.enterGroup(item);
      return;
    }
    this.onPlay(this.shown, i);
  }

  renderRow(item, i, row) {
    row.replaceChildren();
    row.classList.remove('current', 'unplayable');
    if (item.tracks && item.title !== undefined) return this.renderAlbum(item, row);
    if (item.tracks) return this.renderArtist(item, row);
    const text = el('div', 'text');
    text.append(el('div', 'title', item.t || 'Untitled'),
      el('div', 'sub', [item.ar, item.al].filter(Boolean).join(' · ')));
    row.append(text);
    const canPlay = playable(item.ext);
    if (!canPlay) {
      row.classList.add('unplayable');
      row.append(el('span', 'tag bad', `${(item.ext || '?').slice(1)} can't play here`));
    }
    if (this.kept.has(item.id)) row.append(el('span', 'tag', 'kept'));
    row.append(el('span', 'meta', item.ms ? formatTime(item.ms / 1000) : ''));
    if (item.id === this.currentId) row.classList.add('current');
    row.setAttribute('aria-label', `${item.t || 'Untitled'} by ${item.ar || 'unknown artist'}` +
      (canPlay ? '' : ', this browser can\'t play it') +
      (item.id === this.currentId ? ', playing' : ''));
  }

  renderAlbum(album, row) {
    const img = el('img', 'cover');
    img.alt = '';
    img.width = 44;
    img.height = 44;
    if (album.art) {
      const url = this.covers.get(this.serverId, album.art, (u) => {
        if (u && row.isConnected && row.dataset.album === album.key) img.src = u;
      });
      if (url) img.src = url;
    }
    row.dataset.album = album.key;
    delete row.dataset.artist;
    const text = el('div', 'text');
    text.append(el('div', 'title', album.title),
      el('div', 'sub', [album.artist, album.year || ''].filter(Boolean).join(' · ')));
    row.append(img, text, el('span', 'meta', `${album.tracks.length}`));
    row.setAttribute('aria-label', `Album ${album.title} by ${album.artist || 'unknown artist'}, ` +
      `${album.tracks.length} songs`);
  }

  renderArtist(artist, row) {
    const img = el('img', 'cover round');
    img.alt = '';
    img.width = 44;
    img.height = 44;
    row.dataset.artist = artist.name;
    const url = this.covers.artist(this.serverId, artist.name, (u) => {
      if (u && row.isConnected && row.dataset.artist === artist.name) img.src = u;
    });
    if (url) img.src = url;
    const text = el('div', 'text');
    text.append(el('div', 'title', artist.name));
    row.append(img, text, el('span', 'meta', `${artist.tracks.length}`));
    row.setAttribute('aria-label', `Artist ${artist.name}, ${artist.tracks.length} songs`);
  }
}
