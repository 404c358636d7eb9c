// The service worker: the app's files for offline start, and the songs' bytes. It only answers
// requests. A /media/SERVER/TRACK address is answered with 206 ranges, from Cache Storage when
// the whole song is there, else from the page that holds the data channel.

const APP_CACHE = 'lumaro-app-1';
const SONG_CACHES = ['lumaro-kept', 'lumaro-songs'];
const APP_FILES = ['./', 'index.html', 'app.css', 'manifest.webmanifest', 'config.json',
  'icons/icon.svg', 'icons/icon-192.png', 'icons/icon-512.png',
  'js/app.js', 'js/bytes.js', 'js/codes.js', 'js/computers.js', 'js/connection.js', 'js/db.js',
  'js/identity.js', 'js/library.js', 'js/mailbox.js', 'js/player.js', 'js/relay.js',
  'js/songs.js', 'js/views.js', 'js/vlist.js'];
// An open range gets one piece of the page's whole read (256 KiB): playing starts after the
// first, and a seek, for which the media element may probe several places of the file (a FLAC
// file without a seek table is searched by bisection), waits for no more than it asked for.
const CHUNK = 256 * 1024;
const PAGE_WAIT = 30000;

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(APP_CACHE).then((c) => c.addAll(APP_FILES)).catch(() => {})
    .then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name.startsWith('lumaro-app-') && name !== APP_CACHE) await caches.delete(name);
    }
    await self.clients.claim();
  })());
});

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== location.origin || event.request.method !== 'GET') return;
  if (url.pathname.startsWith('/media/')) {
    event.respondWith(media(event, url));
    return;
  }
  if (url.pathname.startsWith('/lumaro/') || url.pathname === '/metrics') return;
  // The app's files: the network first, past the browser's HTTP cache (the relay lets it keep
  // modules for an hour, and a new page with old modules would break), the copy kept at
  // install when there is no network.
  const fresh = event.request.mode === 'navigate' ? event.request
    : new Request(event.request, { cache: 'no-cache' });
  event.respondWith(fetch(fresh).then((response) => {
    if (response.ok) {
      const copy = response.clone();
      caches.open(APP_CACHE).then((c) => c.put(event.request, copy));
    }
    return response;
  }).catch(async () => (await caches.match(event.request, { ignoreSearch: true })) ||
    (event.request.mode === 'navigate' && (await caches.match('index.html'))) ||
    new Response('offline', { status: 503 })));
});

function parseRange(header, size) {
  const m = /^bytes=(\d*)-(\d*)$/.exec(header || '');
  if (!m) return { start: 0, end: null };
  if (m[1] === '') {
    const suffix = Number(m[2]);
    return { start: Math.max(0, size - suffix), end: size - 1 };
  }
  return { start: Number(m[1]), end: m[2] === '' ? null : Number(m[2]) };
}

function partial(bytes, start, end, size, type) {
  return new Response(bytes, { status: 206, headers: {
    'Content-Type': type,
    'Content-Length': String(end - start + 1),
    'Content-Range': `bytes ${start}-${end}/${size}`,
    'Accept-Ranges': 'bytes',
    'Cache-Control': 'no-store',
  } });
}

const TYPES = {
  '.mp3': 'audio/mpeg', '.flac': 'audio/flac', '.m4a': 'audio/mp4', '.aac': 'audio/aac',
  '.ogg': 'audio/ogg', '.oga': 'audio/ogg', '.opus': 'audio/ogg', '.wav': 'audio/wav',
};

async function media(event, url) {
  const [, , server, track] = url.pathname.split('/');
  const size = Number(url.searchParams.get('sz'));
  const type = TYPES[url.searchParams.get('ext')] || 'application/octet-stream';
  const range = parseRange(event.request.headers.get('Range'), size);
  if (!(size > 0) || range.start >= size) {
    return new Response(null, { status: 416, headers: { 'Content-Range': `bytes */${size}` } });
  }
  // To the end of the piece the range starts in, or its own end when that is nearer.
  const pieceEnd = (Math.floor(range.start / CHUNK) + 1) * CHUNK - 1;
  const end = Math.min(size - 1, range.end ?? pieceEnd, range.start + 16 * CHUNK - 1);

  for (const name of SONG_CACHES) {
    const cache = await caches.open(name);
    const whole = await cache.match(`/song/${server}/${track}`);
    if (whole) {
      const blob = await whole.blob();
      return partial(blob.slice(range.start, end + 1), range.start, end, size, type);
    }
  }
  try {
    const bytes = await askPage(event, { type: 'range', server, track, size, start: range.start,
      end });
    return partial(bytes, range.start, end, size, type);
  } catch (e) {
    return new Response(String(e.message || e), { status: 503 });
  }
}

async function pageClient(event) {
  if (event.clientId) {
    const c = await self.clients.get(event.clientId);
    if (c) return c;
  }
  const all = await self.clients.matchAll({ type: 'window' });
  return all.find((c) => c.visibilityState === 'visible') || all[0];
}

async function askPage(event, message) {
  const client = await pageClient(event);
  if (!client) throw new Error('no page holds the connection');
  return new Promise((resolve, reject) => {
    const channel = new MessageChannel();
    const timer = setTimeout(() => reject(new Error('the page did not answer')), PAGE_WAIT);
    channel.port1.onmessage = (e) => {
      clearTimeout(timer);
      if (e.data.ok) resolve(e.data.bytes);
      else reject(new Error(e.data.error));
    };
    client.postMessage(message, [channel.port2]);
  });
}
