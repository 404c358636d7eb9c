// The setup page as the real server serves it, in headless Chromium: build/lumaroserver (or
// LUMARO_SERVER) on a free loopback port with a temporary home, settings and XDG folder.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const {
  WAIT, launchBrowser, openPage, startRealServer, serverBinary, waitForText, screenshot,
} = require('./harness');

const binary = serverBinary();
if (!binary) throw new Error('no server binary: build lumaroserver or set LUMARO_SERVER');

let browser;
let server;
test.before(async () => {
  browser = await launchBrowser();
  server = await startRealServer(binary);
});
test.after(async () => {
  await browser.close();
  if (server) await server.cleanup();
});

/** A page on the real server that must finish without script errors or refused content. */
async function withPage(fn, options = {}) {
  const { page, errors } = await openPage(browser, server.url, options);
  const stateCalls = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/state')) stateCalls.push(r);
  });
  try {
    await fn(page, stateCalls);
    assert.deepEqual(errors, []);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  } finally {
    await page.close();
  }
}

/** Waits until the page has asked for the status `count` more times. */
async function nextRefreshes(page, stateCalls, count) {
  const target = stateCalls.length + count;
  await page.waitForFunction(() => true);
  const deadline = Date.now() + WAIT;
  while (stateCalls.length < target) {
    if (Date.now() > deadline) throw new Error('the page stopped refreshing');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
}

test('the page is served with its policy and shows the fresh server', async () => {
  const response = await fetch(server.url);
  assert.match(response.headers.get('content-security-policy'), /script-src 'self' 'unsafe-inline'/);
  await withPage(async (page) => {
    await waitForText(page, '#version', /^Version \d+\.\d+\.\d+$/);
    await waitForText(page, '#paired-count', '0');
    assert.equal(await page.$eval('#phones-card', (c) => c.hidden), true);
    const state = (await server.api('state')).json;
    assert.equal(await page.textContent('#server-id'), state.server_id);
    assert.equal(await page.textContent('#config-dir'), state.config_dir);
    assert.equal(await page.inputValue('#name'), state.server_name);
    // A fresh server has no music folder: the tile says why, without an empty folder name.
    if (state.music_dir === '' && state.library.error) {
      await waitForText(page, '#music-value', 'No music');
      assert.ok((await page.textContent('#music-detail')).startsWith(state.library.error));
    }
  });
});

test('without a relay the tile says "Not set up" and keeps Advanced open; with one it waits for a phone', async () => {
  await withPage(async (page, stateCalls) => {
    await waitForText(page, '#paired-count', '0');
    await page.locator('#advanced').evaluate((d) => { d.open = true; });
    await page.fill('#relay', '');
    await page.click('#relay-save');
    await waitForText(page, '#relay-msg', 'Saved.');
    await waitForText(page, '#conn-word', 'Not set up');
    assert.equal(await page.textContent('#conn-detail'), 'Enter the relay address under Advanced.');
    assert.equal(await page.getAttribute('#conn-dot', 'class'), 'dot bad');

    await page.click('#advanced summary');
    assert.equal(await page.$eval('#advanced', (d) => d.open), false);
    await page.waitForFunction(() => document.querySelector('#advanced').open, null, { timeout: WAIT });
    await screenshot(page, 'real-not-set-up-dark');

    // A relay without a paired phone: the server never polls it, and the tile waits.
    await page.fill('#relay', 'https://relay.invalid/lumaro/api///');
    await page.click('#relay-save');
    await waitForText(page, '#conn-word', 'Waiting');
    assert.equal(await page.textContent('#conn-detail'), 'Pair a phone to go online.');
    assert.equal(await page.getAttribute('#conn-dot', 'class'), 'dot idle');
    await nextRefreshes(page, stateCalls, 1);
    assert.equal(await page.inputValue('#relay'), 'https://relay.invalid/lumaro/api');

    // A rejected address shows the server's text as an error.
    await page.fill('#relay', 'ftp://relay.invalid');
    await page.click('#relay-save');
    await waitForText(page, '#relay-msg', 'The relay address should start with https://');
    assert.equal(await page.getAttribute('#relay-msg', 'class'), 'msg bad');
  });
});

test('typing in the name survives refreshes, and after a save the field follows the server', async () => {
  await withPage(async (page, stateCalls) => {
    await waitForText(page, '#paired-count', '0');
    await page.fill('#name', 'Living room');
    await nextRefreshes(page, stateCalls, 2);
    assert.equal(await page.inputValue('#name'), 'Living room');
    await page.click('h1');
    await nextRefreshes(page, stateCalls, 1);
    assert.equal(await page.inputValue('#name'), 'Living room');

    await page.click('#name-save');
    await waitForText(page, '#name-msg', 'Saved.');
    assert.equal((await server.api('state')).json.server_name, 'Living room');

    // The server's name changes elsewhere: the field follows.
    const changed = await server.api('settings', { server_name: 'Attic' });
    assert.equal(changed.status, 200);
    await page.waitForFunction(() => document.querySelector('#name').value === 'Attic', null, { timeout: WAIT });

    // A name of spaces is refused with the server's text.
    await page.fill('#name', '   ');
    await page.click('#name-save');
    await waitForText(page, '#name-msg', 'Enter a name for this computer');
    assert.equal(await page.getAttribute('#name-msg', 'class'), 'msg bad');
  });
});

test('choosing a folder in the browser saves it and starts a scan', async () => {
  const music = path.join(server.home, 'Music');
  const odd = 'Rock & Roll #1 ?x=%20';
  for (const dir of ['Rock', 'jazz', '.cache', 'Ärzte', odd]) fs.mkdirSync(path.join(music, dir), { recursive: true });
  fs.writeFileSync(path.join(music, 'notes.txt'), 'not a folder');
  await withPage(async (page) => {
    await waitForText(page, '#paired-count', '0');
    await page.fill('#folder', '');
    await page.click('#browse');
    await page.waitForSelector('#browser[open]');
    // An empty folder field starts at the home folder.
    await waitForText(page, '#dlg-path', server.home);
    const roots = await page.$$eval('#dlg-roots button', (b) => b.map((x) => x.textContent));
    assert.equal(roots[0], '/');
    assert.ok(roots.includes(server.home), roots.join(', '));

    await page.locator('#dlg-list button', { hasText: '📁 Music' }).click();
    await waitForText(page, '#dlg-path', music);
    const list = await page.$$eval('#dlg-list button', (b) => b.map((x) => x.textContent));
    assert.deepEqual(list, ['⬑ Up', '📁 jazz', '📁 Rock', '📁 ' + odd, '📁 Ärzte']);
    await screenshot(page, 'real-folder-browser-dark', { fullPage: false });

    // A name with characters that mean something in an address arrives intact.
    await page.locator('#dlg-list button', { hasText: odd }).click();
    await waitForText(page, '#dlg-path', path.join(music, odd));
    await page.locator('#dlg-list button', { hasText: '⬑ Up' }).click();
    await waitForText(page, '#dlg-path', music);

    await page.click('#dlg-use');
    await waitForText(page, '#folder-msg', 'Saved. Scanning your music…');
    assert.equal(await page.getAttribute('#folder-msg', 'class'), 'msg good');
    assert.equal(await page.isVisible('#browser'), false);
    assert.equal((await server.api('state')).json.music_dir, music);
    await waitForText(page, '#music-detail', music);

    // A folder that does not exist is refused with the server's text.
    await page.fill('#folder', path.join(server.home, 'nowhere'));
    await page.click('#folder-save');
    await waitForText(page, '#folder-msg', `The folder "${path.join(server.home, 'nowhere')}" doesn't exist`);
  });
});

test('the start check box writes and removes the XDG autostart entry', async () => {
  const entry = path.join(server.xdg, 'autostart', 'lumaroserver.desktop');
  await withPage(async (page) => {
    await waitForText(page, '#paired-count', '0');
    assert.equal(await page.isVisible('#autostart'), true);
    assert.equal(await page.isChecked('#autostart'), false);
    await page.check('#autostart');
    await waitForText(page, '#auto-msg', 'Lumaro Server will start when this computer starts.');
    assert.ok(fs.existsSync(entry));
    assert.match(fs.readFileSync(entry, 'utf8'), /^Exec=".*lumaroserver" -no-browser$/m);
    await page.waitForFunction(() => document.querySelector('#autostart').checked, null, { timeout: WAIT });

    await page.uncheck('#autostart');
    await page.waitForFunction(() => document.querySelector('#auto-msg').textContent === '', null, { timeout: WAIT });
    assert.equal(fs.existsSync(entry), false);
  });
});

test('the pairing steps name the player at the relay\'s address, with its QR code', async () => {
  await withPage(async (page) => {
    await waitForText(page, '#paired-count', '0');
    await page.locator('#advanced').evaluate((d) => { d.open = true; });
    await page.fill('#relay', '');
    await page.click('#relay-save');
    await waitForText(page, '#relay-msg', 'Saved.');
    await page.waitForSelector('#player-none', { state: 'visible', timeout: WAIT });
    assert.equal(await page.isHidden('#player-qr-box'), true);

    // The relay serves the player at its root.
    const player = 'https://music.example.net:8443/';
    await page.fill('#relay', 'https://music.example.net:8443/lumaro/api');
    await page.click('#relay-save');
    await waitForText(page, '#player-link', player);
    assert.equal(await page.getAttribute('#player-link', 'href'), player);
    assert.equal(await page.isHidden('#player-none'), true);
    await page.waitForSelector('#player-qr svg', { state: 'visible', timeout: WAIT });
    assert.equal(await page.getAttribute('#player-qr', 'aria-label'),
      'QR code of the player\'s address');
    // The code as a phone's camera sees it on the screen, read by zbarimg.
    const picture = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'lumaro-qr-')), 'qr.png');
    await page.locator('#player-qr').screenshot({ path: picture });
    const read = execFileSync('zbarimg', ['--quiet', '--raw', picture], { stdio: ['ignore', 'pipe', 'ignore'] });
    assert.equal(read.toString().trim(), player);
    fs.rmSync(path.dirname(picture), { recursive: true, force: true });
    await screenshot(page, 'real-pairing-player');
  });
  // An address too long for a code is refused with a reason.
  const refused = await fetch(server.url + 'api/qr?text=' + 'x'.repeat(300), { headers: { 'X-Lumaro': '1' } });
  assert.equal(refused.status, 400);
  assert.match((await refused.json()).error, /^The text is too long for a QR code \(300 bytes; at most 213\)$/);
});

test('screenshots of the real page', async () => {
  for (const colorScheme of ['dark', 'light']) {
    for (const [label, width] of [['phone', 360], ['desktop', 1100]]) {
      await withPage(async (page) => {
        await waitForText(page, '#paired-count', '0');
        await screenshot(page, `real-${colorScheme}-${label}`);
      }, { colorScheme, width, height: 800 });
    }
  }
});

test('when the server stops the page says "Stopped"', async () => {
  await withPage(async (page) => {
    await waitForText(page, '#paired-count', '0');
    await server.stop();
    await waitForText(page, '#conn-word', 'Stopped');
    assert.equal(await page.textContent('#conn-detail'), 'Lumaro Server is not running.');
  });
});
