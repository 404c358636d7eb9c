// A computer's song list: read page by page over the connection (each page gzip-compressed
// JSON, opened with DecompressionStream), kept in IndexedDB with the library version (in the
// order the views show it, see keepSorted) so that a return visit shows it at once and reads it
// again only when the version changed.

import * as db from './db.js';

const PAGE = 5000;

async function gunzipJson(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
  return JSON.parse(await new Response(stream).text());
}

/** The song list kept for a computer: {version, tracks} or undefined. It is kept as the JSON
 *  texts of its pages: reading a few long strings back and parsing them is several times
 *  faster than IndexedDB rebuilding 50,000 objects. */
export async function cached(serverKey) {
  const kept = await db.get('libraries', serverKey);
  if (!kept || !Array.isArray(kept.pages)) return undefined;
  const tracks = [];
  for (const text of kept.pages) for (const t of JSON.parse(text)) tracks.push(t);
  return { version: kept.version, tracks, sorted: kept.sorted === true };
}

const KEEP_PAGE = 5000;

/** Keeps a list in the order the views show it, so that the next visit needn't sort it. */
export async function keepSorted(serverKey, version, songs) {
  const pages = [];
  for (let i = 0; i < songs.length; i += KEEP_PAGE) {
    pages.push(JSON.stringify(songs.slice(i, i + KEEP_PAGE), KEPT_FIELDS));
  }
  await db.put('libraries', serverKey, { version, pages, sorted: true });
}

// What a song record holds as the computer sent it (the views add fields of their own).
const KEPT_FIELDS = ['id', 't', 'ar', 'al', 'aa', 'g', 'n', 'd', 'y', 'ms', 'sz', 'ext', 'art', 'f', 'tg'];

/**
 * The computer's current list. `version` is the one its greeting named; when the kept list has
 * it, nothing is read. `progress(read, total)` follows the reading.
 */
export async function load(conn, serverKey, version, progress) {
  const kept = await cached(serverKey);
  if (kept && version && kept.version === version) return kept;
  for (let tries = 0; tries < 3; tries++) {
    const tracks = [];
    let listVersion = null;
    let total = Infinity;
    let changed = false;
    while (tracks.length < total) {
      const page = await gunzipJson(
        await conn.request({ op: 'library', offset: tracks.length, limit: PAGE }));
      if (listVersion === null) listVersion = page.version;
      if (page.version !== listVersion) {
        changed = true; // the list changed between pages: start again
        break;
      }
      total = page.total;
      const got = page.tracks || [];
      if (got.length === 0) break;
      for (const t of got) tracks.push(t);
      progress?.(tracks.length, total);
    }
    if (changed) continue;
    return { version: listVersion, tracks, sorted: false };
  }
  throw new Error('the library keeps changing; try again in a moment');
}

function sortKey(text) {
  return (text || '').toLowerCase().replace(/^the\s+/, '');
}

/** The views' indexes: songs in order, albums and artists with their songs. `sorted` says the
 *  songs are in that order already (as keepSorted keeps them): nothing is sorted again. */
export function index(tracks, sorted = false) {
  const albums = new Map();
  const artists = new Map();
  for (const t of tracks) {
    const albumArtist = t.aa || t.ar || '';
    const albumKey = `${albumArtist}\u0000${t.al || ''}`;
    let album = albums.get(albumKey);
    if (!album) {
      album = { key: albumKey, title: t.al || 'Unknown album', artist: albumArtist, tracks: [],
        art: null, year: 0 };
      albums.set(albumKey, album);
    }
    album.tracks.push(t);
    if (!album.art && t.art) album.art = t;
    if (t.y) album.year = t.y;
    const artistName = t.ar || 'Unknown artist';
    let artist = artists.get(artistName);
    if (!artist) {
      artist = { name: artistName, tracks: [] };
      artists.set(artistName, artist);
    }
    artist.tracks.push(t);
  }
  const byDiscAndNumber = (a, b) => (a.d || 0) - (b.d || 0) || (a.n || 0) - (b.n || 0) ||
    ((a.t || '') < (b.t || '') ? -1 : 1);
  if (sorted) {
    // Albums come in order as their songs do; only the artists need sorting.
    for (let i = 0; i < tracks.length; i++) tracks[i].order = i;
    for (const artist of artists.values()) artist.sort = sortKey(artist.name);
    const artistList = [...artists.values()].sort((a, b) => (a.sort < b.sort ? -1 : a.sort > b.sort ? 1 : 0));
    return { songs: tracks, albums: [...albums.values()], artists: artistList };
  }
  for (const album of albums.values()) album.tracks.sort(byDiscAndNumber);
  // Sorting by prepared keys with plain comparisons: a collator over 50,000 songs costs a
  // visible pause on a phone.
  for (const album of albums.values()) album.sort = `${sortKey(album.artist)}\u0000${album.year}\u0000${sortKey(album.title)}`;
  const albumList = [...albums.values()].sort((a, b) => (a.sort < b.sort ? -1 : a.sort > b.sort ? 1 : 0));
  const songs = [];
  for (const album of albumList) {
    for (const t of album.tracks) {
      t.order = songs.length;
      songs.push(t);
    }
  }
  for (const artist of artists.values()) artist.sort = sortKey(artist.name);
  const artistList = [...artists.values()].sort((a, b) => (a.sort < b.sort ? -1 : a.sort > b.sort ? 1 : 0));
  for (const artist of artistList) artist.tracks.sort((a, b) => a.order - b.order);
  return { songs, albums: albumList, artists: artistList };
}
