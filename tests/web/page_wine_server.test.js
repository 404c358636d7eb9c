// The setup page of the Windows program running under wine, in headless Chromium. The server is
// started and ended by tests/peers/wine_e2e_test.py, which hands over:
//   LUMARO_SERVER_URL   the page's address (http://127.0.0.1:PORT/)
//   LUMARO_PAGE_KEY     the page key from the server's settings folder (wine names no owner of
//                       a Linux program's connection, so the key lets the browser in)
//   LUMARO_BROWSE_DIR   a folder in Windows form (Z:\...) holding the folders jazz, Rock, Ärzte,
//                       東京 and "🎹 Keys" and a file
//   LUMARO_SERVER_EXE   the program's path in Windows form, as the Run value names it
//   WINEPREFIX          the server's wine prefix, for reading the Run value back with wine's reg
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { execFile } = require('node:child_process');
const { WAIT, launchBrowser, openPage, waitForText, screenshot } = require('./harness');

const url = process.env.LUMARO_SERVER_URL;
const pageKey = process.env.LUMARO_PAGE_KEY;
const browseDir = process.env.LUMARO_BROWSE_DIR;
const exe = process.env.LUMARO_SERVER_EXE;
if (!url || !pageKey || !browseDir || !exe || !process.env.WINEPREFIX) {
  throw new Error('run by tests/peers/wine_e2e_test.py, which starts the server under wine');
}
const port = new URL(url).port;

let browser;
test.before(async () => {
  browser = await launchBrowser();
  // As the server opens its page: the address with the key sets the cookie and leads on to the
  // plain address.
  const page = await browser.context.newPage();
  try {
    await page.goto(url + '?key=' + pageKey);
    assert.equal(page.url(), url);
  } finally {
    await page.close();
  }
});
test.after(async () => {
  await browser.close();
});

async function api(name, body) {
  const options = {
    headers: {
      'X-Lumaro': '1',
      'Content-Type': 'application/json',
      Cookie: `lumaro_key_${port}=${pageKey}`,
    },
  };
  if (body !== undefined) {
    options.method = 'POST';
    options.body = JSON.stringify(body);
  }
  const response = await fetch(url + 'api/' + name, options);
  return { status: response.status, json: await response.json() };
}

/** A page on the server that must finish without script errors or refused content. */
async function withPage(fn) {
  const { page, errors } = await openPage(browser, url);
  try {
    await fn(page);
    assert.deepEqual(errors, []);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  } finally {
    await page.close();
  }
}

/** The Run value as wine's reg shows it: { code, out }. */
function regQueryRunValue() {
  return new Promise((resolve) => {
    execFile(
      '/usr/lib/wine/wine64',
      ['reg', 'query', 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run', '/v', 'LumaroServer'],
      { env: { ...process.env, WINEDEBUG: '-all' }, timeout: 120000 },
      (error, stdout) => resolve({ code: error ? error.code ?? 1 : 0, out: String(stdout) }),
    );
  });
}

test('a page of another origin can neither read the API nor change a setting', async () => {
  // Another site, served on another loopback port: its scripts try the server's API.
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const page = await browser.context.newPage();
  try {
    await page.goto(`http://localhost:${other.address().port}/`);
    const outcome = await page.evaluate(async (target) => {
      const results = {};
      try {
        // A header of our own makes the browser ask first; the server gives no permission.
        await fetch(target + 'api/state', { headers: { 'X-Lumaro': '1' } });
        results.read = 'answered';
      } catch (e) {
        results.read = 'refused';
      }
      // A request the browser sends without asking: it arrives, without the header.
      await fetch(target + 'api/settings', {
        method: 'POST', mode: 'no-cors', body: JSON.stringify({ server_name: 'Hijacked' }),
      });
      results.write = 'sent';
      return results;
    }, url);
    assert.deepEqual(outcome, { read: 'refused', write: 'sent' });
    assert.notEqual((await api('state')).json.server_name, 'Hijacked');
  } finally {
    await page.close();
    await new Promise((resolve) => other.close(resolve));
  }

  // A name that leads to this computer from elsewhere (DNS rebinding) is refused too.
  const status = await new Promise((resolve, reject) => {
    http
      .get({ host: '127.0.0.1', port, path: '/', headers: { Host: `rebound.example:${port}` } },
        (res) => { res.resume(); resolve(res.statusCode); })
      .on('error', reject);
  });
  assert.equal(status, 403);
});

test('the settings form saves the name and shows the server\'s refusal', async () => {
  await withPage(async (page) => {
    await waitForText(page, '#version', /^Version \d+\.\d+\.\d+$/);
    const state = (await api('state')).json;
    assert.equal(await page.textContent('#config-dir'), state.config_dir);
    assert.match(state.config_dir, /^[A-Z]:\\/);
    assert.equal(await page.inputValue('#name'), state.server_name);

    await page.fill('#name', 'Wohnzimmer – 居間 🎶');
    await page.click('#name-save');
    await waitForText(page, '#name-msg', 'Saved.');
    assert.equal((await api('state')).json.server_name, 'Wohnzimmer – 居間 🎶');

    await page.fill('#name', '   ');
    await page.click('#name-save');
    await waitForText(page, '#name-msg', 'Enter a name for this computer');
    assert.equal(await page.getAttribute('#name-msg', 'class'), 'msg bad');
    await screenshot(page, 'wine-settings-dark');
  });
});

test('the folder browser shows drive roots and non-ASCII folders, and saves the choice', async () => {
  await withPage(async (page) => {
    await waitForText(page, '#version', /^Version /);
    await page.fill('#folder', browseDir);
    await page.click('#browse');
    await page.waitForSelector('#browser[open]');
    await waitForText(page, '#dlg-path', browseDir);
    // The roots are the drives, in the Windows form: wine's C: (the prefix) and Z: (Linux /).
    const roots = await page.$$eval('#dlg-roots button', (b) => b.map((x) => x.textContent));
    assert.ok(roots.every((r) => /^[A-Z]:\\$/.test(r)), roots.join(', '));
    assert.ok(roots.includes('C:\\') && roots.includes('Z:\\'), roots.join(', '));
    const list = await page.$$eval('#dlg-list button', (b) => b.map((x) => x.textContent));
    assert.deepEqual(list, ['⬑ Up', '📁 jazz', '📁 Rock', '📁 Ärzte', '📁 東京', '📁 🎹 Keys']);
    await screenshot(page, 'wine-folder-browser-dark', { fullPage: false });

    await page.locator('#dlg-list button', { hasText: '東京' }).click();
    await waitForText(page, '#dlg-path', browseDir + '\\東京');
    await page.locator('#dlg-list button', { hasText: '⬑ Up' }).click();
    await waitForText(page, '#dlg-path', browseDir);

    // A drive root lists its top folders.
    await page.locator('#dlg-roots button', { hasText: 'Z:\\' }).click();
    await waitForText(page, '#dlg-path', 'Z:\\');
    const top = await page.$$eval('#dlg-list button', (b) => b.map((x) => x.textContent));
    assert.ok(top.includes('📁 tmp') && top.includes('📁 usr'), top.join(', '));
    assert.ok(!top.includes('⬑ Up'), top.join(', '));
    await page.click('#dlg-cancel');
    assert.equal(await page.isVisible('#browser'), false);

    await page.fill('#folder', browseDir + '\\Ärzte');
    await page.click('#browse');
    await waitForText(page, '#dlg-path', browseDir + '\\Ärzte');
    await page.click('#dlg-use');
    await page.waitForFunction(() => document.querySelector('#folder-msg').textContent !== '', null, { timeout: WAIT });
    assert.equal(await page.textContent('#folder-msg'), 'Saved. Scanning your music…');
    assert.equal(await page.isVisible('#browser'), false);
    assert.equal((await api('state')).json.music_dir, browseDir + '\\Ärzte');

    const missing = browseDir + '\\nowhere';
    await page.fill('#folder', missing);
    await page.click('#folder-save');
    // The server quotes the name with its backslashes doubled.
    const quoted = missing.replace(/\\/g, '\\\\');
    await waitForText(page, '#folder-msg', `The folder "${quoted}" doesn't exist`);
  });
});

test('the start check box writes and removes the Run value', async () => {
  await withPage(async (page) => {
    await waitForText(page, '#version', /^Version /);
    assert.equal(await page.isVisible('#autostart'), true);
    assert.equal(await page.isChecked('#autostart'), false);
    await page.check('#autostart');
    await waitForText(page, '#auto-msg', 'Lumaro Server will start when this computer starts.');
    const on = await regQueryRunValue();
    assert.equal(on.code, 0, on.out);
    const value = on.out.match(/^\s*LumaroServer\s+REG_SZ\s+(.*?)\s*$/m);
    assert.ok(value, on.out);
    assert.equal(value[1].toLowerCase(), `"${exe}" -no-browser`.toLowerCase());
    await page.waitForFunction(() => document.querySelector('#autostart').checked, null, { timeout: WAIT });

    await page.uncheck('#autostart');
    await page.waitForFunction(() => document.querySelector('#auto-msg').textContent === '', null, { timeout: WAIT });
    assert.notEqual((await regQueryRunValue()).code, 0);
    assert.equal((await api('state')).json.autostart.enabled, false);
  });
});
