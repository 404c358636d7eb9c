// A computer's song list: read page by page over the connection (each page gzip-compressed
// JSON, opened with DecompressionStream), kept in IndexedDB with the library version so that a
// return visit shows it at once and reads it again only when the version changed.

import * as db from './db.js';

const PAGE = 5000;

async function gunzipJson(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
  return JSON.parse(await new Response(stream).text());
}

/** The song list kept for a computer: {version, tracks} or undefined. */
export function cached(serverKey) {
  return db.get('libraries', serverKey);
}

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
    const list = { version: listVersion, tracks };
    await db.put('libraries', serverKey, list);
    return list;
  }
  throw new Error('the library keeps changing; try again in a moment');
}

function sortKey(text) {
  return (text || '').toLowerCase().replace(/^the\s+/, '');
}

/** The views' indexes: songs in order, albums and artists with their songs. */
export function index(tracks) {
  const albums = new Map();
  const artists = new Map();
  for (const t of tracks) {
    t.search = `${t.t || ''}\n${t.ar || ''}\n${t.al || ''}`.toLowerCase();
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
