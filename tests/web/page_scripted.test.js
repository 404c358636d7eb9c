// The setup page in headless Chromium against a scripted API: the states that the real server
// reaches only with phones, a relay or failing drives, and every answer the page must handle.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  WAIT, launchBrowser, openPage, makeState, startScriptedServer, waitForText, screenshot,
} = require('./harness');

let browser;
test.before(async () => {
  browser = await launchBrowser();
});
test.after(async () => {
  await browser.close();
});

/** A scripted server and a page on it; `fn` runs with both and everything is closed after. */
async function withPage(options, fn) {
  const server = await startScriptedServer();
  if (options.state) server.api.state = options.state;
  const { page, errors } = await openPage(browser, server.url, options);
  try {
    await fn(page, server);
    assert.deepEqual(errors, []);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  } finally {
    await page.close();
    await server.stop().catch(() => {});
  }
}

/** Waits until `predicate` holds. */
async function until(predicate, what) {
  const deadline = Date.now() + WAIT;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('gave up waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/** Waits until the scripted server has seen `count` calls of `name` in all. */
async function untilCalls(page, server, name, count) {
  await until(() => server.callsTo(name).length >= count, 'a call of ' + name);
  // Let the answer reach the page.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
}

/** Waits for the next refresh after this point, so that a changed scripted state shows. */
async function nextRefresh(page, server, count = 1) {
  await untilCalls(page, server, 'state', server.callsTo('state').length + count);
}

test('status tiles follow the connection rules', async () => {
  const cases = [
    {
      state: { relay: { configured: false, online: false }, relay_url: '' },
      word: 'Not set up', detail: 'Enter the relay address under Advanced.', dot: 'bad',
    },
    { state: { paired: null }, word: 'Waiting', detail: 'Pair a phone to go online.', dot: 'idle' },
    {
      state: { relay: { online: true }, direct_connections: 0 },
      word: 'Online', detail: 'Your phone can reach this computer.', dot: 'good',
    },
    {
      state: { relay: { online: true }, direct_connections: 1 },
      word: 'Online', detail: 'Phone connected directly (1)', dot: 'good',
    },
    {
      state: { relay: { online: false, error: 'The relay answered 503' } },
      word: 'Offline', detail: 'The relay answered 503', dot: 'bad',
    },
    { state: { relay: { online: false } }, word: 'Offline', detail: 'Connecting…', dot: 'bad' },
  ];
  await withPage({}, async (page, server) => {
    for (const c of cases) {
      server.api.state = makeState(c.state);
      await waitForText(page, '#conn-word', c.word);
      await waitForText(page, '#conn-detail', c.detail);
      assert.equal(await page.getAttribute('#conn-dot', 'class'), 'dot ' + c.dot, c.word);
    }
  });
});

test('"Not set up" opens Advanced, again after the user closes it', async () => {
  const state = makeState({ relay: { configured: false, online: false }, relay_url: '' });
  await withPage({ state }, async (page, server) => {
    await waitForText(page, '#conn-word', 'Not set up');
    assert.equal(await page.$eval('#advanced', (d) => d.open), true);
    await page.click('#advanced summary');
    assert.equal(await page.$eval('#advanced', (d) => d.open), false);
    await page.waitForFunction(() => document.querySelector('#advanced').open, null, { timeout: WAIT });

    // Once a relay is set, closing stays closed.
    server.api.state = makeState();
    await waitForText(page, '#conn-word', 'Online');
    await page.click('#advanced summary');
    await nextRefresh(page, server, 2);
    assert.equal(await page.$eval('#advanced', (d) => d.open), false);
  });
});

test('music tile shows songs, scans, waiting folders and errors', async () => {
  const dir = '/media/ann/USB';
  // `watch` is the line under the detail; each thing is said once, and "Use Rescan" only where
  // new songs are not seen by themselves.
  const cases = [
    { library: { files: 1234567 }, value: '1,234,567 songs', detail: dir },
    { library: { files: 1 }, value: '1 songs', detail: dir },
    { library: { scanning: true, scanned: 4321, files: 10 }, value: 'Scanning… 4,321', detail: dir },
    {
      library: { waiting: true, files: 12, error: 'the folder is not there' },
      value: '12 songs (waiting for the folder)',
      detail: dir + ': the folder is not there. Checking every 20 seconds.',
    },
    // The server's check scans a folder that is back by itself: no second line, no Rescan.
    {
      library: {
        waiting: true, files: 12, error: 'the folder is not there', watch: 'polling',
        watch_note: "the music folder can't be seen",
      },
      value: '12 songs (waiting for the folder)',
      detail: dir + ': the folder is not there. Checking every 20 seconds.',
      watch: '',
    },
    {
      library: { waiting: true, files: 0, error: 'the folder is not there' },
      value: 'No music',
      detail: dir + ': the folder is not there. Checking every 20 seconds.',
    },
    {
      library: { files: 0, error: 'open /media/ann/USB: permission denied' },
      value: 'No music',
      detail: dir + ': open /media/ann/USB: permission denied',
    },
    // No folder chosen yet: the error stands alone, without an empty folder before it, and
    // nothing is checked until one is chosen. The server's status as it is then.
    {
      folder: '',
      library: {
        waiting: true, files: 0, error: 'no music folder chosen', watch: 'polling',
        watch_note: 'no music folder chosen',
      },
      value: 'No music',
      detail: 'no music folder chosen',
      watch: '',
    },
    { folder: '', library: { files: 0 }, value: '0 songs', detail: '' },
    // Changes are not seen by themselves: the one place that asks for a Rescan.
    {
      library: { files: 7, watch: 'polling', watch_note: 'the folder is on a network drive (nfs)' },
      value: '7 songs',
      detail: dir,
      watch: 'Checking every 20 seconds (the folder is on a network drive (nfs)). Use Rescan after adding songs.',
    },
  ];
  await withPage({}, async (page, server) => {
    for (const c of cases) {
      server.api.state = makeState({ music_dir: c.folder ?? dir, library: c.library });
      await waitForText(page, '#music-value', c.value);
      await waitForText(page, '#music-detail', c.detail);
      if (c.watch !== undefined) await waitForText(page, '#music-watch', c.watch);
    }
  });
});

test('the status says how new songs are noticed and how the start at log-on works', async () => {
  const cases = [
    { library: { watch: 'changes' }, method: 'systemd',
      watch: 'New songs appear as soon as they are copied in.',
      how: 'Uses the systemd user service lumaroserver.service, also without a desktop session.' },
    { library: { watch: 'polling', watch_note: 'the folder is on a network drive (nfs)' },
      method: 'xdg-autostart',
      watch: 'Checking every 20 seconds (the folder is on a network drive (nfs)). Use Rescan after adding songs.',
      how: 'Starts when you log on to your desktop.' },
    { library: { watch: 'changes' }, method: 'run-key',
      watch: 'New songs appear as soon as they are copied in.',
      how: 'Starts when you log on to Windows, without a window.' },
    // A server from before these fields: nothing is claimed.
    { library: {}, method: undefined, watch: '', how: '' },
  ];
  await withPage({}, async (page, server) => {
    for (const c of cases) {
      server.api.state = makeState({ library: c.library, autostart_method: c.method });
      await waitForText(page, '#music-watch', c.watch);
      await waitForText(page, '#auto-how', c.how);
    }
  });
});

test('values from the server are shown as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.__owned=1"><b>Bob</b>';
  const state = makeState({
    server_name: evil,
    music_dir: '<i>dir</i>',
    config_dir: '<script>window.__owned=2</script>',
    paired: [
      { key: 'k1', name: evil, paired_at: '2026-01-02' },
      { key: 'k2', name: 'Second', paired_at: '2026-03-04', connection: 'through TURN' },
    ],
    relay: { online: false, error: '<u>relay</u> & co' },
  });
  await withPage({ state }, async (page) => {
    await waitForText(page, '#conn-detail', '<u>relay</u> & co');
    await waitForText(page, '#paired-count', '2');
    assert.equal(await page.$eval('#phones-card', (c) => c.hidden), false);
    const rows = await page.$$eval('#phones li', (lis) =>
      lis.map((li) => [li.querySelector('.phone-name').textContent, li.querySelector('.phone-date').textContent]));
    assert.deepEqual(rows, [
      [evil, 'Paired 2026-01-02'],
      ['Second', 'Paired 2026-03-04 · connected through TURN'],
    ]);
    assert.equal(await page.inputValue('#name'), evil);
    assert.equal(await page.textContent('#music-detail'), '<i>dir</i>');
    assert.equal(await page.textContent('#config-dir'), '<script>window.__owned=2</script>');
    assert.equal(await page.textContent('#server-id'), '0123456789abcdef0123456789abcdef');
    assert.equal(await page.textContent('#version'), 'Version 0.3.1');
    assert.equal(await page.$$eval('main img, main i, main u, main script', (n) => n.length), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
  });
});

test('the paired phones card is hidden without phones', async () => {
  await withPage({ state: makeState({ paired: null }) }, async (page) => {
    await waitForText(page, '#paired-count', '0');
    assert.equal(await page.$eval('#phones-card', (c) => c.hidden), true);
    assert.equal(await page.isVisible('#phones-card'), false);
  });
});

test('a pasted or typed code is reformatted into groups of four', async () => {
  const cases = [
    { paste: ' ab-c d1234 efg-h-ijk lmnop ', shown: 'ABCD-1234-EFGH-IJKL' },
    { paste: 'k7p2--q9', shown: 'K7P2-Q9' },
    { paste: 'wxyz.1234', shown: 'WXYZ-1234' },
    { paste: 'äbc😀d', shown: 'BCD' },
  ];
  await withPage({}, async (page) => {
    for (const c of cases) {
      await page.fill('#code', '');
      await page.focus('#code');
      await page.evaluate((text) => {
        const data = new DataTransfer();
        data.setData('text/plain', text);
        document.querySelector('#code').dispatchEvent(
          new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      }, c.paste);
      assert.equal(await page.inputValue('#code'), c.shown, c.paste);
    }
    await page.fill('#code', '');
    await page.type('#code', 'abcd efgh1');
    assert.equal(await page.inputValue('#code'), 'ABCD-EFGH-1');
    // Deleting the last character of a group takes its hyphen along.
    await page.keyboard.press('Backspace');
    assert.equal(await page.inputValue('#code'), 'ABCD-EFGH');
  });
});

test('Connect pairs with the code and reports the answer', async () => {
  await withPage({}, async (page, server) => {
    let answer = { status: 200, json: { app_name: 'Ann’s <Pixel>', ok: true } };
    server.api.routes.pair = () => answer;
    await page.type('#code', 'abcd1234efgh5678');
    await page.press('#code', 'Enter');
    await waitForText(page, '#pair-msg',
      '✓ Paired with Ann’s <Pixel>. You can close this page; the server keeps running.');
    assert.equal(await page.getAttribute('#pair-msg', 'class'), 'msg good');
    assert.equal(await page.inputValue('#code'), '');
    const [call] = server.callsTo('pair');
    assert.equal(call.method, 'POST');
    assert.deepEqual(call.body, { code: 'ABCD-1234-EFGH-5678' });
    assert.equal(call.headers['x-lumaro'], '1');
    assert.equal(call.headers['content-type'], 'application/json');
    assert.equal(await page.isEnabled('#connect'), true);

    // Failures: the server's text, a failure without text, an answer that is not JSON.
    const failures = [
      [{ status: 400, json: { error: 'That code has expired', ok: false } }, 'That code has expired'],
      [{ status: 400, json: { ok: false } }, 'Something went wrong.'],
      [{ status: 500, json: {} }, 'Something went wrong.'],
      [{ status: 200, json: { ok: false, error: '' } }, 'Something went wrong.'],
      [{ status: 502, text: '<html>Bad gateway</html>' }, 'No answer from Lumaro Server.'],
    ];
    for (const [reply, text] of failures) {
      answer = reply;
      await page.fill('#code', 'WXYZ-0000');
      await page.click('#connect');
      await waitForText(page, '#pair-msg', text);
      assert.equal(await page.getAttribute('#pair-msg', 'class'), 'msg bad');
      assert.equal(await page.inputValue('#code'), 'WXYZ-0000');
    }
  });
});

test('Remove asks first, unpairs by key and shows a failure in an alert', async () => {
  const state = makeState({ paired: [{ key: 'key-A', name: 'Pixel <8>', paired_at: '2026-05-06' }] });
  await withPage({ state }, async (page, server) => {
    await waitForText(page, '#paired-count', '1');
    const dialogs = [];
    let accept = false;
    page.on('dialog', async (d) => {
      dialogs.push([d.type(), d.message()]);
      if (d.type() === 'confirm' && !accept) await d.dismiss();
      else await d.accept();
    });
    await page.click('#phones li button');
    assert.deepEqual(dialogs, [['confirm',
      'Remove Pixel <8>? It will no longer be able to play music from this computer.']]);
    assert.equal(server.callsTo('unpair').length, 0);

    accept = true;
    server.api.routes.unpair = () => ({ status: 400, json: { error: 'The relay is not reachable', ok: false } });
    await page.click('#phones li button');
    await untilCalls(page, server, 'unpair', 1);
    await until(() => dialogs.length >= 3, 'the alert');
    assert.deepEqual(dialogs.slice(1), [
      ['confirm', 'Remove Pixel <8>? It will no longer be able to play music from this computer.'],
      ['alert', 'The relay is not reachable'],
    ]);
    assert.deepEqual(server.callsTo('unpair').map((c) => c.body), [{ key: 'key-A' }]);
    // The phone is still paired, so it can be removed again.
    assert.equal(await page.isDisabled('#phones li button'), false);
  });
});

test('saving each field sends only its key and keeps typing across refreshes', async () => {
  await withPage({}, async (page, server) => {
    await waitForText(page, '#conn-word', 'Online');
    const fields = [
      { input: '#name', save: '#name-save', msg: '#name-msg', key: 'server_name', done: 'Saved.' },
      { input: '#relay', save: '#relay-save', msg: '#relay-msg', key: 'relay_url', done: 'Saved.' },
      { input: '#folder', save: '#folder-save', msg: '#folder-msg', key: 'music_dir', done: 'Saved. Scanning your music…' },
    ];
    await page.click('#advanced summary');
    for (const f of fields) {
      await page.fill(f.input, 'typed value');
      await page.click('h1'); // the input loses focus; only the edited mark protects it now
      await nextRefresh(page, server, 2);
      assert.equal(await page.inputValue(f.input), 'typed value', f.key);

      server.api.routes.settings = () => ({ status: 400, json: { error: 'No good', ok: false } });
      await page.click(f.save);
      await waitForText(page, f.msg, 'No good');
      assert.equal(await page.getAttribute(f.msg, 'class'), 'msg bad');
      await nextRefresh(page, server);
      assert.equal(await page.inputValue(f.input), 'typed value', f.key);

      delete server.api.routes.settings;
      const before = server.callsTo('settings').length;
      await page.click(f.save);
      await waitForText(page, f.msg, f.done);
      assert.equal(await page.getAttribute(f.msg, 'class'), 'msg good');
      assert.deepEqual(server.callsTo('settings')[before].body, { [f.key]: 'typed value' });
      // Saved: the field follows the server again.
      await nextRefresh(page, server);
      assert.notEqual(await page.inputValue(f.input), 'typed value', f.key);
    }
  });
});

test('Rescan asks for a scan and refreshes', async () => {
  await withPage({}, async (page, server) => {
    await waitForText(page, '#conn-word', 'Online');
    const refreshes = server.callsTo('state').length;
    await page.click('#rescan');
    await untilCalls(page, server, 'rescan', 1);
    const [call] = server.callsTo('rescan');
    assert.equal(call.method, 'POST');
    assert.deepEqual(call.body, {});
    // The page refreshes at once after a successful rescan, well before its next turn.
    await untilCalls(page, server, 'state', refreshes + 1);
  });
});

test('the start check box switches and reports, and hides when unsupported', async () => {
  await withPage({}, async (page, server) => {
    await waitForText(page, '#conn-word', 'Online');
    server.api.routes.autostart = (body) => {
      server.api.state = makeState({ autostart: { enabled: body.enabled } });
      return { status: 200, json: { ok: true } };
    };
    await page.check('#autostart');
    await waitForText(page, '#auto-msg', 'Lumaro Server will start when this computer starts.');
    assert.equal(await page.getAttribute('#auto-msg', 'class'), 'msg good');
    await page.uncheck('#autostart');
    await waitForText(page, '#auto-msg', '');
    assert.equal(await page.getAttribute('#auto-msg', 'class'), 'msg');
    assert.deepEqual(server.callsTo('autostart').map((c) => c.body), [{ enabled: true }, { enabled: false }]);

    // A failure shows its text and the box goes back to what the server reports.
    server.api.routes.autostart = () => ({ status: 400, json: { error: 'Exit status 1', ok: false } });
    await page.click('#autostart');
    await waitForText(page, '#auto-msg', 'Exit status 1');
    await page.waitForFunction(() => !document.querySelector('#autostart').checked, null, { timeout: WAIT });

    server.api.state = makeState({ autostart: { supported: false } });
    await page.waitForFunction(() => document.querySelector('#auto-row').hidden, null, { timeout: WAIT });
    assert.equal(await page.isVisible('#autostart'), false);
  });
});

test('the folder browser walks folders and saves the chosen one', async () => {
  const listings = {
    '': { path: '/home/ann', parent: '/home', dirs: ['Music', '<b>odd</b>'], roots: ['/', '/home/ann', '/media/ann/USB STICK'] },
    '/home/ann/Music': { path: '/home/ann/Music', parent: '/home/ann', dirs: ['Rock'], roots: ['/'] },
    '/home/ann/Music/Rock': { path: '/home/ann/Music/Rock', parent: '/home/ann/Music', dirs: null, roots: ['/'] },
    '/': { path: '/', parent: '', dirs: ['home'], roots: ['/'] },
    'C:\\': { path: 'C:\\', parent: '', dirs: ['Music'], roots: ['C:\\', 'D:\\'] },
    'C:\\Music': { path: 'C:\\Music', parent: 'C:\\', dirs: null, roots: ['C:\\', 'D:\\'] },
  };
  await withPage({ state: makeState({ music_dir: '' }) }, async (page, server) => {
    server.api.routes.dirs = (_, query) =>
      listings[query.path] ? { status: 200, json: listings[query.path] } : { status: 500, text: 'boom' };
    await waitForText(page, '#conn-word', 'Online');

    const shown = () => page.evaluate(() => ({
      path: document.querySelector('#dlg-path').textContent,
      roots: [...document.querySelectorAll('#dlg-roots button')].map((b) => b.textContent),
      list: [...document.querySelectorAll('#dlg-list button')].map((b) => b.textContent),
    }));
    const pick = (label) => page.locator('#browser button', { hasText: label }).first().click();

    await page.click('#browse');
    await page.waitForSelector('#browser[open]');
    assert.deepEqual(server.callsTo('dirs')[0].query, { path: '' });
    assert.deepEqual(await shown(), {
      path: '/home/ann',
      roots: ['/', '/home/ann', '/media/ann/USB STICK'],
      list: ['⬑ Up', '📁 Music', '📁 <b>odd</b>'],
    });
    await screenshot(page, 'browser-dialog-dark', { fullPage: false });

    await pick('📁 Music');
    await waitForText(page, '#dlg-path', '/home/ann/Music');
    await pick('📁 Rock');
    await waitForText(page, '#dlg-path', '/home/ann/Music/Rock');
    assert.deepEqual((await shown()).list, ['⬑ Up']);

    await pick('⬑ Up');
    await waitForText(page, '#dlg-path', '/home/ann/Music');
    const callsBefore = server.callsTo('dirs').length;
    server.api.routes.dirs = () => ({ status: 500, text: 'boom' });
    await pick('📁 Rock');
    await untilCalls(page, server, 'dirs', callsBefore + 1);
    assert.equal((await shown()).path, '/home/ann/Music');
    assert.equal(await page.isVisible('#browser'), true);
    server.api.routes.dirs = (_, query) =>
      listings[query.path] ? { status: 200, json: listings[query.path] } : { status: 500, text: 'boom' };

    // A root button loads that root.
    await pick('/');
    await waitForText(page, '#dlg-path', '/');
    assert.deepEqual((await shown()).list, ['📁 home']);

    // Cancel changes nothing.
    await page.click('#dlg-cancel');
    assert.equal(await page.isVisible('#browser'), false);
    assert.equal(await page.inputValue('#folder'), '');
    assert.equal(server.callsTo('settings').length, 0);

    // Windows paths join with a backslash.
    await page.fill('#folder', 'C:\\');
    await page.click('#browse');
    await page.waitForSelector('#browser[open]');
    assert.deepEqual(await shown(), { path: 'C:\\', roots: ['C:\\', 'D:\\'], list: ['📁 Music'] });
    await pick('📁 Music');
    await waitForText(page, '#dlg-path', 'C:\\Music');
    assert.deepEqual(server.callsTo('dirs').at(-1).query, { path: 'C:\\Music' });

    await page.click('#dlg-use');
    await waitForText(page, '#folder-msg', 'Saved. Scanning your music…');
    assert.equal(await page.isVisible('#browser'), false);
    assert.deepEqual(server.callsTo('settings').at(-1).body, { music_dir: 'C:\\Music' });

    // A listing that can't be loaded keeps the dialog closed.
    server.api.routes.dirs = () => ({ status: 400, json: { ok: false } });
    const before = server.callsTo('dirs').length;
    await page.click('#browse');
    await untilCalls(page, server, 'dirs', before + 1);
    assert.equal(await page.isVisible('#browser'), false);
  });
});

test('a server that goes away shows "Stopped", and its return shows its state again', async () => {
  await withPage({}, async (page, server) => {
    await waitForText(page, '#conn-word', 'Online');
    await server.stop();
    await waitForText(page, '#conn-word', 'Stopped');
    assert.equal(await page.textContent('#conn-detail'), 'Lumaro Server is not running.');
    assert.equal(await page.getAttribute('#conn-dot', 'class'), 'dot bad');
    // Everything else keeps its last values.
    assert.equal(await page.textContent('#music-value'), '1,234 songs');
    await server.restart();
    await waitForText(page, '#conn-word', 'Online');
  });
});

test('screenshots in both schemes at phone and desktop widths', async () => {
  const state = makeState({
    paired: [
      { key: 'k1', name: 'Ann’s Pixel 8', paired_at: '2026-11-02' },
      { key: 'k2', name: 'iPhone of Bob', paired_at: '2026-12-01' },
    ],
    direct_connections: 1,
    autostart: { enabled: true },
  });
  for (const colorScheme of ['dark', 'light']) {
    for (const [label, width] of [['phone', 360], ['desktop', 1100]]) {
      await withPage({ state, colorScheme, width, height: 800 }, async (page) => {
        await waitForText(page, '#conn-word', 'Online');
        await page.click('#advanced summary');
        await page.fill('#code', 'K7P2-Q9');
        // Nothing may stick out sideways at any width.
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${colorScheme} ${label}: ${overflow}px wider than the window`);
        await screenshot(page, `page-${colorScheme}-${label}`);
      });
    }
  }
  const notSetUp = makeState({
    relay: { configured: false }, relay_url: '', paired: null,
    library: { files: 0, waiting: true, error: 'the folder is not there' },
  });
  await withPage({ state: notSetUp, colorScheme: 'light', width: 360 }, async (page) => {
    await waitForText(page, '#conn-word', 'Not set up');
    await screenshot(page, 'page-light-phone-not-set-up');
  });

  // The folder dialog on a phone: the long list scrolls inside the dialog.
  const many = Array.from({ length: 40 }, (_, i) => `Album ${String(i + 1).padStart(2, '0')}`);
  await withPage({ colorScheme: 'light', width: 360, height: 740 }, async (page, server) => {
    server.api.routes.dirs = () => ({
      status: 200,
      json: { path: '/media/ann/USB STICK/Music', parent: '/media/ann/USB STICK', dirs: many, roots: ['/', '/home/ann', '/media/ann/USB STICK'] },
    });
    await waitForText(page, '#conn-word', 'Online');
    await page.click('#browse');
    await page.waitForSelector('#browser[open]');
    const box = await page.locator('#browser').boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 360, `dialog spans ${box.x}..${box.x + box.width}`);
    assert.ok(box.y >= 0 && box.y + box.height <= 740, `dialog spans ${box.y}..${box.y + box.height}`);
    await screenshot(page, 'browser-dialog-light-phone', { fullPage: false });
  });
});
