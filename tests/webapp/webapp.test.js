// The web app in headless Chromium against the real lumaroserver and lumarorelay on 127.0.0.1:
// pairing by the code typed into the server's setup page, browsing, playing through the service
// worker, seeking, the next song, keeping songs for offline play, removing the pairing,
// reconnecting after the server restarts, and the refusals of a computer that can't prove who
// it is. Screenshots go to the build's test-artifacts/webapp.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const h = require('./harness.js');

const LONG = 180000;

/** Relay, server "Desk" and a browser at phone size; `cleanup` ends them all. */
async function system(t, { seconds = 12, width = 360, height = 740, initScript } = {}) {
  const music = h.makeMusic({ seconds });
  const relay = await h.startRelay();
  const server = await h.startServer(relay.base, music.dir);
  const browser = await h.launchBrowser({ width, height });
  if (initScript) await browser.context.addInitScript(initScript);
  t.after(async () => {
    await browser.close();
    if (process.exitCode) process.stderr.write(server.output);
    await server.stop();
    await relay.stop();
    require('node:fs').rmSync(music.dir, { recursive: true, force: true });
  });
  const { page, errors } = await h.openApp(browser, relay.origin);
  return { music, relay, server, browser, page, errors };
}

const statusOf = (page) => page.locator('#status').textContent();

async function waitStatus(page, pattern, limit = 60000) {
  return h.eventually(async () => pattern.test(await statusOf(page)),
    `a status matching ${pattern} (last: "${await statusOf(page)}")`, limit);
}

/** Pairs the app with the real server as a person would: the code typed on the setup page. */
async function pairWithServer(page, server) {
  const code = await h.shownCode(page);
  const answer = await server.api('pair', { code });
  assert.equal(answer.status, 200, JSON.stringify(answer.json));
  assert.equal(answer.json.ok, true, JSON.stringify(answer.json));
  await waitStatus(page, /^Connected to Desk$/);
}

const audioTime = (page) => page.evaluate(() => document.getElementById('audio').currentTime);

async function waitPlaying(page, title, after = 0.5) {
  await h.eventually(async () => (await page.locator('#now-title').textContent()) === title,
    `"${title}" as the song playing`);
  const start = await audioTime(page);
  await h.eventually(async () => (await audioTime(page)) > Math.max(start, 0) + after,
    `"${title}" to advance (${await audioTime(page)} s)`);
}

/** The whole song as the service worker serves it to the audio element's address, read in
 *  ranges like a media element reads. */
async function servedBytes(page, track) {
  const hex = await page.evaluate(async (t) => {
    const serverId = window.lumaro.app.current.id;
    const url = `/media/${serverId}/${t.id}?sz=${t.sz}&ext=${encodeURIComponent(t.ext)}`;
    const parts = [];
    let at = 0;
    while (at < t.sz) {
      const r = await fetch(url, { headers: { Range: `bytes=${at}-` } });
      if (r.status !== 206) throw new Error(`status ${r.status} at ${at}`);
      const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(r.headers.get('Content-Range'));
      if (!m || Number(m[1]) !== at || Number(m[3]) !== t.sz) {
        throw new Error(`Content-Range ${r.headers.get('Content-Range')} at ${at}`);
      }
      const bytes = new Uint8Array(await r.arrayBuffer());
      if (bytes.length !== Number(m[2]) - at + 1) throw new Error('length differs from range');
      parts.push(bytes);
      at += bytes.length;
    }
    const all = new Uint8Array(at);
    let o = 0;
    for (const p of parts) {
      all.set(p, o);
      o += p.length;
    }
    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', all));
    return Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
  }, track);
  return hex;
}

async function trackOf(page, title) {
  return page.evaluate((t) => window.lumaro.view.index.songs.find((s) => s.t === t), title);
}

test('pairs, browses, plays through the service worker, seeks, skips and unpairs', { timeout: LONG },
  async (t) => {
    // This browser can't play Ogg, as some can't: the app must say so, not pass it silently.
    const { page, server, music, errors } = await system(t, { initScript: () => {
      const real = HTMLMediaElement.prototype.canPlayType;
      HTMLMediaElement.prototype.canPlayType = function (type) {
        return type.startsWith('audio/ogg') ? '' : real.call(this, type);
      };
    } });
    const shown = await h.eventually(async () => {
      const text = (await page.locator('#code').textContent()).trim();
      return /^[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}$/.test(text) && text;
    }, 'the code in groups of four');
    assert.doesNotMatch(shown, /[ILOU]/);
    await h.screenshot(page, 'pairing-360x740');
    await pairWithServer(page, server);
    assert.equal(await page.locator('#computer-name').textContent(), 'Desk');
    const paired = (await server.state()).paired;
    assert.deepEqual(paired.map((p) => p.name), ['Web player on Linux']);

    // Songs, in album order; the Ogg song marked as not playable here.
    const rows = page.locator('#list .row');
    await h.eventually(async () => (await rows.count()) === 5, 'five songs');
    assert.deepEqual(await rows.evaluateAll((r) => r.map((e) => e.querySelector('.title').textContent)),
      ['Dawn', 'Noon', 'Dusk', 'Tide', 'Gulls']);
    assert.match(await rows.nth(4).getAttribute('aria-label'), /can't play it/);
    assert.match(await rows.nth(4).textContent(), /ogg can't play here/);
    await h.screenshot(page, 'songs-360x740');

    // Albums with the cover of the one that has one; an album's songs; artists; search.
    await page.getByRole('tab', { name: 'Albums' }).click();
    await h.eventually(async () => (await rows.count()) === 2, 'two albums');
    await h.eventually(() => page.locator('#list .row img').first().evaluate(
      (img) => img.complete && img.naturalWidth === 96), 'the album cover');
    await h.screenshot(page, 'albums-360x740');
    await page.getByRole('listitem', { name: /^Album Harbour/ }).click();
    assert.equal(await page.locator('#crumb-title').textContent(), 'Harbour · Bo Reed');
    assert.deepEqual(await rows.evaluateAll((r) => r.map((e) => e.querySelector('.title').textContent)),
      ['Tide', 'Gulls']);
    await page.getByRole('button', { name: 'Back to the list' }).click();
    await page.getByRole('tab', { name: 'Artists' }).click();
    assert.deepEqual(await rows.evaluateAll((r) => r.map((e) => e.getAttribute('aria-label'))),
      ['Artist Ada Lark, 3 songs', 'Artist Bo Reed, 2 songs']);
    // Bo Reed's picture is shown; Ada Lark has none, and her row shows the empty frame.
    await h.eventually(() => rows.nth(1).locator('img').evaluate(
      (img) => img.complete && img.naturalWidth === 80), 'the artist picture');
    assert.equal(await rows.nth(0).locator('img').getAttribute('src'), null);
    await h.screenshot(page, 'artists-360x740');
    await page.getByRole('tab', { name: 'Songs' }).click();
    for (const [typed, titles] of [['du', ['Dusk']], ['bo reed', ['Tide', 'Gulls']],
      ['light no', ['Noon']], ['nothing like it', []]]) {
      await page.getByLabel('Search the library').fill(typed);
      await h.eventually(async () => JSON.stringify(await rows.evaluateAll(
        (r) => r.map((e) => e.querySelector('.title').textContent))) === JSON.stringify(titles),
        `the songs matching "${typed}"`);
    }
    await page.getByLabel('Search the library').fill('');

    // Play: the audio element advances, and what the service worker serves is the file.
    await page.getByRole('listitem', { name: 'Dawn by Ada Lark' }).click();
    await waitPlaying(page, 'Dawn');
    const byTitle = Object.fromEntries(music.songs.map((s) => [s.title, s]));
    for (const title of ['Dawn', 'Tide']) { // Dawn read ahead, Tide only over the channel
      assert.equal(await servedBytes(page, await trackOf(page, title)), h.sha256(byTitle[title].bytes),
        `the bytes served for ${title}`);
    }

    // Seek, with the position slider as a person would.
    await page.locator('#seek').fill('8');
    await h.eventually(async () => (await audioTime(page)) >= 8, 'the seek to 8 s');
    const afterSeek = await audioTime(page);
    await h.eventually(async () => (await audioTime(page)) > afterSeek + 0.5, 'playing on after the seek');

    // The next song by the button, and the one after by itself when that one ends.
    await page.getByRole('button', { name: 'Next song' }).click();
    await waitPlaying(page, 'Noon');
    await page.locator('#seek').fill('10');
    await waitPlaying(page, 'Dusk');
    assert.equal(await page.locator('#list .row.current .title').textContent(), 'Dusk');
    await h.screenshot(page, 'playing-360x740');
    await page.setViewportSize({ width: 1280, height: 800 });
    await h.screenshot(page, 'playing-1280x800');
    await page.setViewportSize({ width: 360, height: 740 });

    // Removing the computer ends the pairing on both sides.
    await page.getByRole('button', { name: /^Computers/ }).click();
    await h.screenshot(page, 'computers-360x740');
    await page.getByRole('button', { name: 'Remove Desk' }).click();
    await h.eventually(async () => /Desk removed/.test(await page.locator('#computers-msg').textContent()),
      'the removal');
    await h.eventually(async () => ((await server.state()).paired || []).length === 0,
      'the server to drop the pairing');
    await page.getByRole('button', { name: 'Done' }).click();
    assert.match(await statusOf(page), /Pair a computer/);
    assert.deepEqual(errors, []);
  });

test('comes back after the server restarts, and plays kept songs while it is away',
  { timeout: LONG * 2 }, async (t) => {
    const { page, server, errors } = await system(t);
    await pairWithServer(page, server);
    await page.getByRole('tab', { name: 'Albums' }).click();
    await page.getByRole('listitem', { name: /^Album First Light/ }).click();
    await page.getByRole('button', { name: 'Keep on this phone' }).click();
    await h.eventually(async () => /First Light is kept/.test(await page.locator('#player-msg').textContent()),
      'the album kept');
    assert.equal(await page.locator('#list .row .tag', { hasText: 'kept' }).count(), 3);

    await server.stopProcess();
    await waitStatus(page, /Desk is offline/, 90000);
    await page.getByRole('listitem', { name: 'Noon by Ada Lark' }).click();
    await waitPlaying(page, 'Noon'); // from the phone alone

    await server.start();
    await waitStatus(page, /^Connected to Desk$/, 120000);
    await page.getByRole('button', { name: 'Back to the list' }).click();
    await page.getByRole('listitem', { name: /^Album Harbour/ }).click();
    await page.getByRole('listitem', { name: 'Tide by Bo Reed' }).click();
    await waitPlaying(page, 'Tide');

    // The server removes the phone on its setup page: the app drops the computer and says so.
    const { paired } = await server.state();
    const removed = await server.api('unpair', { key: paired[0].key });
    assert.equal(removed.json.ok, true, JSON.stringify(removed.json));
    await waitStatus(page, /Desk no longer knows this phone; pair it again/, 90000);
    await h.eventually(async () => (await page.locator('#computer-name').textContent()) === 'Lumaro',
      'the computer to leave the list');
    assert.match(await statusOf(page), /Desk no longer knows this phone/);
    assert.deepEqual(errors, []);
  });

test('pairs several computers and plays from the one chosen', { timeout: LONG }, async (t) => {
  const { page, relay, server, errors } = await system(t);
  const other = h.makeMusic({ seconds: 4 });
  const den = await h.startServer(relay.base, other.dir, 'Den');
  t.after(async () => {
    await den.stop();
    require('node:fs').rmSync(other.dir, { recursive: true, force: true });
  });
  // Den has other songs: its music folder holds only Ada Lark's album.
  for (const s of other.songs.filter((s) => s.artist !== 'Ada Lark')) {
    require('node:fs').rmSync(require('node:path').join(other.dir, s.rel));
  }
  await den.api('rescan', {});
  await h.eventually(async () => (await den.state()).library.files === 3, 'Den\'s three songs');

  await pairWithServer(page, server);
  await page.getByRole('button', { name: /^Computers/ }).click();
  await page.getByRole('button', { name: 'Pair a computer' }).click();
  const code = await h.shownCode(page);
  const answer = await den.api('pair', { code });
  assert.equal(answer.json.ok, true, JSON.stringify(answer.json));
  await waitStatus(page, /^Connected to Den$/);
  const rows = page.locator('#list .row');
  await h.eventually(async () => (await rows.count()) === 3, 'Den\'s songs');

  // Both are listed; choosing Desk shows and plays its songs.
  await page.getByRole('button', { name: /^Computers/ }).click();
  await h.eventually(() => page.locator('#computers').isVisible(), 'the computers panel');
  assert.deepEqual(await page.locator('#computer-list .pick').allTextContents(), ['Desk', 'Den']);
  await page.getByRole('button', { name: 'Play from Desk' }).click();
  await waitStatus(page, /^Connected to Desk$/);
  await h.eventually(async () => (await rows.count()) === 5, 'Desk\'s songs');
  await page.getByRole('listitem', { name: 'Tide by Bo Reed' }).click();
  await waitPlaying(page, 'Tide');
  assert.equal((await den.state()).paired.length, 1);
  assert.deepEqual(errors, []);
});

test('repeats all, repeats one, and shuffles each song once', { timeout: LONG }, async (t) => {
  const { page, server, errors } = await system(t);
  await pairWithServer(page, server);
  await page.getByRole('tab', { name: 'Albums' }).click();
  await page.getByRole('listitem', { name: /^Album First Light/ }).click();
  const repeat = page.locator('#repeat');
  const nearEnd = () => page.evaluate(() => {
    const audio = document.getElementById('audio');
    audio.currentTime = audio.duration - 0.5;
  });

  // Repeat all: after the album's last song, its first.
  await repeat.click();
  assert.equal(await repeat.getAttribute('aria-label'), 'Repeat: all songs');
  await page.getByRole('listitem', { name: 'Dusk by Ada Lark' }).click();
  await waitPlaying(page, 'Dusk');
  await nearEnd();
  await waitPlaying(page, 'Dawn');
  // Repeat one: the song starts again instead of the next.
  await repeat.click();
  assert.equal(await repeat.getAttribute('aria-label'), 'Repeat: this song');
  await nearEnd();
  await h.eventually(async () => (await audioTime(page)) < 3, 'Dawn from its start again');
  assert.equal(await page.locator('#now-title').textContent(), 'Dawn');
  await repeat.click();
  assert.equal(await repeat.getAttribute('aria-pressed'), 'false');

  // Shuffle: the current song first, then each other song of the album once.
  await page.getByRole('button', { name: 'Shuffle' }).click();
  assert.equal(await page.locator('#shuffle').getAttribute('aria-pressed'), 'true');
  await page.getByRole('listitem', { name: 'Noon by Ada Lark' }).click();
  await waitPlaying(page, 'Noon');
  const played = ['Noon'];
  for (let i = 0; i < 2; i++) {
    const before = await page.locator('#now-title').textContent();
    await page.getByRole('button', { name: 'Next song' }).click();
    await h.eventually(async () => (await page.locator('#now-title').textContent()) !== before,
      'the next song');
    played.push(await page.locator('#now-title').textContent());
  }
  assert.deepEqual([...played].sort(), ['Dawn', 'Dusk', 'Noon']);
  assert.deepEqual(errors, []);
});

test('names every control and works with the keyboard alone', { timeout: LONG }, async (t) => {
  const { page, server, errors } = await system(t);
  await pairWithServer(page, server);
  const rows = page.locator('#list .row');
  await h.eventually(async () => (await rows.count()) === 5, 'five songs');

  const unnamed = await page.evaluate(() => {
    const nameOf = (e) => (e.getAttribute('aria-label') || e.textContent || '').trim() ||
      (e.labels && [...e.labels].map((l) => l.textContent.trim()).join(' '));
    return [...document.querySelectorAll('button, input, [role=tab], [role=listitem], audio')]
      .filter((e) => e.tagName !== 'AUDIO' && !nameOf(e)).map((e) => e.outerHTML.slice(0, 80));
  });
  assert.deepEqual(unnamed, []);

  const focused = () => page.evaluate(() => {
    const e = document.activeElement;
    return e.getAttribute('aria-label') || e.id || e.textContent.trim();
  });
  async function tabTo(name) {
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      if (name.test(await focused())) return;
    }
    throw new Error(`Tab never reached ${name} (last: ${await focused()})`);
  }
  // Into the list, two songs down, Enter plays; "n" goes on to the next song.
  await tabTo(/^Dawn by/);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.match(await focused(), /^Dusk by Ada Lark/);
  await page.keyboard.press('Enter');
  await waitPlaying(page, 'Dusk');
  await page.keyboard.press('n');
  await waitPlaying(page, 'Tide');
  // The play button pauses; the albums tab by the arrow keys; an album's songs and back.
  await tabTo(/^Pause$/);
  await page.keyboard.press('Enter');
  await h.eventually(() => page.evaluate(() => document.getElementById('audio').paused), 'a pause');
  await page.keyboard.press('/');
  assert.equal(await focused(), 'Search the library');
  await page.keyboard.type('gul');
  await h.eventually(async () => (await rows.count()) === 1, 'one song for "gul"');
  await tabTo(/^Gulls by/);
  await page.keyboard.press('Enter');
  await waitPlaying(page, 'Gulls');
  await page.locator('#tab-songs').focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.locator('#tab-albums').getAttribute('aria-selected'), 'true');
  await tabTo(/^Album First Light/);
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#crumb-title').textContent(), 'First Light · Ada Lark');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#crumb').isHidden(), true);
  // The computers panel opens and closes from the keyboard.
  await page.locator('#computer-button').focus();
  await page.keyboard.press('Enter');
  await h.eventually(() => page.locator('#computers').isVisible(), 'the computers panel');
  assert.equal(await focused(), 'Play from Desk'); // the panel takes the focus
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#computers').isHidden(), true);
  assert.deepEqual(errors, []);
});

test('refuses a computer that joins with a wrong MAC and answers it cannot vouch for, and says when no direct connection opens',
  { timeout: LONG }, async (t) => {
    const relay = await h.startRelay();
    const browser = await h.launchBrowser();
    t.after(async () => {
      await browser.close();
      await relay.stop();
    });
    const { page, errors } = await h.openApp(browser, relay.origin);
    const impostor = h.newKey();

    // A join whose MAC isn't made from the code: the app unpairs it and says why.
    let code = await h.shownCode(page);
    const joined = await h.serverCall(relay.base, impostor, 'pair/join', {
      lookup: h.pairLookup(code), server_mac: h.pairMac('0000000000000000', 'server\nx\nDesk'),
      server_name: 'Desk' });
    assert.equal(joined.ok, true, JSON.stringify(joined));
    await h.eventually(async () => /could not prove it saw it/.test(
      await page.locator('#pair-status').textContent()), 'the refusal of the MAC');
    await h.screenshot(page, 'wrong-mac-360x740');
    await h.eventually(async () => {
      const polled = await h.serverCall(relay.base, impostor, 'signal/poll', {});
      return polled.ok && polled.paired_apps.length === 0;
    }, 'the relay to forget the pairing');
    assert.equal(await page.locator('#computer-name').textContent(), 'Lumaro');

    // A computer paired for real, whose answers are signed by another key or name another
    // session: neither is taken, each refused with its own words.
    await page.getByRole('button', { name: 'New code' }).click();
    code = await h.shownCode(page);
    const serverName = 'Desk';
    const paired = await h.serverCall(relay.base, impostor, 'pair/join', {
      lookup: h.pairLookup(code),
      server_mac: h.pairMac(code, `server\n${impostor.text}\n${serverName}`),
      server_name: serverName });
    assert.equal(paired.ok, true, JSON.stringify(paired));
    const other = h.newKey();
    const cases = [
      { sign: other, session: (s) => s, words: /The answer from Desk is not signed by it/ },
      { sign: impostor, session: () => 'another', words: /The answer from Desk is for another connection/ },
    ];
    for (const c of cases) {
      const offer = await h.eventually(async () => {
        const polled = await h.serverCall(relay.base, impostor, 'signal/poll', {});
        return polled.ok && polled.messages.find((m) => JSON.parse(m.payload).type === 'offer');
      }, 'an offer from the app');
      const inner = JSON.parse(JSON.parse(offer.payload).p);
      const sent = await h.serverCall(relay.base, impostor, 'signal/send', {
        payload: h.signEnvelope(c.sign, 'answer', { session: c.session(offer.session),
          sdp: inner.sdp, ts: Math.floor(Date.now() / 1000) }),
        session: offer.session, to_app: offer.from });
      assert.equal(sent.ok, true, JSON.stringify(sent));
      await waitStatus(page, c.words);
      assert.equal(await page.locator('#retry').isVisible(), true);
      if (c === cases[0]) await h.screenshot(page, 'bad-answer-360x740');
      await page.getByRole('button', { name: 'Try again' }).click();
    }

    // A true answer whose far end is gone before any check reaches it (a browser's answer,
    // its connection closed at once): as when both networks block a direct connection.
    const offer = await h.eventually(async () => {
      const polled = await h.serverCall(relay.base, impostor, 'signal/poll', {});
      return polled.ok && polled.messages.find((m) => JSON.parse(m.payload).type === 'offer');
    }, 'an offer from the app');
    const other2 = await browser.context.newPage();
    const sdp = await other2.evaluate(async (offerSdp) => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      await pc.setRemoteDescription({ type: 'offer', sdp: offerSdp });
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') resolve();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
        setTimeout(resolve, 3000);
      });
      const answer = pc.localDescription.sdp;
      pc.close();
      return answer;
    }, JSON.parse(JSON.parse(offer.payload).p).sdp);
    await other2.close();
    const sent = await h.serverCall(relay.base, impostor, 'signal/send', {
      payload: h.signEnvelope(impostor, 'answer', { session: offer.session, sdp,
        ts: Math.floor(Date.now() / 1000) }),
      session: offer.session, to_app: offer.from });
    assert.equal(sent.ok, true, JSON.stringify(sent));
    await waitStatus(page, /Both networks block a direct connection to Desk/, 90000);
    assert.deepEqual(errors, []);
  });
