// The web app against the real lumaroserver and lumarorelay on 127.0.0.1, in headless Chromium:
//   - from tapping a 10 MB MP3 to its first audio, with the share of the first range; and the
//     connection's set-up split into signalling (offer sent to answer checked) and connecting
//     (answer to the "lm" channel open);
//   - a seek into the middle (and a quarter, three quarters) of a 40 MB FLAC;
//   - the first view of a 50,000-song library on a first visit (nothing kept) and on a return
//     visit (the list kept in IndexedDB);
//   - the page's JavaScript heap with that library, after a garbage collection.
// Usage: node bench/webapp/webapp_bench.js [songs]   (LUMARO_SERVER, LUMARO_RELAY name the
// programs; default build/lumaroserver and build/relayd/lumarorelay; playwright-core comes from
// tests/webapp, installed with `bash tests/webapp/run_tests.sh --help` or npm ci there.)
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('../../tests/webapp/harness.js');

const SONGS = Number(process.argv[2] || 50000);
const WORDS = ['Alpha', 'Bravo', 'Charlie'];

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
}

/** The big songs made by ffmpeg, and SONGS small files in 100 artists' folders. Small files
 *  hold no audio: the list needs their names only. */
function makeLibrary() {
  const dir = h.tempDir('lumaro-bench-music-');
  const big = path.join(dir, 'Bench', 'Big');
  fs.mkdirSync(big, { recursive: true });
  for (const [i, word] of WORDS.entries()) {
    ffmpeg(['-f', 'lavfi', '-i', `sine=frequency=${300 + 50 * i}:duration=262`,
      '-c:a', 'libmp3lame', '-b:a', '320k', '-metadata', `title=Ten Megabytes ${word}`,
      '-metadata', 'artist=Bench', '-metadata', 'album=Big', path.join(big, `ten-${word}.mp3`)]);
  }
  // The flac tool, as most FLAC files are made: with a seek table (a point every 10 s).
  const wav = path.join(dir, 'forty.wav');
  ffmpeg(['-f', 'lavfi', '-i', 'anoisesrc=d=560:c=pink:a=0.4:r=44100', '-fflags', '+bitexact', wav]);
  execFileSync('flac', ['--silent', '-f', '-T', 'TITLE=Forty Megabytes', '-T', 'ARTIST=Bench',
    '-T', 'ALBUM=Big', '-o', path.join(big, 'forty.flac'), wav]);
  fs.rmSync(wav);
  const filler = Buffer.alloc(64);
  for (let i = 0; i < SONGS - 4; i++) {
    const folder = path.join(dir, `Artist ${i % 100}`, `Album ${Math.floor(i / 100) % 50}`);
    if (i < 5000) fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, `${String(i).padStart(5, '0')} Song number ${i}.mp3`), filler);
  }
  const sizes = fs.readdirSync(big).map((f) => `${f} ${(fs.statSync(path.join(big, f)).size / 1e6).toFixed(1)} MB`);
  return { dir, sizes };
}

function mark(page, name) {
  return page.evaluate((n) => performance.getEntriesByName(n).map((e) => ({ t: e.startTime, detail: e.detail })), name);
}

async function libraryShown(page) {
  return h.eventually(async () => {
    const m = (await mark(page, 'lumaro-library-shown')).find((e) => e.detail.songs === SONGS);
    return m && m.t;
  }, 'the whole library on view', 300000);
}

async function heapMiB(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const get = (n) => metrics.find((m) => m.name === n).value;
  return { heap: get('JSHeapUsedSize') / 2 ** 20, nodes: get('Nodes') };
}

/** Taps the only song that the search `words` finds and times the first audio. */
async function tapToAudio(page, words) {
  await page.getByLabel('Search the library').fill(words);
  await h.eventually(async () => (await page.locator('#list .row').count()) === 1, `"${words}"`);
  return page.evaluate(() => new Promise((resolve) => {
    const audio = document.getElementById('audio');
    const row = document.querySelector('#list .row');
    const start = performance.now();
    const tick = () => {
      if (!audio.paused && audio.currentTime > 0) {
        const ranges = performance.getEntriesByName('lumaro-range').filter((e) => e.startTime > start);
        resolve({ total: performance.now() - start,
          firstRange: ranges.length ? ranges[0].startTime - start : null,
          ranges: ranges.map((e) => `${Math.round(e.startTime - start)} ms ${e.detail.start}-${e.detail.end}`) });
      } else {
        requestAnimationFrame(tick);
      }
    };
    row.click();
    tick();
  }));
}

async function seekTo(page, fraction) {
  return page.evaluate((f) => new Promise((resolve) => {
    const audio = document.getElementById('audio');
    const target = audio.duration * f;
    const start = performance.now();
    const tick = () => {
      if (!audio.seeking && !audio.paused && audio.currentTime > target && audio.readyState >= 3) {
        resolve(performance.now() - start);
      } else {
        requestAnimationFrame(tick);
      }
    };
    audio.currentTime = target;
    tick();
  }), fraction).then(async (took) => {
    if (process.env.LUMARO_BENCH_VERBOSE) {
      const ranges = await page.evaluate(() => performance.getEntriesByName('lumaro-range')
        .slice(-12).map((e) => `${Math.round(e.startTime)} ${e.detail.start}-${e.detail.end}`));
      process.stdout.write(`seek to ${fraction}: ${Math.round(took)} ms; last ranges:\n  ${ranges.join('\n  ')}\n`);
    }
    return took;
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${Math.round(x)} ms`;

async function main() {
  process.stdout.write(`making ${SONGS} songs…\n`);
  const music = makeLibrary();
  process.stdout.write(`big songs: ${music.sizes.join(', ')}\n`);
  const relay = await h.startRelay();
  let server;
  const browser = await h.launchBrowser();
  try {
    const scanStart = Date.now();
    server = await h.startServer(relay.base, music.dir);
    await h.eventually(async () => {
      const s = await server.state();
      return !s.library.scanning && s.library.files === SONGS;
    }, 'the scan', 600000);
    process.stdout.write(`server scanned ${SONGS} songs in ${((Date.now() - scanStart) / 1000).toFixed(1)} s\n`);
    const { page } = await h.openApp(browser, relay.origin);
    const code = await h.shownCode(page);
    await server.api('pair', { code });
    await libraryShown(page);

    // First visit: paired, nothing of the list kept.
    const firsts = [];
    const returns = [];
    const signalling = [];
    const connecting = [];
    for (let round = 0; round < 3; round++) {
      await page.evaluate(() => new Promise((resolve, reject) => {
        const open = indexedDB.open('lumaro');
        open.onsuccess = () => {
          const tx = open.result.transaction('libraries', 'readwrite');
          tx.objectStore('libraries').clear();
          tx.oncomplete = () => { open.result.close(); resolve(); };
          tx.onerror = () => reject(tx.error);
        };
      }));
      await page.reload();
      firsts.push(await libraryShown(page));
      const [offer] = await mark(page, 'lumaro-offer-sent');
      const [answer] = await mark(page, 'lumaro-answer-received');
      const [open] = await mark(page, 'lumaro-channel-open');
      signalling.push(answer.t - offer.t);
      connecting.push(open.t - answer.t);
      // The list is kept for the next visit after it is shown: let that end first.
      await h.eventually(() => page.evaluate(() => new Promise((resolve) => {
        const open = indexedDB.open('lumaro');
        open.onsuccess = () => {
          const get = open.result.transaction('libraries').objectStore('libraries').getAll();
          get.onsuccess = () => {
            open.result.close();
            resolve(get.result.some((l) => l.sorted));
          };
        };
      })), 'the list kept', 120000);
      await page.reload();
      returns.push(await libraryShown(page));
    }
    await h.eventually(async () => /^Connected/.test(await page.locator('#status').textContent()),
      'the connection', 120000);
    const memory = await heapMiB(page);

    const taps = [];
    for (const word of WORDS) {
      taps.push(await tapToAudio(page, word));
      if (process.env.LUMARO_BENCH_VERBOSE) {
        const t = taps[taps.length - 1];
        process.stdout.write(`tap ${word}: ${Math.round(t.total)} ms; ranges: ${t.ranges.join(', ')}\n`);
      }
      await page.evaluate(() => document.getElementById('audio').pause());
    }
    await tapToAudio(page, 'Forty');
    const seeks = [];
    for (const f of [0.5, 0.25, 0.75]) seeks.push(await seekTo(page, f));

    const lines = [
      ['first view of the library, first visit (page load to list on view)', `${ms(median(firsts))} (rounds ${firsts.map(ms).join(', ')})`, 'goal < 2000 ms'],
      ['first view of the library, return visit', `${ms(median(returns))} (rounds ${returns.map(ms).join(', ')})`, 'goal < 300 ms'],
      ['page JS heap with the library, after GC', `${memory.heap.toFixed(1)} MiB, ${memory.nodes} DOM nodes`, ''],
      ['connection: signalling (offer sent to answer checked)', `${ms(median(signalling))} (rounds ${signalling.map(ms).join(', ')})`, ''],
      ['connection: answer to "lm" channel open', `${ms(median(connecting))} (rounds ${connecting.map(ms).join(', ')})`, ''],
      ['tap to first audio, 10 MB MP3, connected', `${ms(median(taps.map((x) => x.total)))} (rounds ${taps.map((x) => ms(x.total)).join(', ')})`, 'goal < 500 ms'],
      ['  of which tap to first range answered by the page', `${ms(median(taps.map((x) => x.firstRange)))}`, ''],
      ['seek in 40 MB FLAC to 1/2, 1/4, 3/4 (to playing past the target)', seeks.map(ms).join(', '), 'goal < 300 ms'],
    ];
    for (const [what, value, goal] of lines) process.stdout.write(`${what}: ${value}${goal ? `  [${goal}]` : ''}\n`);
  } finally {
    await browser.close();
    if (server) await server.stop();
    await relay.stop();
    fs.rmSync(music.dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
