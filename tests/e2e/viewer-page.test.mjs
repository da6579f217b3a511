// The web interface's page: the shipped build's start-up and the server it
// signals to, the route table, the theme attribute and the settings written
// back to local storage.
import assert from 'node:assert/strict';
import { cp, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';

import { PASSWORD, startBrowser, startHost, startRelay, tempDir, waitFor } from './harness.mjs';
import { openApp, startViewerRelay, viewerBuild, writeViewerConfig } from './viewer-app.mjs';

const SETTINGS_KEY = 'veltora.settings.v1';
const HOME_TITLE = 'Veltora — Remote Desktop';
const shippedBuild = process.env.VELTORA_VIEWER_PROD_DIR ?? join(viewerBuild, '../../viewer/browser');

const recent = (i) => ({ id: `10000000${i}`, lastUsed: 1_700_000_000_000 - i });

test('the shipped build starts on the home screen with its style sheet loaded after the first paint', async (t) => {
  const files = await tempDir(t, 'veltora-e2e-shipped-');
  await cp(shippedBuild, files, { recursive: true });
  const relay = await startRelay(t, { staticDir: files });
  await writeViewerConfig(files, { signalingUrl: relay.ws, iceServers: [] });
  const { browser } = await startBrowser(t);
  const page = await (browser.contexts()[0] ?? await browser.newContext()).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(relay.url);

  await waitFor(() => page.evaluate(() => document.querySelector('vx-connect h1')?.textContent), { what: 'the home screen' });
  await waitFor(() => page.evaluate(() => document.querySelector('link[href^="styles-"]').media === 'all'),
    { what: 'the style sheet switched to all media once loaded' });
  assert.equal(await page.title(), HOME_TITLE);
  const head = await page.evaluate(() => ({
    inline: document.querySelector('head > style')?.textContent ?? '',
    noscript: document.querySelector('noscript > link[rel="stylesheet"]') !== null
      || /<link rel="stylesheet" href="styles-/.test(document.querySelector('head noscript')?.textContent ?? ''),
    icon: document.querySelector('link[rel="icon"]')?.getAttribute('href'),
    lang: document.documentElement.lang,
    hook: 'vx' in window,
  }));
  assert.match(head.inline, /--bg: ?#f3f5fb/);
  assert.match(head.inline, /prefers-reduced-motion/);
  assert.ok(head.noscript, 'a plain link for pages without scripts');
  assert.equal(head.icon, 'favicon.svg');
  assert.equal(head.lang, 'en');
  assert.equal(head.hook, false, 'the shipped build exposes nothing for tests');
  const favicon = await page.request.get(`${relay.url}favicon.svg`);
  assert.match(favicon.headers()['content-type'], /image\/svg\+xml/);
  assert.deepEqual(errors, []);
});

// The page's built-in server, for a config.json that names none, is port
// 8080 of the page's own host; the relay fills in its own address instead,
// so that a relay on any other port is reached without editing the file. A
// deployment's explicit address still decides. The shipped file's public
// STUN server is left out, so that nothing leaves the machine.
test('the shipped page signals to the relay it was loaded from, whatever its port, unless config.json names a server',
  async (t) => {
    const cases = [
      { name: 'config.json leaves the server empty', server: (own) => ({ signalingUrl: '', reached: own }) },
      { name: 'config.json names another relay', server: (own, other) => ({ signalingUrl: other.ws, reached: other }) },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t2) => {
        const files = await tempDir(t2, 'veltora-e2e-shipped-');
        await cp(shippedBuild, files, { recursive: true });
        const own = await startRelay(t2, { staticDir: files });
        const other = await startRelay(t2);
        const { signalingUrl, reached } = c.server(own, other);
        await writeViewerConfig(files, { signalingUrl, iceServers: [] });
        assert.notEqual(new URL(own.url).port, '8080', 'a port other than the built-in one');
        const host = await startHost(t2, reached);
        const { browser } = await startBrowser(t2);
        const page = await (browser.contexts()[0] ?? await browser.newContext()).newPage();
        const sockets = [];
        page.on('websocket', (socket) => sockets.push(socket.url()));
        await page.goto(own.url);

        await page.waitForSelector('#device-id');
        await page.click('#device-id');
        await page.keyboard.type(host.deviceId);
        await page.click('vx-connect button[type=submit]');
        await page.waitForSelector('.pw-field').catch((e) => {
          throw new Error(`no password form; the page signalled to ${JSON.stringify(sockets)}\n${e.message}`);
        });
        await page.type('.pw-field', PASSWORD);
        await page.keyboard.press('Enter');
        await waitFor(() => page.evaluate(() => document.querySelector('.stage.ready') !== null),
          { timeout: 20_000, what: () => `the picture of the session\n--- host said:\n${host.child.output()}` });
        assert.deepEqual([...new Set(sockets)], [reached.ws]);
      });
    }
  });

test('a stored record with bad values is written back in its checked form', async (t) => {
  const relay = await startViewerRelay(t);
  const { browser } = await startBrowser(t);
  const stored = {
    theme: 'sepia', syncClipboard: 0, showStats: 'yes', scaleMode: 'fill', serverUrl: '',
    recents: [recent(0), { id: 5, lastUsed: 1 }, ...Array.from({ length: 9 }, (_, i) => recent(i + 1))],
  };
  const { page, problems } = await openApp(browser, relay, { storage: { [SETTINGS_KEY]: JSON.stringify(stored) } });

  const written = await waitFor(async () => {
    const text = await page.evaluate((key) => localStorage.getItem(key), SETTINGS_KEY);
    return text.includes('"recents":[') && !text.includes('"sepia"') ? text : null;
  }, { what: 'the record written back' });
  assert.equal(written, JSON.stringify({
    serverUrl: null, iceServers: null, theme: 'system', scaleMode: 'fill', showStats: true, syncClipboard: true,
    recents: Array.from({ length: 8 }, (_, i) => recent(i)),
  }));
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
  await page.waitForSelector('vx-connect');
  assert.equal(await page.title(), HOME_TITLE);
  assert.equal(await page.evaluate(() => window.vx.settings.serverUrl()), relay.ws, 'from config.json');
  assert.deepEqual(problems, []);
});

test('the theme attribute decides over the system\'s appearance, and its absence follows it', async (t) => {
  const relay = await startViewerRelay(t);
  const { browser } = await startBrowser(t);
  const { page } = await openApp(browser, relay, { storage: { [SETTINGS_KEY]: '{"theme":"light"}' } });
  await page.emulateMedia({ colorScheme: 'dark' });
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

  await waitFor(() => page.evaluate(() => document.documentElement.getAttribute('data-theme') === 'light'));
  assert.equal(await background(), 'rgb(243, 245, 251)');
  await page.evaluate(() => window.vx.settings.cycleTheme());
  await waitFor(async () => (await background()) === 'rgb(7, 9, 15)', { what: 'the dark theme' });
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  await page.evaluate(() => window.vx.settings.cycleTheme());
  await waitFor(() => page.evaluate(() => !document.documentElement.hasAttribute('data-theme')));
  assert.equal(await background(), 'rgb(7, 9, 15)', 'the system prefers dark');
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await background(), 'rgb(243, 245, 251)');
  const stored = JSON.parse(await page.evaluate((key) => localStorage.getItem(key), SETTINGS_KEY));
  assert.equal(stored.theme, 'system');
});

test('routes: the approval window, the session route and addresses that match nothing', async (t) => {
  const relay = await startViewerRelay(t);
  const { browser } = await startBrowser(t);
  const titleFor = async (global) => {
    const context = browser.contexts()[0];
    const page = await context.newPage();
    if (global !== undefined) await page.addInitScript((g) => { window.__VELTORA_APPROVAL__ = g; }, global);
    await page.goto(relay.url);
    await page.waitForFunction(() => window.vx !== undefined && document.querySelector('vx-approve, vx-connect'));
    const shown = await page.evaluate(() => [document.title, document.querySelector('vx-approve') ? 'approve' : 'connect']);
    await page.close();
    return shown;
  };
  assert.deepEqual(await titleFor(3), ['Veltora connection request', 'approve']);
  for (const global of [0, -1, 2.5, '3', undefined]) {
    assert.deepEqual(await titleFor(global), [HOME_TITLE, 'connect'], `global ${JSON.stringify(global)}`);
  }

  const { page } = await openApp(browser, relay);
  const go = async (url) => {
    await page.evaluate((u) => window.vx.router.navigateByUrl(u), url);
    return page.evaluate(() => [location.pathname, document.querySelector('vx-session, vx-connect')?.localName]);
  };
  await page.waitForSelector('vx-connect');  // the first navigation, which sets its title, is over
  assert.deepEqual(await go('/session/123456789'), ['/session/123456789', 'vx-session']);
  await waitFor(async () => (await page.title()) === 'Veltora — 123 456 789', { what: 'the session screen\'s title' });
  assert.deepEqual(await go('/index.html'), ['/', 'vx-connect']);
  assert.deepEqual(await go('/nothing/here'), ['/', 'vx-connect']);
  assert.equal(await page.title(), HOME_TITLE);
});

test('without config.json the page derives the signalling URL and keeps the built-in ICE list', async (t) => {
  const relay = await startViewerRelay(t);
  await rm(join(relay.files, 'config.json'));
  const { browser } = await startBrowser(t);
  const { page, problems } = await openApp(browser, relay);
  assert.equal(await page.evaluate(() => window.vx.settings.serverUrl()), 'ws://127.0.0.1:8080/ws');
  assert.deepEqual(await page.evaluate(() => window.vx.settings.rtcIceServers()),
    [{ urls: ['stun:stun.l.google.com:19302'] }]);
  assert.deepEqual(problems, []);
});

test('an error that no screen handles is written to the console with "ERROR"', async (t) => {
  const relay = await startViewerRelay(t);
  const { browser } = await startBrowser(t);
  const { page } = await openApp(browser, relay);
  const lines = [];
  page.on('console', (message) => lines.push(message.text()));
  await page.evaluate(() => {
    setTimeout(() => { throw new Error('thrown by a screen'); });
    Promise.reject(new Error('rejected by a screen'));
  });
  await waitFor(() => lines.filter((l) => l.startsWith('ERROR')).length >= 2, { what: () => `two ERROR lines: ${lines}` });
  assert.ok(lines.some((l) => l.startsWith('ERROR') && l.includes('thrown by a screen')), lines.join('\n'));
  assert.ok(lines.some((l) => l.startsWith('ERROR') && l.includes('rejected by a screen')), lines.join('\n'));
  assert.equal(await page.evaluate(() => window.vx !== undefined), true, 'the page keeps running');
});

test('icons draw their paths at the asked size, and the logo its mark with or without the name', async (t) => {
  const relay = await startViewerRelay(t);
  const { browser } = await startBrowser(t);
  const { page, problems } = await openApp(browser, relay);
  await page.evaluate(() => window.vx.router.navigateByUrl('/theme'));
  await page.waitForSelector('vx-theme-showcase vx-icon');

  const icons = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.icons li')].map((li) => {
    const svg = li.querySelector('vx-icon svg');
    return [li.textContent.trim(), {
      paths: svg.querySelectorAll('path').length, width: svg.getAttribute('width'), hidden: li.querySelector('vx-icon').getAttribute('aria-hidden'),
    }];
  })));
  assert.equal(Object.keys(icons).length, 31);
  assert.deepEqual(icons.wifi, { paths: 3, width: '24', hidden: 'true' });
  assert.deepEqual(icons.fullscreen, { paths: 1, width: '24', hidden: 'true' });
  assert.deepEqual(icons.system, icons.monitor);

  const logos = await page.evaluate(() => [...document.querySelectorAll('.panel vx-logo')].map((logo) => ({
    size: logo.querySelector('svg').getAttribute('width'),
    name: logo.querySelector('svg').getAttribute('aria-label'),
    word: logo.querySelector('.word')?.textContent ?? null,
  })));
  assert.deepEqual(logos, [
    { size: '22', name: 'Veltora', word: 'Veltora' },
    { size: '36', name: 'Veltora', word: 'Veltora' },
    { size: '64', name: 'Veltora', word: null },
  ]);
  assert.deepEqual(problems, []);
});
