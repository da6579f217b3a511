// The connect screen and the session screen's cards and controls in the
// built web interface, against the real relay and host: the identifier
// field, the server indicator, recent devices, the progress, retry and
// failure cards, and the toolbar's scale, keyboard, statistics and theme.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PASSWORD, startBrowser, startHost, waitFor } from './harness.mjs';
import { connectThroughScreens, openApp, startViewerRelay } from './viewer-app.mjs';

const SETTINGS_KEY = 'veltora.settings.v1';
const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent.replace(/\s+/g, ' ').trim()
  ?? null, selector);

test('the identifier field groups what is typed and pasted and keeps the caret after the same digit', async (t) => {
  const relay = await startViewerRelay(t);
  const { browser } = await startBrowser(t);
  const { page, problems } = await openApp(browser, relay);
  await page.waitForSelector('#device-id');
  const field = async () => page.evaluate(() => {
    const f = document.getElementById('device-id');
    return `${f.value.slice(0, f.selectionStart)}|${f.value.slice(f.selectionStart)}`;
  });
  const steps = [
    [() => page.keyboard.type('123'), '123| '],
    [() => page.keyboard.press('Backspace'), '12|'],
    [() => page.keyboard.type('34'), '123 4|'],
    [() => page.keyboard.press('Backspace'), '123|'],
    [async () => { await page.keyboard.type('456'); await page.keyboard.press('ArrowLeft'); await page.keyboard.press('ArrowLeft'); }, '123 4|56 '],
    [() => page.keyboard.type(' -'), '123 4|56 '],
    [() => page.keyboard.type('9'), '123 49|5 6'],
  ];
  for (const [act, expected] of steps) {
    await act();
    assert.equal(await field(), expected);
  }
  await page.fill('#device-id', 'abcdef123456xyz');
  assert.equal(await field(), 'abc def 123 456|');
  await page.keyboard.press('Enter');
  await page.waitForSelector('vx-session');
  assert.equal(new URL(page.url()).pathname, '/session/abcdef123456');
  assert.deepEqual(problems, []);
});

test('the server indicator shows the relay online with its latency, then unreachable, and checks a new URL at once',
  async (t) => {
    const relay = await startViewerRelay(t);
    const { browser } = await startBrowser(t);
    const { page, problems } = await openApp(browser, relay);
    await page.waitForSelector('vx-connect button.server');
    const pill = () => page.evaluate(() => {
      const b = document.querySelector('vx-connect button.server');
      const parts = [...b.querySelectorAll('span:not(.dot)')].map((span) => span.textContent.trim());
      return { kind: b.dataset.kind, text: parts.join(' '), label: b.getAttribute('aria-label') };
    });
    const online = await waitFor(async () => {
      const p = await pill();
      return p.kind === 'online' ? p : null;
    }, { what: 'the server online' });
    assert.match(online.text, /^Server online \d+ ms$/);
    assert.equal(online.label, 'Signaling server online. Open settings');

    await relay.child.stop();
    const offline = await waitFor(async () => {
      const p = await pill();
      return p.kind === 'offline' ? p : null;
    }, { timeout: 15_000, what: 'the next probe to fail' });
    assert.deepEqual([offline.text, offline.label], ['Server unreachable', 'Signaling server offline. Open settings']);

    // Another URL: "checking" at once, then that server's outcome.
    await page.evaluate(() => {
      const b = document.querySelector('vx-connect button.server');
      window.e2e.kinds = [];
      new MutationObserver(() => window.e2e.kinds.push(b.dataset.kind)).observe(b, { attributeFilter: ['data-kind'] });
      window.vx.settings.setServerUrl('ws://127.0.0.1:9/ws');
    });
    await waitFor(() => page.evaluate(() => window.e2e.kinds.includes('offline')), { what: 'the new URL probed' });
    assert.deepEqual(await page.evaluate(() => window.e2e.kinds), ['checking', 'offline']);
    assert.deepEqual(problems, []);
  });

test('recent devices: a card opens its device, and removing the last one shows the empty state', async (t) => {
  const relay = await startViewerRelay(t);
  const { browser } = await startBrowser(t);
  const recents = [{ id: '100200300', lastUsed: Date.now() - 30_000 }, { id: 'abc123', lastUsed: Date.now() - 7_200_000 }];
  const { page, problems } = await openApp(browser, relay, { storage: { [SETTINGS_KEY]: JSON.stringify({ recents }) } });
  await page.waitForSelector('vx-connect .recent');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.recent .open')].map((b) => [
    b.getAttribute('aria-label'), b.querySelector('.ago').textContent.trim()])),
  [['Connect to 100 200 300', 'Just now'], ['Connect to abc 123', '2 h ago']]);

  await page.click('button[aria-label="Connect to abc 123"]');
  await page.waitForSelector('vx-session');
  assert.equal(new URL(page.url()).pathname, '/session/abc123');
  await page.click('.card button:has-text("Cancel")');
  await page.waitForSelector('vx-connect .recent');

  await page.click('button[aria-label="Remove 100 200 300"]');
  await page.click('button[aria-label="Remove abc 123"]');
  await page.waitForSelector('.recents .empty');
  assert.equal(await text(page, '.recents .empty'), 'No recent devices yet.Devices you connect to will show up here.');
  assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), SETTINGS_KEY)).recents, []);
  assert.deepEqual(problems, []);
});

test('a device that is not there: the progress card, then the retry card and its countdown; Cancel goes home',
  async (t) => {
    const relay = await startViewerRelay(t);
    const { browser } = await startBrowser(t);
    const { page, problems } = await openApp(browser, relay, { path: 'session/999888777' });
    const card = await waitFor(async () => {
      const heading = await text(page, '.card h1');
      return heading?.startsWith('The device is offline') ? heading : null;
    }, { what: 'the retry card' });
    assert.equal(card, 'The device is offline');
    assert.match(await text(page, '.card p'),
      /^Trying again in \d+s · attempt 1\. We’ll connect as soon as 999 888 777 is available\.$/);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.steps li')].map((li) =>
      `${li.textContent.trim()} ${li.className.includes('done') ? 'done' : li.className.includes('active') ? 'active' : ''}`.trim())),
    ['Server done', 'Device active', 'Secure link']);
    assert.equal(await page.getAttribute('.steps', 'aria-label'), 'Connection progress');
    assert.ok(await page.isVisible('.card button:has-text("Retry now")'));

    await page.click('.card button:has-text("Cancel")');
    await page.waitForSelector('vx-connect');
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(await page.evaluate(() => window.vx.peer.phase()), 'idle');
    assert.deepEqual(problems, []);
  });

test('a connection the device does not approve ends on the failure card; "Back" goes home', async (t) => {
  const relay = await startViewerRelay(t);
  const host = await startHost(t, relay, { env: { VELTORA_REQUIRE_APPROVAL: '1' } });
  const { browser } = await startBrowser(t);
  const { page, problems } = await openApp(browser, relay, { path: `session/${host.deviceId}` });
  await page.waitForSelector('.pw-field');
  await page.type('.pw-field', PASSWORD);
  await page.keyboard.press('Enter');
  await waitFor(async () => (await text(page, '.card h1')) === 'Couldn’t connect',
    { what: () => `the failure card\n--- host said:\n${host.child.output()}` });
  assert.equal(await text(page, '.card p'), 'The person at that device did not approve the connection. '
    + 'Check the device ID and that the device is online, then try again.');
  assert.equal(await text(page, '[aria-live="polite"].sr-only'), 'Could not connect.');
  await page.click('.card button:has-text("Back")');
  await page.waitForSelector('vx-connect');
  assert.deepEqual(problems, []);
});

test('the toolbar cycles the scale and the theme, switches keyboard capture and shows the statistics', async (t) => {
  const relay = await startViewerRelay(t);
  const host = await startHost(t, relay);
  const { browser } = await startBrowser(t);
  const { page, problems } = await openApp(browser, relay);
  await connectThroughScreens(page, host, PASSWORD);
  const button = async (label) => {
    await page.mouse.move(640, (page.viewportSize()?.height ?? 720) - 10);
    await page.click(`.toolbar button[aria-label^="${label}"]`);
  };
  const scale = (mode, title) => waitFor(() => page.evaluate(([m, t]) => document.querySelector('.stage').dataset.scale === m
    && document.querySelector('.toolbar button[aria-label^="Scale: "]').title === t, [mode, title]),
  { what: `the scale ${mode}` });
  await scale('fit', 'Fit to window');
  for (const [mode, title] of [['fill', 'Fill window'], ['actual', 'Actual size (100%)'], ['fit', 'Fit to window']]) {
    await button('Scale: ');
    await scale(mode, title);
  }

  await button('Keyboard sent to remote device');
  await waitFor(() => page.evaluate(() => {
    const b = document.querySelector('.toolbar button[aria-label^="Keyboard"]');
    return b.title === 'Keyboard: local' && b.getAttribute('aria-pressed') === 'false' && !window.vx.input.keyboardCapture();
  }), { what: 'keyboard capture off' });

  const theme = (name) => waitFor(() => page.evaluate((n) => document.documentElement.dataset.theme === n
    && document.querySelector('.toolbar button[aria-label="Change theme"]').title === `Theme: ${n}`, name),
  { what: `the ${name} theme` });
  await button('Change theme');
  await theme('light');
  await button('Change theme');
  await theme('dark');

  await button('Toggle connection statistics');
  const stats = await waitFor(async () => {
    const rows = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('vx-stats-panel dl > div')]
      .map((row) => [row.querySelector('dt').textContent, row.querySelector('dd').textContent.replace(/\s+/g, ' ').trim()])));
    return rows['Resolution'] === '1280×720' && rows['Frame rate'] !== '—' && rows['Bitrate'] !== '—' ? rows : null;
  }, { what: 'the statistics' });
  assert.match(stats['Latency'], /^\d+ ms$/);
  assert.match(stats['Bitrate'], /^[\d.]+ (Mbps|kbps)$/);
  assert.match(stats['Packet loss'], /^\d+\.\d%$/);
  assert.equal(await text(page, 'vx-stats-panel .path'), 'Direct');
  assert.equal(await page.innerText('vx-stats-panel .path'), 'Direct', 'shown as written');
  const stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), SETTINGS_KEY));
  assert.deepEqual([stored.scaleMode, stored.theme, stored.showStats], ['fit', 'dark', true]);
  assert.deepEqual(problems, []);
});

test('from a phone to a desktop window every toolbar control is on screen, clear of the zoom chip and the transfer panel, and the drop card keeps the device ID on one line',
  async (t) => {
    const relay = await startViewerRelay(t);
    const host = await startHost(t, relay);
    const { browser } = await startBrowser(t);
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    t.after(() => context.close().catch(() => {}));
    const { page, problems } = await openApp(browser, relay, { context });
    await connectThroughScreens(page, host, PASSWORD);
    await waitFor(() => page.evaluate(() => window.vx.peer.syncReady()), { what: 'sync' });
    await page.evaluate(() => {
      window.vx.input.engine.zoom.set({ scale: 2, tx: -100, ty: -100 });
      window.vx.transfers.items.set([{ id: 1, name: 'a.bin', size: 4096, sentBytes: 1024, status: 'sending', speedBps: 1, etaSec: 3 }]);
    });
    await page.waitForSelector('.zoom-chip');
    await page.waitForSelector('vx-transfers .panel');

    const layout = () => page.evaluate(() => {
      const box = (el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      };
      return {
        controls: [...document.querySelectorAll('.toolbar button')].map((b) => ({ label: b.getAttribute('aria-label'), ...box(b) })),
        toolbar: box(document.querySelector('.toolbar')),
        chip: box(document.querySelector('.zoom-chip')),
        panel: box(document.querySelector('vx-transfers .panel')),
        device: getComputedStyle(document.querySelector('.toolbar .device')).display,
      };
    });
    const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    for (const width of [380, 520, 540, 600, 660, 721, 1280]) {
      await page.setViewportSize({ width, height: 800 });
      await page.mouse.move(width / 2, 790);
      // Let the layout and the toolbar's slide settle.
      await page.waitForTimeout(400);
      const l = await layout();
      const off = l.controls.filter((c) => c.left < 0 || c.right > width || c.top < 0 || c.bottom > 800).map((c) => c.label);
      assert.deepEqual(off, [], `controls off screen at ${width} px`);
      assert.ok(l.controls.some((c) => c.label === 'Disconnect'));
      assert.equal(overlap(l.toolbar, l.chip), false, `zoom chip over the toolbar at ${width} px`);
      assert.equal(overlap(l.toolbar, l.panel), false, `transfer panel over the toolbar at ${width} px`);
      assert.equal(overlap(l.chip, l.panel), false, `transfer panel over the zoom chip at ${width} px`);
      assert.equal(l.device !== 'none', width > 520, `device identifier shown at ${width} px`);
    }

    // A file dragged over the stage: the card names the device in one piece.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'a.txt'));
      document.querySelector('.stage').dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForSelector('.drop-card h2');
    const grouped = host.deviceId.replace(/(\d{3})(?=\d)/g, '$1 ');
    for (const width of [320, 340, 360, 380, 1280]) {
      await page.setViewportSize({ width, height: 800 });
      const lines = await page.evaluate((id) => {
        const h2 = document.querySelector('.drop-card h2');
        const walker = document.createTreeWalker(h2, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const at = node.data.indexOf(id);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + id.length);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        }
        return null;
      }, grouped);
      assert.equal(lines, 1, `the device ID on ${lines} lines at ${width} px`);
    }
    assert.deepEqual(problems, []);
  });
