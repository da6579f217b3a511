// The desktop application as a person meets it: started on an X server with
// a tray host, its window, tray menu, settings file and log; its pages
// driven over the web engine's DevTools port.
import assert from 'node:assert/strict';
import { mkdir, readdir, readFile, stat, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { closeMainWindow, closeWindow, desktopBin, focusMainWindow, freePort, listeningPorts, makeHome,
  mainWindowGeometry, mainWindowMapped, mappedWindows, processTree, rendererRuns, shippedDesktopBin, startBus,
  startDesktop } from './desktop-app.mjs';
import { appPage } from './devtools-page.mjs';
import { Child, defer, startBrowser, startHost, startRelay, startXvfb, waitFor } from './harness.mjs';
import { openApp, startViewerRelay, waitPeer } from './viewer-app.mjs';
import { readClipboard, writeClipboard } from './x-tools.mjs';

const hostBin = process.env.VELTORA_HOST_BIN ?? join(dirname(shippedDesktopBin), '../../tools/veltora-host');
const exists = (path) => stat(path).then(() => true, () => false);
const LOG_LINE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [A-Za-z_][\w:]*: /;

async function world(t) {
  const display = await startXvfb(t, '1920x1080x24');
  const bus = await startBus(t);
  const home = await makeHome(t);
  const relay = await startRelay(t);
  return { display, bus, home, relay };
}

// The menu as the tray host shows it: label, enabled, visible and check state.
function menuRows(layout) {
  return layout.children.map(({ props }) => {
    if (props.type === 'separator') return '---';
    let row = props.label ?? '';
    if (props.enabled === false) row += ' [disabled]';
    if (props.visible === false) row += ' [hidden]';
    if (props['toggle-type'] === 'checkmark') row += props['toggle-state'] === 1 ? ' [x]' : ' [ ]';
    return row;
  });
}

const settingsBytes = (sharing) =>
  `{\n  "server_url": null,\n  "sharing": ${sharing},\n  "require_approval": null\n}`;

test('a first start: log, window, tray menu, copies, sharing switch and quit', async (t) => {
  const w = await world(t);
  const app = await startDesktop(t, w);
  const deviceId = (await readFile(join(app.stateDir, 'device_id'), 'utf8'));
  const password = (await readFile(join(app.stateDir, 'password'), 'utf8')).trim();
  await w.relay.child.waitForLine(new RegExp(`device ${deviceId} registered`), 20_000);

  const lines = (await app.log()).split('\n').filter(Boolean);
  assert.ok(lines.length >= 3, lines.join('\n'));
  for (const line of lines) assert.match(line, LOG_LINE);
  assert.ok(lines.some((l) => / INFO veltor_desktop: starting Veltora 0\.1\.1/.test(l)), lines.join('\n'));
  assert.equal(await exists(join(app.stateDir, 'desktop.json')), false, 'no settings file until a change');

  await waitFor(() => mainWindowMapped(w.display), { timeout: 20_000, what: 'window "main" to be mapped' });
  const geometry = await mainWindowGeometry(w.display);
  assert.deepEqual([geometry.width, geometry.height], [1180, 800]);
  assert.deepEqual([geometry.x, geometry.y], [(1920 - 1180) / 2, (1080 - 800) / 2]);

  await waitFor(() => w.bus.registered(), { timeout: 20_000, what: 'the tray item to register' });
  const pretty = `${deviceId.slice(0, 3)} ${deviceId.slice(3, 6)} ${deviceId.slice(6)}`;
  assert.deepEqual(menuRows(await w.bus.layout()), [
    ' [disabled] [hidden]',
    `Device ID: ${pretty} [disabled]`,
    'Copy device ID',
    'Copy access password',
    '---',
    'Allow remote access [x]',
    '---',
    'Open Veltora',
    'Quit Veltora',
  ]);
  const item = await w.bus.item();
  assert.ok(JSON.stringify(item.ToolTip).includes(`Veltora \u00b7 ${pretty}`), JSON.stringify(item.ToolTip));

  await w.bus.click('Copy device ID');
  await waitFor(async () => (await readClipboard(w.display)) === deviceId, { what: 'the device id on the clipboard' });
  await w.bus.click('Copy access password');
  await waitFor(async () => (await readClipboard(w.display)) === password, { what: 'the password on the clipboard' });

  // Switching sharing off from the tray closes the signalling connection
  // and writes the settings, all three keys.
  await w.bus.click('Allow remote access');
  await w.relay.child.waitForLine(new RegExp(`device ${deviceId} went offline`), 20_000);
  await waitFor(async () => (await readFile(join(app.stateDir, 'desktop.json'), 'utf8').catch(() => '')) ===
    settingsBytes(false), { what: 'desktop.json with sharing off' });
  assert.ok(menuRows(await w.bus.layout()).includes('Allow remote access [ ]'));

  // Closing the window only hides it; "Open Veltora" brings it back.
  await closeMainWindow(w.display);
  await waitFor(async () => !(await mainWindowMapped(w.display)), { what: 'window "main" hidden' });
  assert.ok(app.child.running());
  await w.bus.click('Open Veltora');
  await waitFor(() => mainWindowMapped(w.display), { what: 'window "main" shown again' });

  await w.bus.click('Quit Veltora');
  assert.equal(await app.exitCode(), 0);
});

test('the page writes and reads the X clipboard: a copy button puts the device id there, another program\'s text comes back',
  async (t) => {
    const w = { display: await startXvfb(t, '1280x800x24'), bus: await startBus(t), home: await makeHome(t) };
    const app = await startDesktop(t, w);
    const deviceId = (await readFile(join(app.stateDir, 'device_id'), 'utf8'));
    const main = await appPage(app, null, 'vx-this-device section');
    defer(t, () => main.close());

    // The page may use the clipboard while its window has the focus.
    await focusMainWindow(w.display);
    await waitFor(() => main.evaluate('document.hasFocus()'), { what: 'the page to have the focus' });
    await main.click('vx-this-device button[aria-label="Copy device ID"]');
    await waitFor(async () => (await readClipboard(w.display)) === deviceId, { what: 'the device id on the clipboard' });
    await waitFor(() => main.evaluate(`document.querySelector('vx-this-device button[aria-label="Copied"]') !== null`),
      { what: 'the button to say "Copied"' });

    await writeClipboard(t, w.display, 'copied elsewhere \u00e9');
    assert.equal(await main.evaluate('navigator.clipboard.readText()'), 'copied elsewhere \u00e9');
  });

test('the page: command table with malformed arguments, assets and foreign origins', async (t) => {
  const w = await world(t);
  const app = await startDesktop(t, w);
  const page = await app.mainPage();

  const rejections = await page.evaluate(async () => {
    const cases = [
      ['Host_info', {}],
      ['host_info ', {}],
      ['set_sharing', {}],
      ['set_sharing', { on: 'true' }],
      ['set_require_approval', { on: 1 }],
      ['approval_info', { id: -1 }],
      ['approval_info', { id: 1.5 }],
      ['approval_info', { id: 4294967296 }],
      ['approval_answer', { id: 1 }],
      ['agent_create', { name: 'bot', scopes: 'view', unattended: false }],
      ['agent_revoke', { id: 5 }],
    ];
    const out = [];
    for (const [command, args] of cases) {
      try {
        const value = await window.__VELTORA__.invoke(command, args);
        out.push(['resolved', command, value]);
      } catch (error) {
        out.push([typeof error, command, error]);
      }
    }
    return out;
  });
  assert.deepEqual(rejections, [
    ['string', 'Host_info', 'command Host_info not found'],
    ['string', 'host_info ', 'command host_info  not found'],
    ['string', 'set_sharing', 'invalid arguments for command set_sharing: missing field "on"'],
    ['string', 'set_sharing', 'invalid arguments for command set_sharing: invalid type for "on": expected a boolean, found string'],
    ['string', 'set_require_approval', 'invalid arguments for command set_require_approval: invalid type for "on": expected a boolean, found number 1'],
    ['string', 'approval_info', 'invalid arguments for command approval_info: invalid type for "id": expected an integer from 0 to 4294967295, found number -1'],
    ['string', 'approval_info', 'invalid arguments for command approval_info: invalid type for "id": expected an integer from 0 to 4294967295, found number 1.5'],
    ['string', 'approval_info', 'invalid arguments for command approval_info: invalid type for "id": expected an integer from 0 to 4294967295, found number 4294967296'],
    ['string', 'approval_answer', 'invalid arguments for command approval_answer: missing field "allow"'],
    ['string', 'agent_create', 'invalid arguments for command agent_create: invalid type for "scopes": expected an array, each element a string, found string'],
    ['string', 'agent_revoke', 'invalid arguments for command agent_revoke: invalid type for "id": expected a string, found number 5'],
  ]);
  // None of them had an effect.
  assert.equal(await exists(join(app.stateDir, 'desktop.json')), false);

  // A well-formed call answers with compact JSON and acts.
  assert.equal(await page.evaluate(() => window.__VELTORA__.core.invoke('set_sharing', { on: true })), null);
  assert.equal(await readFile(join(app.stateDir, 'desktop.json'), 'utf8'), settingsBytes(true));

  // A flood of calls is answered, each once, in order.
  const flood = await page.evaluate(async () => {
    const calls = [];
    for (let i = 0; i < 500; i++) calls.push(window.__VELTORA__.invoke('set_sharing', { on: i % 2 === 0 }).then(() => i, () => -1));
    return Promise.all(calls);
  });
  assert.deepEqual(flood, Array.from({ length: 500 }, (_, i) => i));
  assert.equal(await readFile(join(app.stateDir, 'desktop.json'), 'utf8'), settingsBytes(false));

  const assets = await page.evaluate(async () => {
    const get = (path) => new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      xhr.open('GET', path);
      xhr.onload = () => resolve([path, xhr.status, xhr.getResponseHeader('content-type'),
        xhr.responseText.includes('<app-root')]);
      xhr.onerror = () => resolve([path, 'error']);
      xhr.send();
    });
    const out = [];
    for (const path of ['veltora://localhost', '/', '/session/123456789/', '/fav%69con.svg', '/favicon.svg',
      '/config.json', '/no/such/file.js']) out.push(await get(path));
    return out;
  });
  assert.deepEqual(assets, [
    ['veltora://localhost', 200, 'text/html', true],
    ['/', 200, 'text/html', true],
    ['/session/123456789/', 200, 'text/html', true],
    ['/fav%69con.svg', 200, 'image/svg+xml', false],
    ['/favicon.svg', 200, 'image/svg+xml', false],
    ['/config.json', 200, 'application/json', false],
    ['/no/such/file.js', 200, 'text/html', true],
  ]);

  // A foreign page never opens inside the window, as a link or as a frame.
  const foreign = w.relay.url;
  await page.evaluate((url) => { window.location.href = url; }, foreign);
  await page.evaluate((url) => {
    const frame = document.createElement('iframe');
    frame.src = url;
    frame.id = 'foreign';
    document.body.append(frame);
  }, foreign);
  await new Promise((r) => setTimeout(r, 1_500));
  assert.ok(page.url().startsWith('veltora://localhost'), page.url());
  for (const frame of page.frames()) {
    if (frame === page.mainFrame()) continue;
    assert.ok(!frame.url().startsWith(foreign), `a foreign frame loaded: ${frame.url()}`);
  }
});

test('--minimized starts hidden; a second start exits 0 and shows the window', async (t) => {
  const w = await world(t);
  const app = await startDesktop(t, { ...w, args: ['--minimized'] });
  await waitFor(() => w.bus.registered(), { timeout: 20_000, what: 'the tray item to register' });
  assert.equal(await mainWindowMapped(w.display), false);

  const second = await startDesktop(t, { ...w, args: ['--minimized'], waitRunning: false });
  assert.equal(await second.exitCode(), 0);
  await waitFor(() => mainWindowMapped(w.display), { timeout: 20_000, what: 'the second start to show "main"' });
  assert.ok(app.child.running());
  assert.match(await app.log(), /another start handed over/);
});

// Any local process that reaches the web engine's DevTools port drives the
// pages, and through them every command of the shell. Each way Qt offers to
// open it does open it in the test build, checked at the same moment (the
// engine up, a page loading), and never in the shipped program.
test('the shipped program opens no DevTools port, whatever asks it to', async (t) => {
  const cases = [
    { name: 'QTWEBENGINE_REMOTE_DEBUGGING', env: (port) => ({ QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }) },
    { name: 'a switch in QTWEBENGINE_CHROMIUM_FLAGS',
      env: (port) => ({ QTWEBENGINE_CHROMIUM_FLAGS: `--disable-gpu --remote-debugging-port=${port}` }) },
    { name: 'a quoted single-dash switch in QTWEBENGINE_CHROMIUM_FLAGS',
      env: (port) => ({ QTWEBENGINE_CHROMIUM_FLAGS: `--disable-gpu "-remote-debugging-port"=${port}` }) },
    // Arguments reach the engine only while QTWEBENGINE_CHROMIUM_FLAGS is unset.
    { name: 'an argument for the web engine', env: () => ({ QTWEBENGINE_CHROMIUM_FLAGS: undefined }),
      args: (port) => ['--webEngineArgs', '--disable-gpu', `--remote-debugging-port=${port}`] },
  ];
  for (const c of cases) {
    for (const [build, bin, opens] of [['test build', desktopBin, true], ['shipped', shippedDesktopBin, false]]) {
      await t.test(`${c.name}, ${build}`, async (t2) => {
        const w = await world(t2);
        const port = await freePort();
        const app = await startDesktop(t2, { ...w, bin, args: c.args?.(port) ?? [],
          env: { QTWEBENGINE_REMOTE_DEBUGGING: '', ...c.env?.(port) } });
        await waitFor(() => rendererRuns(app.child.proc.pid), { timeout: 20_000, what: 'a renderer of the web engine' });
        const ports = await listeningPorts(await processTree(app.child.proc.pid));
        if (opens) {
          assert.deepEqual(ports, [port]);
        } else {
          assert.deepEqual(ports, []);
          await assert.rejects(fetch(`http://127.0.0.1:${port}/json/version`));
          assert.match(await app.log(), / WARN veltor_desktop: .*remote-debugging switches are ignored/);
        }
      });
    }
  }
});

test('"--minimized" counts only as a whole argument', async (t) => {
  for (const arg of ['--minimized=true', '--minimizedx']) {
    await t.test(arg, async (t2) => {
      const w = await world(t2);
      await startDesktop(t2, { ...w, args: [arg] });
      await waitFor(() => mainWindowMapped(w.display), { timeout: 20_000, what: `"main" shown with ${arg}` });
    });
  }
});

test('the settings file: unreadable ones start as none, unknown keys are dropped at the next save', async (t) => {
  const cases = [
    { name: 'invalid JSON', text: '{"sharing": false', sharing: true },
    { name: 'duplicate key', text: '{"sharing": false, "sharing": false}', sharing: true },
    { name: 'wrong type', text: '{"sharing": "false"}', sharing: true },
    { name: 'unknown key', text: '{"sharing": false, "theme": "dark"}', sharing: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t2) => {
      const w = await world(t2);
      await mkdir(w.home.stateDir, { recursive: true });
      await writeFile(join(w.home.stateDir, 'desktop.json'), c.text);
      const app = await startDesktop(t2, w);
      await waitFor(() => w.bus.registered(), { timeout: 20_000, what: 'the tray item to register' });
      const rows = menuRows(await w.bus.layout());
      assert.ok(rows.includes(`Allow remote access ${c.sharing ? '[x]' : '[ ]'}`), rows.join('\n'));
      const deviceId = await readFile(join(app.stateDir, 'device_id'), 'utf8');
      if (c.sharing) await w.relay.child.waitForLine(new RegExp(`device ${deviceId} registered`), 20_000);
      else assert.equal(w.relay.child.hasLine(/registered from/), false);
      // Untouched until the next save, which writes all three keys.
      assert.equal(await readFile(join(app.stateDir, 'desktop.json'), 'utf8'), c.text);
      await w.bus.click('Allow remote access');
      await waitFor(async () => (await readFile(join(app.stateDir, 'desktop.json'), 'utf8')) ===
        settingsBytes(!c.sharing), { what: 'the saved settings' });
    });
  }
});

test('an unwritable state folder: the log goes to standard output, coloured unless NO_COLOR', async (t) => {
  for (const noColor of ['', '1']) {
    await t.test(`NO_COLOR=${JSON.stringify(noColor)}`, async (t2) => {
      const w = await world(t2);
      const blocker = join(w.home.home, 'blocker');
      await writeFile(blocker, '');
      const app = await startDesktop(t2, { ...w, env: { VELTORA_STATE_DIR: join(blocker, 'state'), NO_COLOR: noColor } });
      const started = app.child.lines.find((l) => l.includes('starting Veltora'));
      assert.ok(started, app.child.output());
      if (noColor) assert.match(started, LOG_LINE);
      else assert.ok(started.includes('\u001b['), JSON.stringify(started));
    });
  }
});

test('one host per state directory: a second one is refused and the first stays registered', async (t) => {
  const HELD = /another Veltora host is already using the state directory .*: stop it first, or give this one a directory of its own with VELTORA_STATE_DIR/;
  const cases = [
    { name: 'veltora-host holds it, the desktop application is refused', first: 'host', second: 'desktop' },
    { name: 'the desktop application holds it, veltora-host is refused', first: 'desktop', second: 'host' },
    // A copy that does not find the running one's socket cannot hand over.
    { name: 'a copy with a runtime folder of its own is refused', first: 'desktop', second: 'desktop' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t2) => {
      const w = await world(t2);
      let deviceId;
      let first;
      if (c.first === 'host') {
        const host = await startHost(t2, w.relay, { stateDir: w.home.stateDir });
        first = host.child;
        deviceId = host.deviceId;
      } else {
        first = (await startDesktop(t2, w)).child;
        deviceId = await readFile(join(w.home.stateDir, 'device_id'), 'utf8');
      }
      await w.relay.child.waitForLine(new RegExp(`device ${deviceId} registered`), 20_000);

      if (c.second === 'desktop') {
        const runtime = join(w.home.home, 'run-other');
        await mkdir(runtime, { mode: 0o700 });
        const second = await startDesktop(t2, { ...w, env: { XDG_RUNTIME_DIR: runtime }, waitRunning: false });
        // The reason in a message box, for a person who started it from a menu.
        const [box] = await waitFor(async () => {
          if (!second.child.running()) throw new Error(`exited before showing why:\n${second.child.output()}`);
          const ids = await mappedWindows(w.display, '--pid', String(second.child.proc.pid));
          return ids.length > 0 ? ids : null;
        }, { timeout: 20_000, what: 'the message box of the refused start' });
        assert.ok(second.child.hasLine(/Veltora cannot start: /) && second.child.hasLine(HELD), second.child.output());
        assert.match(await second.log(), / ERROR veltor_desktop: Veltora cannot start: another Veltora host/);
        await closeWindow(w.display, box);
        assert.equal(await second.exitCode(), 1);
      } else {
        const inherited = Object.fromEntries(Object.entries(process.env).filter(([n]) => !n.startsWith('VELTORA_')));
        const second = new Child('veltora-host', hostBin, ['--test-pattern'], {
          env: { ...inherited, VELTORA_STATE_DIR: w.home.stateDir, VELTORA_SERVER: w.relay.ws, VELTORA_STUN: 'stun:127.0.0.1:9' },
        });
        defer(t2, () => second.stop());
        await second.exited;
        assert.equal(second.proc.exitCode, 1, second.output());
        assert.ok(second.hasLine(HELD), second.output());
      }

      // The first never lost its registration to the refused one.
      assert.ok(first.running());
      assert.equal(w.relay.child.lines.filter((l) => l.includes(`device ${deviceId} registered`)).length, 1,
        w.relay.child.output());
      assert.equal(w.relay.child.hasLine(new RegExp(`device ${deviceId} went offline`)), false, w.relay.child.output());
    });
  }
});

test('"Quit Veltora" while a viewer is connected ends the program with exit code 0', async (t) => {
  const display = await startXvfb(t, '1920x1080x24');
  const bus = await startBus(t);
  const home = await makeHome(t);
  const relay = await startViewerRelay(t);
  const app = await startDesktop(t, { display, bus, home, relay });
  const deviceId = await readFile(join(app.stateDir, 'device_id'), 'utf8');
  const password = (await readFile(join(app.stateDir, 'password'), 'utf8')).trim();
  await relay.child.waitForLine(new RegExp(`device ${deviceId} registered`), 20_000);

  const { browser } = await startBrowser(t);
  const { page } = await openApp(browser, relay);
  await page.evaluate((id) => window.vx.peer.connect(id), deviceId);
  await waitPeer(page, (s) => s.phase === 'auth', { what: 'the password form' });
  await page.evaluate((pw) => window.vx.peer.submitPassword(pw), password);
  await waitPeer(page, (s) => s.phase === 'connected' && s.inputReady, { timeout: 20_000, what: 'the session' });
  // The tray has seen the session too, so the quit lands in a live one.
  await waitFor(async () => JSON.stringify((await bus.item()).ToolTip).includes('\u25cf Connected'),
    { what: 'the session in the tray tooltip' });

  await bus.click('Quit Veltora');
  assert.equal(await app.exitCode(), 0, app.child.output());
  // Nothing tells the viewer; it notices the loss on its own.
  await waitPeer(page, (s) => s.phase !== 'connected', { timeout: 30_000, what: 'the viewer to notice the loss' });
});

// The "--type=" of every process below `pid` (the web engine's helpers).
async function helperTypes(pid) {
  const types = [];
  const queue = [pid];
  while (queue.length > 0) {
    const p = queue.shift();
    // A process forked from the zygote names itself in one string, blanks and all.
    const type = (await readFile(`/proc/${p}/cmdline`, 'utf8').catch(() => '')).match(/--type=([^\s\0]+)/);
    if (type) types.push(type[1]);
    for (const task of await readdir(`/proc/${p}/task`).catch(() => [])) {
      const text = await readFile(`/proc/${p}/task/${task}/children`, 'utf8').catch(() => '');
      queue.push(...text.split(' ').filter(Boolean).map(Number));
    }
  }
  return types;
}

test('closed to the tray, "main" lets its page go unless it shows a session; shown again, it works', async (t) => {
  const w = await world(t);
  const app = await startDesktop(t, w);
  const renderers = async () => (await helperTypes(app.child.proc.pid)).filter((type) => type === 'renderer').length;
  let page = await app.mainPage();
  await waitFor(() => w.bus.registered(), { timeout: 20_000, what: 'the tray item to register' });
  assert.ok(await renderers() > 0);

  await closeMainWindow(w.display);
  await waitFor(async () => (await renderers()) === 0, { what: 'the hidden page\'s renderer to end' });

  await w.bus.click('Open Veltora');
  await waitFor(() => mainWindowMapped(w.display), { what: 'window "main" shown again' });
  page = await app.mainPage();
  const info = await page.evaluate(() => window.__VELTORA__.invoke('host_info', {}));
  assert.equal(info.deviceId, await readFile(join(app.stateDir, 'device_id'), 'utf8'));

  // The session screen keeps its page while hidden, until it is left.
  await page.evaluate(() => { window.location.href = '/session/123456789'; });
  await waitFor(async () => page.url().includes('/session/123456789'), { what: 'the session screen' });
  await closeMainWindow(w.display);
  await waitFor(async () => !(await mainWindowMapped(w.display)), { what: 'window "main" hidden' });
  await new Promise((r) => setTimeout(r, 1_500));
  assert.ok(await renderers() > 0, 'the session\'s page was released');
  await page.evaluate(() => { window.location.href = '/'; });
  await waitFor(async () => (await renderers()) === 0, { what: 'the page to go once the session screen was left' });
});
