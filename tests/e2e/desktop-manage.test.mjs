// Managing this device in the real desktop application on an X server: the
// dashboard's switches change the running host, and with approval on a
// viewer's connect opens the approval window, whose answer admits or
// refuses the viewer; switching sharing off withdraws an open prompt.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

import { makeHome, startBus, startDesktop } from './desktop-app.mjs';
import { startBrowser, startXvfb, waitFor } from './harness.mjs';
import { openApp, startViewerRelay, waitPeer } from './viewer-app.mjs';

const run = promisify(execFile);
const TITLE = 'Veltora connection request';

// The approval windows mapped on the display, with what xwininfo and xprop say of them.
async function approvalWindows(display) {
  const env = { ...process.env, DISPLAY: display };
  let ids = [];
  try {
    ids = (await run('xdotool', ['search', '--onlyvisible', '--name', `^${TITLE}$`], { env })).stdout.trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
  const windows = [];
  for (const id of ids) {
    const info = (await run('xwininfo', ['-id', id], { env })).stdout;
    const props = (await run('xprop', ['-id', id], { env })).stdout;
    const field = (name) => Number(info.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
    const motif = props.match(/_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = ([\d, x]+)/)?.[1].split(',').map((v) => Number(v.trim()));
    windows.push({
      id, width: field('Width'), height: field('Height'), x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'),
      above: /_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE/.test(props),
      // The flags say decorations are given, and they are none.
      undecorated: motif !== undefined && (motif[0] & 2) !== 0 && motif[2] === 0,
      role: props.match(/WM_WINDOW_ROLE\(STRING\) = "([^"]*)"/)?.[1] ?? null,
    });
  }
  return windows;
}

// The approval page of request `id` over the web engine's DevTools port.
async function approvalPage(app, id) {
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${app.port}`);
  const page = await waitFor(async () => {
    for (const p of browser.contexts().flatMap((c) => c.pages())) {
      if (await p.evaluate(() => window.__VELTORA_APPROVAL__).catch(() => null) === id) return p;
    }
    return null;
  }, { timeout: 20_000, what: `the page of request ${id}` });
  await page.waitForSelector('vx-approve .badge');
  return { page, close: () => browser.close().catch(() => {}) };
}

const invoke = (page, command, args) => page.evaluate(([c, a]) => window.__VELTORA__.core.invoke(c, a), [command, args]);

test('with approval on, a connect opens the approval window; Allow admits, Deny refuses, sharing off withdraws',
  async (t) => {
    const display = await startXvfb(t, '1920x1080x24');
    const bus = await startBus(t);
    const home = await makeHome(t);
    const relay = await startViewerRelay(t);
    const app = await startDesktop(t, { display, bus, home, relay });
    const deviceId = (await readFile(join(app.stateDir, 'device_id'), 'utf8')).trim();
    await relay.child.waitForLine(new RegExp(`device ${deviceId} registered`), 20_000);

    // The dashboard's switch turns approval on; the host follows without a restart.
    const main = await app.mainPage();
    await main.waitForSelector('vx-this-device section');
    assert.equal(await main.locator('vx-this-device .value').first().textContent().then((s) => s.trim()),
      `${deviceId.slice(0, 3)} ${deviceId.slice(3, 6)} ${deviceId.slice(6)}`);
    await main.locator('vx-switch', { hasText: 'Ask me before each connection' }).locator('.row').click();
    await waitFor(async () => (await invoke(main, 'host_info')).requireApproval === true, { what: 'approval on' });
    const settings = JSON.parse(await readFile(join(app.stateDir, 'desktop.json'), 'utf8'));
    assert.equal(settings.require_approval, true);
    const info = await invoke(main, 'host_info');
    assert.deepEqual(Object.keys(info), ['deviceId', 'password', 'sharing', 'serverUrl', 'autostart', 'registered',
      'inSession', 'screenPermission', 'requireApproval', 'agentSession', 'activity', 'agentActivity', 'receivedDir',
      'version', 'platform']);
    assert.equal(info.platform, 'linux');

    const { browser } = await startBrowser(t);
    const connect = async () => {
      const { page } = await openApp(browser, relay);
      await page.evaluate((id) => window.vx.peer.connect(id), deviceId);
      await waitPeer(page, (s) => s.phase === 'auth', { what: 'the password form' });
      await page.evaluate((pw) => window.vx.peer.submitPassword(pw), info.password);
      return page;
    };

    // 1: Allow admits the viewer.
    const first = await connect();
    await waitFor(async () => (await approvalWindows(display)).length === 1, { timeout: 20_000, what: 'the approval window' });
    const [win] = await approvalWindows(display);
    assert.deepEqual([win.width, win.height, win.above, win.undecorated], [440, 348, true, true]);
    assert.deepEqual([win.x, win.y], [(1920 - 440) / 2, (1080 - 348) / 2]);
    const one = await approvalPage(app, 1);
    assert.equal(await one.page.title(), TITLE);
    assert.equal(await one.page.locator('vx-approve h1').textContent(), 'Someone wants to control this device');
    await one.page.getByRole('button', { name: 'Allow', exact: true }).click();
    await waitPeer(first, (s) => s.phase === 'connected', { timeout: 20_000, what: 'the allowed viewer' });
    await waitFor(async () => (await approvalWindows(display)).length === 0, { what: 'the window closed after the answer' });
    await one.close();
    await first.close();

    // 2: Deny refuses with the host's text.
    const second = await connect();
    await waitFor(async () => (await approvalWindows(display)).length === 1, { timeout: 20_000, what: 'the second window' });
    const two = await approvalPage(app, 2);
    await two.page.getByRole('button', { name: 'Deny', exact: true }).click();
    await waitPeer(second, (s) => s.phase === 'failed', { timeout: 20_000, what: 'the refusal' });
    const heard = await second.evaluate(() => window.e2e.signals.filter((m) => m.dir === 'in').map((m) => m.text));
    assert.ok(heard.some((text) => JSON.parse(text).message === 'connection was not approved on the device'),
      heard.join('\n'));
    await waitFor(async () => (await approvalWindows(display)).length === 0, { what: 'the second window closed' });
    await two.close();
    await second.close();

    // 3: sharing off while the prompt is open withdraws it at once.
    const third = await connect();
    await waitFor(async () => (await approvalWindows(display)).length === 1, { timeout: 20_000, what: 'the third window' });
    const three = await approvalPage(app, 3);
    await three.close();
    await main.locator('vx-switch', { hasText: 'Allow remote access' }).locator('.row').click();
    await waitFor(async () => (await approvalWindows(display)).length === 0, { timeout: 5_000, what: 'the window withdrawn' });
    await third.close();
    assert.equal((await invoke(main, 'approval_info', { id: 3 })), null);
  });
