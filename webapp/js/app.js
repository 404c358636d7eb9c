// The app: wires identity, computers, the connection, the library views and the player to the
// page, and keeps a visible word for everything that is under way.

import * as computers from './computers.js';
import * as db from './db.js';
import * as library from './library.js';
import * as mailbox from './mailbox.js';
import { Connection } from './connection.js';
import { identity } from './identity.js';
import { Player } from './player.js';
import { SongBytes } from './songs.js';
import { Covers, LibraryView, formatTime } from './views.js';

const $ = (id) => document.getElementById(id);

const app = {
  current: null, // the computer chosen: {key, id, name, pairedAt}
  conn: null,
  libraryVersion: null,
  pairing: null, // AbortController of the pairing under way
};

function connectionOf(serverId) {
  const c = app.conn;
  return c && c.server.id === serverId && c.state === 'connected' ? c : null;
}

const songBytes = new SongBytes(connectionOf);
const covers = new Covers(connectionOf);
const player = new Player($('audio'), songBytes);
const view = new LibraryView({
  list: $('list'), search: $('search'), crumb: $('crumb'), crumbTitle: $('crumb-title'),
  back: $('back'), keepGroup: $('keep-group'), empty: $('empty'),
  tabs: [$('tab-songs'), $('tab-albums'), $('tab-artists')], covers,
  onPlay: (tracks, i) => play(tracks, i),
  onKeep: (tracks, title) => keep(tracks, title),
});
window.lumaro = { app, player, songBytes, view }; // for a look from the developer tools

function status(text, bad = false) {
  $('status').textContent = text;
  $('status').classList.toggle('bad', bad);
}

// --- the service worker -------------------------------------------------------------------

async function registerWorker() {
  if (!('serviceWorker' in navigator)) return;
  try {
    await navigator.serviceWorker.register('sw.js');
  } catch (e) {
    status('Playing needs a service worker, which this browser refused: ' + e.message, true);
  }
}

/** The audio element's source is answered by the service worker; it must control the page. */
async function workerReady() {
  if (!('serviceWorker' in navigator)) throw new Error('this browser has no service workers');
  if (navigator.serviceWorker.controller) return;
  await navigator.serviceWorker.ready;
  if (navigator.serviceWorker.controller) return;
  await new Promise((resolve) => {
    navigator.serviceWorker.addEventListener('controllerchange', resolve, { once: true });
    setTimeout(resolve, 5000);
  });
}

// --- computers ----------------------------------------------------------------------------

async function select(server) {
  if (app.conn) app.conn.stop();
  app.conn = null;
  app.current = server;
  app.libraryVersion = null;
  covers.clearPending();
  if (!server) {
    $('computer-name').textContent = 'Lumaro';
    $('computer-button').setAttribute('aria-label', 'Computers: none paired');
    view.setLibrary(null, { songs: [], albums: [], artists: [] });
    view.emptyText = 'Pair a computer to see its songs here.';
    status('Pair a computer to play its music.');
    return;
  }
  db.put('settings', 'current', server.key).catch(() => {});
  $('computer-name').textContent = server.name;
  $('computer-button').setAttribute('aria-label', `Computers: playing from ${server.name}`);
  const kept = await library.cached(server.key);
  performance.mark('lumaro-library-read');
  view.emptyText = kept ? '' : `The songs of ${server.name} show here once it is connected.`;
  if (kept) showLibrary(server, kept);
  else view.setLibrary(server.id, { songs: [], albums: [], artists: [] });

  const conn = new Connection(server);
  app.conn = conn;
  conn.addEventListener('state', (e) => {
    if (app.conn !== conn) return;
    const { state, text } = e.detail;
    status(text, state === 'offline' || state === 'blocked' || state === 'refused');
    $('retry').hidden = !(state === 'offline' || state === 'blocked' || state === 'refused');
  });
  conn.addEventListener('renamed', async (e) => {
    await computers.rename(server.key, e.detail);
    server.name = e.detail;
    if (app.current === server) $('computer-name').textContent = server.name;
  });
  conn.addEventListener('hello', (e) => readLibrary(conn, server, e.detail));
  conn.connect();
}

async function readLibrary(conn, server, hello) {
  if (app.conn !== conn) return;
  if (hello.library_version && hello.library_version === app.libraryVersion) {
    status(`Connected to ${server.name}`);
    return;
  }
  status(`Reading the song list of ${server.name}…`);
  try {
    const list = await library.load(conn, server.key, hello.library_version, (n, total) => {
      if (app.conn === conn) status(`Reading the song list of ${server.name}: ${n} of ${total}`);
    });
    if (app.conn !== conn) return;
    const index = showLibrary(server, list);
    if (!list.sorted) library.keepSorted(server.key, list.version, index.songs).catch(() => {});
    status(`Connected to ${server.name}`);
  } catch (e) {
    if (app.conn === conn) status(`Couldn't read the song list of ${server.name}: ${e.message}`, true);
  }
}

function showLibrary(server, list) {
  app.libraryVersion = list.version;
  view.emptyText = '';
  const index = library.index(list.tracks, list.sorted);
  performance.mark('lumaro-library-indexed');
  view.setLibrary(server.id, index);
  // The marks are the benchmark's clock; the browser keeps them in memory only.
  performance.mark('lumaro-library-shown', { detail: { songs: list.tracks.length } });
  songBytes.keptIds(server.id).then((ids) => view.setKept(ids));
  return index;
}

async function renderComputers() {
  const list = $('computer-list');
  const servers = await computers.list();
  list.replaceChildren(...servers.map((s) => {
    const li = document.createElement('li');
    const pick = document.createElement('button');
    pick.className = 'pick';
    pick.textContent = s.name;
    if (app.current && app.current.key === s.key) pick.setAttribute('aria-current', 'true');
    pick.setAttribute('aria-label', `Play from ${s.name}`);
    pick.addEventListener('click', async () => {
      closePanel('computers');
      if (!app.current || app.current.key !== s.key) await select(s);
    });
    const remove = document.createElement('button');
    remove.className = 'small';
    remove.textContent = 'Remove';
    remove.setAttribute('aria-label', `Remove ${s.name}`);
    remove.addEventListener('click', async () => {
      remove.disabled = true;
      $('computers-msg').textContent = `Removing ${s.name}…`;
      try {
        await computers.remove(s.key);
        $('computers-msg').textContent = `${s.name} removed.`;
        if (app.current && app.current.key === s.key) {
          const rest = await computers.list();
          await select(rest[0] || null);
        }
      } catch (e) {
        $('computers-msg').textContent = `Couldn't remove ${s.name}: ${e.message}`;
        remove.disabled = false;
      }
      renderComputers();
    });
    li.append(pick, remove);
    return li;
  }));
  if (!servers.length) {
    const li = document.createElement('li');
    li.textContent = 'No computer paired yet.';
    list.append(li);
  }
}

// --- panels -------------------------------------------------------------------------------

let returnFocus = null;

function openPanel(id) {
  returnFocus = document.activeElement;
  $(id).hidden = false;
  $(id).querySelector('button, input')?.focus();
}

function closePanel(id) {
  $(id).hidden = true;
  if (returnFocus && returnFocus.isConnected) returnFocus.focus();
  else $('computer-button').focus();
}

async function openComputers() {
  $('computers-msg').textContent = '';
  $('phone-name').value = await computers.phoneName();
  await renderComputers();
  openPanel('computers');
}

async function openPairing() {
  $('computers').hidden = true;
  openPanel('pairing');
  app.pairing?.abort();
  const ctl = new AbortController();
  app.pairing = ctl;
  $('pair-again').hidden = true;
  $('pair-status').classList.remove('bad');
  $('code').textContent = '…';
  while (!ctl.signal.aborted) {
    try {
      $('pair-status').textContent = 'Making a code…';
      const server = await computers.pair((code, expires) => {
        $('code').textContent = code;
        $('code').setAttribute('aria-label', `Pairing code: ${code.split('').join(' ')}`);
        const until = new Date(expires).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
        $('code-expiry').textContent = `The code works until ${until}.`;
        $('pair-status').textContent = 'Waiting for the computer…';
      }, ctl.signal);
      if (ctl.signal.aborted) return;
      app.pairing = null;
      closePanel('pairing');
      await select(server);
      status(`Paired with ${server.name}. Connecting…`);
      return;
    } catch (e) {
      if (e.name === 'AbortError' || ctl.signal.aborted) return;
      if (e.expired) continue;
      $('code').textContent = '';
      $('code-expiry').textContent = '';
      $('pair-status').textContent = e.message;
      $('pair-status').classList.add('bad');
      $('pair-again').hidden = false;
      $('pair-again').focus();
      return;
    }
  }
}

// --- playing ------------------------------------------------------------------------------

async function play(tracks, index) {
  if (!app.current) return;
  try {
    await workerReady();
  } catch (e) {
    player.say(`Can't play here: ${e.message}`);
    return;
  }
  player.playList(tracks.map((track) => ({ serverId: app.current.id, track })), index);
}

async function keep(tracks, title) {
  if (!app.current) return;
  const serverId = app.current.id;
  try {
    await songBytes.keep(serverId, tracks, (n, total) =>
      player.say(`Keeping ${title} on this phone: ${n} of ${total}`));
    player.say(`${title} is kept on this phone and plays without the computer.`);
  } catch (e) {
    player.say(`Couldn't keep ${title}: ${e.message}`);
  }
  view.setKept(await songBytes.keptIds(serverId));
  updatePlayer();
}

let seeking = false;

async function updatePlayer() {
  const audio = $('audio');
  const cur = player.current;
  $('now-title').textContent = cur ? (cur.track.t || 'Untitled') : 'Nothing playing';
  $('now-artist').textContent = cur ? [cur.track.ar, cur.track.al].filter(Boolean).join(' · ') : '';
  const playing = cur && !audio.paused;
  $('play-icon').setAttribute('href', playing ? '#i-pause' : '#i-play');
  $('play').setAttribute('aria-label', playing ? 'Pause' : 'Play');
  const duration = Number.isFinite(audio.duration) ? audio.duration
    : cur && cur.track.ms ? cur.track.ms / 1000 : 0;
  $('seek').disabled = !cur;
  $('keep').disabled = !cur;
  if (!seeking) {
    $('seek').max = String(Math.floor(duration));
    $('seek').value = String(Math.floor(audio.currentTime));
  }
  $('time').textContent = formatTime(seeking ? Number($('seek').value) : audio.currentTime);
  $('duration').textContent = formatTime(duration);
  $('seek').setAttribute('aria-valuetext',
    `${formatTime(audio.currentTime)} of ${formatTime(duration)}`);
  $('shuffle').setAttribute('aria-pressed', String(player.shuffle));
  $('repeat').setAttribute('aria-pressed', String(player.repeat !== 'off'));
  $('repeat').setAttribute('aria-label', `Repeat: ${{ off: 'off', all: 'all songs', one: 'this song' }[player.repeat]}`);
  $('repeat-one').hidden = player.repeat !== 'one';
  view.setCurrent(cur ? cur.track.id : null);
}

let lastTrack = null;
player.addEventListener('change', async (e) => {
  updatePlayer();
  const cur = player.current;
  if (e.detail === 'track' && cur && cur !== lastTrack) {
    lastTrack = cur;
    player.say('');
    const kept = await songBytes.keptIds(cur.serverId);
    $('keep').setAttribute('aria-pressed', String(kept.has(cur.track.id)));
    $('now-art').removeAttribute('src');
    if (cur.track.art) {
      const url = covers.get(cur.serverId, cur.track, (u) => {
        if (u && player.current === cur) {
          $('now-art').src = u;
          player.updateSession(u);
        }
      });
      if (url) {
        $('now-art').src = url;
        player.updateSession(url);
      }
    }
  }
});
player.addEventListener('message', (e) => {
  $('player-msg').textContent = e.detail;
});

// --- controls -----------------------------------------------------------------------------

function wire() {
  $('play').addEventListener('click', () => player.toggle());
  $('next').addEventListener('click', () => player.next());
  $('prev').addEventListener('click', () => player.previous());
  $('shuffle').addEventListener('click', () => player.setShuffle(!player.shuffle));
  $('repeat').addEventListener('click', () => player.cycleRepeat());
  $('seek').addEventListener('input', () => {
    seeking = true;
    $('time').textContent = formatTime(Number($('seek').value));
  });
  $('seek').addEventListener('change', () => {
    seeking = false;
    player.seek(Number($('seek').value));
  });
  $('keep').addEventListener('click', async () => {
    const cur = player.current;
    if (!cur) return;
    if ($('keep').getAttribute('aria-pressed') === 'true') {
      await songBytes.unkeep(cur.serverId, [cur.track]);
      $('keep').setAttribute('aria-pressed', 'false');
      view.setKept(await songBytes.keptIds(cur.serverId));
      player.say(`“${cur.track.t}” is no longer kept on this phone.`);
      return;
    }
    await keep([cur.track], `“${cur.track.t}”`);
    $('keep').setAttribute('aria-pressed', 'true');
  });
  $('computer-button').addEventListener('click', openComputers);
  $('computers-close').addEventListener('click', () => closePanel('computers'));
  $('pair-start').addEventListener('click', openPairing);
  $('pair-again').addEventListener('click', openPairing);
  $('pair-cancel').addEventListener('click', () => {
    app.pairing?.abort();
    app.pairing = null;
    closePanel('pairing');
  });
  $('phone-name').addEventListener('change', () => computers.setPhoneName($('phone-name').value));
  $('retry').addEventListener('click', () => app.conn?.connect());
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      if (!$('pairing').hidden) $('pair-cancel').click();
      else if (!$('computers').hidden) closePanel('computers');
      else if (view.group) view.leaveGroup();
      return;
    }
    const typing = e.target.closest('input, textarea, [contenteditable]');
    if (typing || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key === '/') {
      e.preventDefault();
      $('search').focus();
    } else if (e.key === 'k' || (e.key === ' ' && e.target === document.body)) {
      e.preventDefault();
      player.toggle();
    } else if (e.key === 'n') {
      player.next();
    } else if (e.key === 'p') {
      player.previous();
    }
  });
}

// --- start --------------------------------------------------------------------------------

async function start() {
  performance.mark('lumaro-start');
  wire();
  updatePlayer();
  mailbox.onServers(async (servers, error, started) => {
    if (!servers) return;
    const gone = await computers.reconcile(servers, started);
    if (!gone.length) return;
    status(`${gone.map((s) => s.name).join(', ')} no longer knows this phone; pair it again ` +
      'to play from it.', true);
    if (app.current && gone.some((s) => s.key === app.current.key)) {
      const rest = await computers.list();
      await select(rest[0] || null);
      status(`${gone.map((s) => s.name).join(', ')} no longer knows this phone; pair it again ` +
        'to play from it.', true);
    }
  });
  // The kept song list first: a return visit shows it before anything else is under way.
  const [servers, currentKey] = await Promise.all([computers.list(), db.get('settings', 'current')]);
  const server = servers.find((s) => s.key === currentKey) || servers[0];
  if (server) {
    await select(server);
  } else {
    await select(null);
    openPairing();
  }
  registerWorker();
  identity().catch((e) => status(e.message, true)); // made now, so that pairing needn't wait
}

start();
