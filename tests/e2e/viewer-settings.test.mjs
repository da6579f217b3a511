// The connect screen's settings sheet and update banner in the built web
// interface, served by the real relay: in a page with a stand-in for the
// desktop shell (the banner through an update's states, the sheet's "App &
// updates" section, the address that the shell follows) and in a plain
// browser, where neither updates nor their traffic exist.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startBrowser, waitFor } from './harness.mjs';
import { banner, sheet, soon } from './settings-views.mjs';
import { openApp, shellStandIn, startViewerRelay } from './viewer-app.mjs';

const SETTINGS_KEY = 'veltora.settings.v1';
const STUN = 'stun:stun.example.net:3478';
const OFFER = { version: '0.2.0', currentVersion: '0.1.1', notes: null };

async function start(t, { shell = true, listen = true, pauseClock = false } = {}) {
  const relay = await startViewerRelay(t, { config: { iceServers: [{ urls: STUN }] } });
  const { browser } = await startBrowser(t);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  t.after(() => context.close().catch(() => {}));
  if (shell) await context.addInitScript(shellStandIn, { hostInfo: { serverUrl: relay.ws }, listen });
  if (pauseClock) {
    // Timers move only when the test says so, from the first script on.
    const now = Date.now();
    await context.clock.install({ time: now });
    await context.clock.pauseAt(now + 1000);
  }
  const { page, problems } = await openApp(browser, relay, { context });
  // With the clock paused, the page draws only as the test moves time.
  const tick = async () => { if (pauseClock) await page.clock.runFor(50); };
  await tick();
  await page.waitForSelector('vx-connect h1');
  return { relay, page, problems, tick };
}

const shellCommands = (page) => page.evaluate(() => window.shell.commands());
const stored = async (page) => JSON.parse(await page.evaluate((k) => localStorage.getItem(k), SETTINGS_KEY));

test('the banner follows an update from the offer through download and install to a failure, retry and dismissal',
  async (t) => {
    const { page, problems, tick } = await start(t, { pauseClock: true });
    const emit = (payload) => page.evaluate((p) => window.shell.emit('update://progress', p), payload);
    const settle = async (command, answer) => {
      await page.evaluate(([c, a]) => window.shell.settle(c, a), [command, answer]);
      await tick();
    };

    // The first check 4 s after the screen came up; nothing drawn before an offer.
    await page.clock.runFor(3800);
    assert.deepEqual(await shellCommands(page), []);
    await page.clock.runFor(400);
    assert.deepEqual(await shellCommands(page), ['update_check']);
    assert.equal(await banner(page), null);

    await settle('update_check', { value: OFFER });
    assert.deepEqual(await banner(page), {
      status: 'available', title: 'Update available — v0.2.0', notes: 'A newer version of Veltora is ready to install.',
      bar: null, buttons: ['Install & restart', 'Later'], live: 'polite',
    });
    // The card floats over the top of the window; the page moves down so
    // that it covers none of the header's buttons, at any width.
    const headerUnder = () => page.evaluate(() => {
      const card = document.querySelector('vx-update-banner .card').getBoundingClientRect();
      return ['vx-connect .server', 'vx-connect button[aria-label="Settings"]'].filter((selector) => {
        const b = document.querySelector(selector).getBoundingClientRect();
        return card.left < b.right && b.left < card.right && card.top < b.bottom && b.top < card.bottom;
      });
    });
    // The page moves down with a transition, which a loaded machine draws late.
    for (const width of [1280, 380]) {
      await page.setViewportSize({ width, height: 800 });
      await tick();
      await waitFor(async () => (await headerUnder()).length === 0,
        { what: `the header uncovered at ${width} px` });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await tick();

    await page.click('vx-update-banner button:has-text("Install & restart")');
    await tick();
    assert.deepEqual(await shellCommands(page), ['update_check', 'update_install']);
    const downloading = { status: 'downloading', title: 'Downloading update…', notes: null, buttons: [], live: 'polite' };
    assert.deepEqual(await banner(page), { ...downloading, bar: 'indeterminate' });
    const bars = [];
    for (const downloaded of [3_000_000, 8_000_000, 9_500_000]) {
      await emit({ phase: 'download', downloaded, total: 8_000_000 });
      await tick();
      bars.push((await banner(page)).bar);
    }
    assert.deepEqual(bars, ['38%', '100%', '100%']);
    await emit({ phase: 'installing', downloaded: 9_500_000, total: null });
    await tick();
    assert.deepEqual(await banner(page), {
      ...downloading, status: 'installing', title: 'Installing — Veltora will restart…', bar: 'indeterminate',
    });

    await settle('update_install', { failure: 'Error: signature verification failed' });
    assert.deepEqual(await banner(page), {
      status: 'error', title: 'Update failed', notes: 'signature verification failed', bar: null,
      buttons: ['Retry', 'Dismiss'], live: 'polite',
    });

    // "Retry" checks again; the update is still offered, and this time the
    // download announces no size: the bar never shows a percentage.
    await page.click('vx-update-banner button:has-text("Retry")');
    await tick();
    assert.equal(await banner(page), null, 'no banner while checking');
    await settle('update_check', { value: { ...OFFER, notes: 'Sharper text on Retina screens' } });
    assert.equal((await banner(page)).notes, 'Sharper text on Retina screens');
    await page.click('vx-update-banner button:has-text("Install & restart")');
    for (const downloaded of [0, 65_536, 1_048_576]) {
      await emit({ phase: 'download', downloaded, total: null });
      await tick();
      assert.equal((await banner(page)).bar, 'indeterminate');
    }
    await settle('update_install', { failure: 'no update available' });
    assert.equal((await banner(page)).notes, 'no update available');
    await page.click('vx-update-banner button[aria-label="Dismiss"]');
    await tick();
    assert.equal(await banner(page), null);
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--vx-banner-space')), '',
      'the page takes its own place again');
    assert.deepEqual(problems, []);
  });

test('"App & updates" shows the version and runs interactive checks: nothing new, a failure, then an offer to install',
  async (t) => {
    const { page, problems, tick } = await start(t, { pauseClock: true });
    const settle = async (command, answer) => {
      await page.evaluate(([c, a]) => window.shell.settle(c, a), [command, answer]);
      await tick();
    };
    await page.click('button[aria-label="Settings"]');
    await tick();
    const idle = { version: 'Veltora v0.1.1', state: 'Up to date', button: 'Check for updates', primary: false, disabled: false };
    assert.deepEqual((await sheet(page)).app, idle);

    const steps = [
      [{ value: null }, idle, { text: 'Veltora is up to date', kind: 'success' }],
      [{ failure: 'error sending request for url' }, { ...idle, state: 'Last check failed' },
        { text: 'Could not check for updates', kind: 'error' }],
      [{ value: OFFER }, { ...idle, state: 'Update to v0.2.0 is ready', button: 'Install & restart', primary: true }, null],
    ];
    for (const [answer, after, toast] of steps) {
      await page.evaluate(() => window.vx.toast.dismiss());
      await page.click('vx-settings-sheet .app-row button');
      await tick();
      assert.deepEqual((await sheet(page)).app, { ...idle, state: 'Checking…', disabled: true });
      await settle('update_check', answer);
      assert.deepEqual((await sheet(page)).app, after);
      assert.deepEqual(await page.evaluate(() => {
        const shown = window.vx.toast.toast();
        return shown && { text: shown.text, kind: shown.kind };
      }), toast);
    }
    await page.click('vx-settings-sheet .app-row button');
    await tick();
    assert.equal((await sheet(page)).app.state, 'Downloading…');
    assert.deepEqual(await shellCommands(page), ['update_check', 'update_check', 'update_check', 'update_install']);
    assert.deepEqual(problems, []);
  });

test('the sheet applies the theme at once, checks and stores the address and the STUN/TURN rows on Save, and resets',
  async (t) => {
    const { relay, page, problems } = await start(t);
    const open = async () => {
      await page.click('button[aria-label="Settings"]');
      await waitFor(() => page.evaluate(() => document.querySelector('vx-settings-sheet dialog').open));
    };
    const closed = () => waitFor(async () => !(await sheet(page)).open, { what: 'the sheet closed' });
    const pushed = () => page.evaluate(() => window.shell.calls.filter((c) => c.command === 'set_server_url')
      .map((c) => c.args.url));
    await waitFor(() => page.evaluate(() => window.shell.calls.some((c) => c.command === 'host_info')));

    await open();
    await soon(async () => {
      const now = await sheet(page);
      return [now.server, now.ice, now.theme];
    }, [relay.ws, [[STUN, '', '']], ['System']]);
    assert.equal(await page.evaluate(() => document.activeElement.closest('dialog') !== null), true,
      'the focus moved into the sheet');

    // The theme applies with the next frame, before anything is saved.
    const themed = (theme, background) => waitFor(() => page.evaluate(([th, bg]) => document.documentElement.dataset.theme === th
      && getComputedStyle(document.body).backgroundColor === bg, [theme, background]), { timeout: 2000, what: theme });
    await page.click('[role="radio"]:has-text("Dark")');
    await themed('dark', 'rgb(7, 9, 15)');
    await page.keyboard.press('ArrowLeft');
    await themed('light', 'rgb(243, 245, 251)');
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Light');
    await page.keyboard.press('ArrowRight');
    await themed('dark', 'rgb(7, 9, 15)');

    // A wrong address keeps the sheet open and stores nothing, the rows included.
    const errorShown = async () => {
      const now = await sheet(page);
      return [now.open, now.serverError, now.serverInvalid];
    };
    for (const bad of ['', 'ws://', 'https://relay.example.com/ws']) {
      await page.fill('#settings-server-url', bad);
      await page.click('button[type="submit"]:has-text("Save")');
      await soon(errorShown, [true, 'Use a ws:// or wss:// address', 'true'], bad);
      // A keystroke removes the message.
      await page.type('#settings-server-url', 'x');
      await soon(errorShown, [true, null, 'false'], bad);
    }
    assert.equal((await stored(page)).serverUrl, null);

    await page.fill('#settings-server-url', '  WSS://relay.example.com/ws  ');
    // A new row's address field takes the focus once the row is drawn.
    const addRow = async (row) => {
      await page.click('button:has-text("Add server")');
      await waitFor(() => page.evaluate((r) => document.activeElement.matches(`[data-ice-row="${r}"] input[aria-label="Server URL"]`),
        String(row)), { timeout: 2000, what: `row ${row} focused` });
    };
    await addRow(1);
    await page.keyboard.type('turn:turn.example.com:3478');
    await page.fill('[data-ice-row="1"] input[aria-label="Username"]', ' alice ');
    await page.fill('[data-ice-row="1"] input[aria-label="Credential"]', 's3cret ');
    await addRow(2);
    await page.keyboard.type('   ');
    await page.fill('[data-ice-row="2"] input[aria-label="Username"]', 'bob');
    await page.click('[data-ice-row="0"] button[aria-label="Remove server"]');
    await soon(async () => (await sheet(page)).ice, [['turn:turn.example.com:3478', ' alice ', 's3cret '], ['   ', 'bob', '']]);
    // Enter in a field submits the form.
    await page.press('[data-ice-row="1"] input[aria-label="Username"]', 'Enter');
    await closed();
    await soon(async () => {
      const saved = await stored(page);
      return [saved.serverUrl, saved.iceServers, saved.theme];
    }, ['WSS://relay.example.com/ws', [{ urls: 'turn:turn.example.com:3478', username: 'alice', credential: 's3cret ' }], 'dark']);
    await waitFor(async () => (await pushed(page)).includes('WSS://relay.example.com/ws'), { what: 'the shell told' });

    await open();
    await soon(async () => {
      const now = await sheet(page);
      return [now.server, now.ice];
    }, ['WSS://relay.example.com/ws', [['turn:turn.example.com:3478', 'alice', 's3cret ']]]);

    // Reset stands at once, also when the sheet is then cancelled; the theme stays.
    await page.click('button:has-text("Reset to defaults")');
    await soon(async () => {
      const now = await sheet(page);
      return [now.open, now.server, now.ice];
    }, [true, relay.ws, [[STUN, '', '']]]);
    await soon(async () => {
      const saved = await stored(page);
      return [saved.serverUrl, saved.iceServers];
    }, [null, null]);
    await page.click('button:has-text("Cancel")');
    await closed();
    const kept = await stored(page);
    assert.deepEqual([kept.serverUrl, kept.theme], [null, 'dark']);
    await waitFor(async () => (await pushed(page)).at(-1) === relay.ws, { what: 'the default address pushed' });

    // Esc drops an edit; a click inside the sheet keeps it open, one on the backdrop closes it.
    await open();
    await page.fill('#settings-server-url', 'ws://elsewhere.example/ws');
    await page.keyboard.press('Escape');
    await closed();
    await open();
    await soon(async () => (await sheet(page)).server, relay.ws);
    await page.click('vx-settings-sheet h2');
    await page.click('#settings-server-hint');
    assert.equal((await sheet(page)).open, true);
    await page.mouse.click(8, 8);
    await closed();
    assert.equal((await stored(page)).serverUrl, null);
    assert.deepEqual(problems, []);
  });

for (const [name, options] of [
  ['a plain browser', { shell: false }],
  ['a shell page without the event interface', { shell: true, listen: false }],
]) {
  test(`in ${name} there is no update section, no update check and no banner`, async (t) => {
    const { relay, page, problems, tick } = await start(t, { ...options, pauseClock: true });
    const requests = [];
    page.on('request', (request) => requests.push(request.url()));
    await page.clock.runFor(6000);
    await page.click('button[aria-label="Settings"]');
    await tick();
    const now = await sheet(page);
    assert.deepEqual([now.open, now.app], [true, null]);
    assert.equal(await banner(page), null);
    if (options.shell) {
      const calls = await page.evaluate(() => window.shell.calls.map((c) => c.command));
      assert.ok(calls.includes('host_info'), 'the bridge itself works');
      assert.deepEqual(await shellCommands(page), []);
    }
    // Only the signalling server's probes went out.
    assert.deepEqual(requests.filter((url) => url !== relay.ws), []);
    assert.deepEqual(problems, []);
  });
}
