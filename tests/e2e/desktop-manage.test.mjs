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

import { makeHome, startBus, startDesktop } from './desktop-app.mjs';
import { appPage } from './devtools-page.mjs';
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

test('with approval on, a connect opens the approval window; Allow admits, sharing off withdraws, Deny refuses',
  async (t) => {
    const display = await startXvfb(t, '1920x1080x24');
    const bus = await startBus(t);
    const home = await makeHome(t);
    const relay = await startViewerRelay(t);
    const app = await startDesktop(t, { display, bus, home, relay });
    const deviceId = (await readFile(join(app.stateDir, 'device_id'), 'utf8')).trim();
    await relay.child.waitForLine(new RegExp(`device ${deviceId} registered`), 20_000);

    // The dashboard's switch turns approval on; the host follows without a restart.
    const main = await appPage(app, null, 'vx-this-device section');
    t.after(() => main.close());
    assert.equal(await main.text('vx-this-device .value'), `${deviceId.slice(0, 3)} ${deviceId.slice(3, 6)} ${deviceId.slice(6)}`);
    const flip = (title) => main.evaluate(`[...document.querySelectorAll('vx-switch')]
      .find((s) => s.textContent.includes(${JSON.stringify(title)})).querySelector('input').click()`);
    await flip('Ask me before each connection');
    await waitFor(async () => (await main.invoke('host_info')).requireApproval === true, { what: 'approval on' });
    const settings = JSON.parse(await readFile(join(app.stateDir, 'desktop.json'), 'utf8'));
    assert.equal(settings.require_approval, true);
    const info = await main.invoke('host_info');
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
    const one = await appPage(app, 1, 'vx-approve .badge');
    assert.equal(await one.evaluate('document.title'), TITLE);
    assert.equal(await one.text('vx-approve h1'), 'Someone wants to control this device');
    await one.click('vx-approve .foot .primary');
    await waitPeer(first, (s) => s.phase === 'connected', { timeout: 20_000, what: 'the allowed viewer' });
    await waitFor(async () => (await approvalWindows(display)).length === 0, { what: 'the window closed after the answer' });
    one.close();
    await first.close();

    // 2: sharing off while the prompt is open withdraws it at once.
    const second = await connect();
    await waitFor(async () => (await approvalWindows(display)).length === 1, { timeout: 20_000, what: 'the second window' });
    const two = await appPage(app, 2, 'vx-approve .badge');
    two.close();
    await flip('Allow remote access');
    await waitFor(async () => (await approvalWindows(display)).length === 0, { timeout: 5_000, what: 'the window withdrawn' });
    assert.equal(await main.invoke('approval_info', { id: 2 }), null);
    await second.close();
    await flip('Allow remote access');
    await relay.child.waitForLine(new RegExp(`device ${deviceId} registered`), 20_000);

    // 3: Deny refuses with the host's text.
    const third = await connect();
    await waitFor(async () => (await approvalWindows(display)).length === 1, { timeout: 20_000, what: 'the third window' });
    const three = await appPage(app, 3, 'vx-approve .badge');
    await three.click('vx-approve .foot .btn:not(.primary)');
    await waitPeer(third, (s) => s.phase === 'failed', { timeout: 20_000, what: 'the refusal' });
    const heard = await third.evaluate(() => window.e2e.signals.filter((m) => m.dir === 'in').map((m) => m.text));
    assert.ok(heard.some((text) => JSON.parse(text).message === 'connection was not approved on the device'),
      heard.join('\n'));
    await waitFor(async () => (await approvalWindows(display)).length === 0, { what: 'the third window closed' });
    three.close();
    await third.close();
    const activity = (await main.invoke('host_info')).activity.map((e) => e.kind);
    assert.deepEqual(activity.filter((k) => ['approved', 'denied'].includes(k)), ['denied', 'approved']);
  });
