// The update commands through the application's own page, against a local
// HTTPS update server whose test certificate authority only the program
// under test trusts (through SSL_CERT_FILE): a stalled server holds up
// neither the page nor the other commands, and an installation's download
// progress reaches the page before a package signed by another key than the
// program's is refused, with the bundle left as it was.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmod, copyFile, mkdir, readdir, readFile, rename, stat, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { dirname, join, relative } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { desktopBin, makeHome, startBus, startDesktop } from './desktop-app.mjs';
import { mainPage } from './devtools-page.mjs';
import { Child, defer, startRelay, startXvfb, tempDir, waitFor } from './harness.mjs';
import { banner, sheet, soon } from './settings-views.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const fixture = join(here, '../desktop/update/update_server.py');
// Debian's own, with its python3-cryptography.
const python = '/usr/bin/python3';

async function startUpdateServer(t) {
  const dir = await tempDir(t, 'veltora-e2e-updates-');
  await run(python, [fixture, 'ca', dir]);
  await mkdir(join(dir, 'key'));
  const publicKey = (await run(python, [fixture, 'keygen', join(dir, 'key')])).stdout.trim();
  const routes = {};
  // Written aside and renamed into place, so that the server never reads a
  // half-written table.
  const save = async () => {
    await writeFile(join(dir, 'routes.json.tmp'), JSON.stringify(routes));
    await rename(join(dir, 'routes.json.tmp'), join(dir, 'routes.json'));
  };
  await save();
  const child = new Child('update-server', python, [fixture, 'serve', dir]);
  defer(t, () => child.stop());
  const [port] = await child.waitForLine(/^\d+$/);
  return {
    publicKey,
    env: { VELTORA_UPDATE_ENDPOINT: `https://localhost:${port}/updates/latest.json`, SSL_CERT_FILE: join(dir, 'ca.pem') },
    url: (path) => `https://localhost:${port}${path}`,
    async route(path, answer) {
      routes[path] = answer;
      await save();
    },
    async pack(name, entries) {
      await writeFile(join(dir, `${name}.json`), JSON.stringify(entries));
      await run(python, [fixture, 'pack', join(dir, `${name}.json`), join(dir, name)]);
      return (await stat(join(dir, name))).size;
    },
    async sign(name, comment) {
      return (await run(python, [fixture, 'sign', join(dir, 'key'), join(dir, name), comment])).stdout.trim();
    },
    async requests() {
      return (await readFile(join(dir, 'requests.log'), 'utf8').catch(() => '')).split('\n').filter(Boolean);
    },
    // Each request as {at: Unix time in ms, path}.
    async requestTimes() {
      return (await readFile(join(dir, 'request-times.log'), 'utf8').catch(() => '')).split('\n').filter(Boolean)
        .map((line) => ({ at: Number(line.split(' ')[0]), path: line.slice(line.indexOf(' ') + 1) }));
    },
  };
}

async function world(t) {
  return { display: await startXvfb(t, '1280x800x24'), bus: await startBus(t), home: await makeHome(t) };
}

// Every file below `root` with its size and hash.
async function tree(root) {
  const out = {};
  for (const entry of await readdir(root, { recursive: true, withFileTypes: true })) {
    const path = join(entry.parentPath ?? entry.path, entry.name);
    out[relative(root, path)] = entry.isFile()
      ? createHash('sha256').update(await readFile(path)).digest('hex') : entry.isDirectory() ? 'dir' : 'other';
  }
  return out;
}

// Settles `promise` in the page, or says it is still pending after `ms`.
const settleOrPending = (ms) => `new Promise((r) => setTimeout(() => r('pending'), ${ms}))`;

test('a stalled update check holds up neither the page nor the other commands', async (t) => {
  const server = await startUpdateServer(t);
  await server.route('/updates/latest.json', { mode: 'stall' });
  const app = await startDesktop(t, { ...(await world(t)), env: server.env });
  const page = await mainPage(t, app);

  await page.evaluate(() => {
    window.stalledCheck = window.__VELTORA__.invoke('update_check').then((v) => ['resolved', v], (e) => ['rejected', e]);
  });
  await waitFor(async () => (await server.requests()).length === 1, { what: 'the check to reach the server' });

  // Commands that run on the main thread answer at once; so does the page.
  const answered = await page.evaluate(async () => {
    const settle = (p) => p.then(() => 'answered', () => 'answered');
    return [await settle(window.__VELTORA__.invoke('host_info')),
      await settle(window.__VELTORA__.invoke('set_sharing', { on: false })), document.title.length > 0];
  });
  assert.deepEqual(answered, ['answered', 'answered', true]);

  // Another check runs beside the stalled one.
  await server.route('/updates/latest.json', { status: 204 });
  assert.equal(await page.evaluate(() => window.__VELTORA__.invoke('update_check')), null);
  assert.equal(await page.evaluate(`Promise.race([window.stalledCheck, ${settleOrPending(300)}])`), 'pending');
});

test('an installation reports its download to the page and refuses a package signed by another key', async (t) => {
  const server = await startUpdateServer(t);
  // The program runs from a bundle folder as the install step lays it out.
  const { parent, bundle, bin } = await bundled(t);
  const before = await tree(bundle);

  const size = await server.pack('veltora.tar.gz', [
    { name: 'Veltora/bin/veltora', data: '#!/bin/sh\nexit 0\n', mode: 0o755 },
  ]);
  await server.route('/veltora.tar.gz', { file: 'veltora.tar.gz', mode: 'chunked' });
  await server.route('/updates/latest.json', {
    body: JSON.stringify({
      version: '9.0.0',
      notes: 'Signed by a key this program does not trust',
      platforms: { 'linux-x86_64-bundle': { url: server.url('/veltora.tar.gz'),
        signature: await server.sign('veltora.tar.gz', 'timestamp:1\tfile:veltora.tar.gz\tversion:9.0.0') } },
    }),
  });

  const app = await startDesktop(t, { ...(await world(t)), env: server.env, bin });
  const page = await mainPage(t, app);
  assert.deepEqual(await page.evaluate(() => window.__VELTORA__.invoke('update_check')),
    { version: '9.0.0', currentVersion: '0.1.1', notes: 'Signed by a key this program does not trust' });

  const outcome = await page.evaluate(async () => {
    const events = [];
    await window.__VELTORA__.listen('update://progress', (e) => events.push(e.payload));
    const result = await window.__VELTORA__.invoke('update_install').then((v) => ['resolved', v], (e) => ['rejected', e]);
    return { result, events };
  });
  assert.deepEqual(outcome.result, ['rejected', 'The signature was created with a different key than the one provided']);
  assert.ok(outcome.events.length > 0);
  assert.ok(outcome.events.every((e) => e.phase === 'download' && e.total === null), JSON.stringify(outcome.events));
  assert.equal(outcome.events.at(-1).downloaded, size);
  assert.deepEqual(await tree(bundle), before);
  assert.deepEqual(await readdir(parent), ['Veltora']);
  assert.ok(app.child.running());
});

// The update banner and the settings sheet in the real main window, driven
// as a person would over the web engine's DevTools port, the shell's update
// commands answering from the test's update server.

const MANIFEST = '/updates/latest.json';
const PACKAGE = '/veltora.tar.gz';

// The program in a bundle folder as the install step lays it out, so that
// an installation has a folder to replace.
async function bundled(t, program = desktopBin) {
  const parent = await tempDir(t, 'veltora-e2e-bundle-');
  const bundle = join(parent, 'Veltora');
  await mkdir(join(bundle, 'bin'), { recursive: true });
  await copyFile(program, join(bundle, 'bin', 'veltora'));
  await chmod(join(bundle, 'bin', 'veltora'), 0o755);
  return { parent, bundle, bin: join(bundle, 'bin', 'veltora') };
}

// A package of version 9.0.0, signed by the fixture's key, which the
// program does not trust; random filler so that it arrives in many reads.
async function offerPackage(server) {
  const size = await server.pack('veltora.tar.gz', [
    { name: 'Veltora/bin/veltora', data: '#!/bin/sh\nexit 0\n', mode: 0o755 },
    { name: 'Veltora/share/filler', data: randomBytes(48_000).toString('base64') },
  ]);
  const signature = await server.sign('veltora.tar.gz', 'timestamp:1\tfile:veltora.tar.gz\tversion:9.0.0');
  const manifest = (notes) => JSON.stringify({
    version: '9.0.0', ...(notes === undefined ? {} : { notes }),
    platforms: { 'linux-x86_64-bundle': { url: server.url(PACKAGE), signature } },
  });
  return { size, manifest };
}

const paths = async (server, path) => (await server.requests()).filter((p) => p === path).length;

test('kept in the tray, the program goes on checking; what it found shows as the banner when the window opens',
  async (t) => {
    const server = await startUpdateServer(t);
    const { manifest } = await offerPackage(server);
    await server.route(MANIFEST, { body: manifest('Found while in the tray') });
    const w = await world(t);
    const app = await startDesktop(t, {
      ...w, args: ['--minimized'], env: { ...server.env, VELTORA_TEST_UPDATE_PERIOD_MS: '500' },
    });

    // No page was ever built: the shell checks by itself, period after period.
    await waitFor(async () => (await paths(server, MANIFEST)) >= 2, { timeout: 20_000, what: 'two checks by the shell' });
    assert.equal(await paths(server, PACKAGE), 0);

    // The server fails from now on; the offer found before still shows.
    await server.route(MANIFEST, { status: 503, body: 'unavailable' });
    await w.bus.click('Open Veltora');
    const page = await app.mainPage();
    await waitFor(() => banner(page), { timeout: 20_000, what: 'the banner' });
    assert.deepEqual(await banner(page), {
      status: 'available', title: 'Update available — v9.0.0', notes: 'Found while in the tray', bar: null,
      buttons: ['Install & restart', 'Later'], live: 'polite',
    });
  });

test('the update banner follows the shell: an offer, downloads with and without a length, failures, retry, dismissal',
  async (t) => {
    const server = await startUpdateServer(t);
    const { parent, bundle, bin } = await bundled(t);
    const before = await tree(bundle);
    const { size, manifest } = await offerPackage(server);
    await server.route(MANIFEST, { body: manifest('Sharper text on shared screens') });
    // The download stops part-way until the test lets it go on.
    const hold = Math.floor(size * 0.37);
    await server.route(PACKAGE, { file: 'veltora.tar.gz', hold });

    const app = await startDesktop(t, { ...(await world(t)), env: server.env, bin });
    const page = await app.mainPage();
    const pageStart = await page.evaluate(() => performance.timeOrigin);

    // The page checks by itself, 4 s after its update service started
    // (which is after the page itself started).
    await waitFor(() => banner(page), { timeout: 20_000, what: 'the banner' });
    const [first] = await server.requestTimes();
    assert.equal(first.path, MANIFEST);
    assert.ok(first.at - pageStart >= 4000, `checked ${first.at - pageStart} ms after the page started`);
    assert.deepEqual(await banner(page), {
      status: 'available', title: 'Update available — v9.0.0', notes: 'Sharper text on shared screens', bar: null,
      buttons: ['Install & restart', 'Later'], live: 'polite',
    });

    // With a length the bar shows the share received.
    const downloading = { status: 'downloading', title: 'Downloading update…', notes: null, buttons: [], live: 'polite' };
    await page.click('vx-update-banner button:has-text("Install & restart")');
    await soon(() => banner(page), { ...downloading, bar: `${Math.round((hold / size) * 100)}%` }, 'with a length', 10_000);
    await server.route(PACKAGE, { file: 'veltora.tar.gz' });
    const failed = {
      status: 'error', title: 'Update failed', notes: 'The signature was created with a different key than the one provided',
      bar: null, buttons: ['Retry', 'Dismiss'], live: 'polite',
    };
    await soon(() => banner(page), failed, 'refused', 10_000);

    // "Retry" checks again and the offer is back; without a length the bar
    // never shows a share.
    await server.route(PACKAGE, { file: 'veltora.tar.gz', mode: 'chunked', hold });
    await page.click('vx-update-banner button:has-text("Retry")');
    await soon(async () => (await banner(page))?.status, 'available', 'offered again', 10_000);
    await page.click('vx-update-banner button:has-text("Install & restart")');
    await soon(() => banner(page), { ...downloading, bar: 'indeterminate' }, 'without a length', 10_000);
    await waitFor(async () => (await paths(server, PACKAGE)) === 2, { what: 'the second download' });
    assert.equal((await banner(page)).bar, 'indeterminate');
    await server.route(PACKAGE, { file: 'veltora.tar.gz', mode: 'chunked' });
    await soon(() => banner(page), failed, 'refused again', 10_000);
    await page.click('vx-update-banner button[aria-label="Dismiss"]');
    await soon(() => banner(page), null, 'dismissed');

    // An interactive check from the sheet that finds the update brings the
    // banner back, without notes this time; "Later" puts it away.
    await server.route(MANIFEST, { body: manifest() });
    await page.click('button[aria-label="Settings"]');
    await soon(async () => (await sheet(page)).app?.button, 'Check for updates', 'the sheet');
    await page.click('vx-settings-sheet button:has-text("Check for updates")');
    await soon(async () => (await sheet(page)).app.state, 'Update to v9.0.0 is ready', 'the sheet\'s state', 10_000);
    await page.click('vx-settings-sheet button:has-text("Cancel")');
    await soon(() => banner(page), {
      status: 'available', title: 'Update available — v9.0.0', notes: 'A newer version of Veltora is ready to install.',
      bar: null, buttons: ['Install & restart', 'Later'], live: 'polite',
    }, 'offered without notes');
    await page.click('vx-update-banner button:has-text("Later")');
    await soon(() => banner(page), null, 'later');

    // The automatic check ran once; every other request was the user's.
    assert.deepEqual([await paths(server, MANIFEST), await paths(server, PACKAGE)], [5, 2]);
    assert.deepEqual(await tree(bundle), before);
    assert.deepEqual(await readdir(parent), ['Veltora']);
    assert.ok(app.child.running());
  });

const storedSettings = async (page) => JSON.parse(await page.evaluate(() => localStorage.getItem('veltora.settings.v1')));

test('the settings sheet in the application: the host follows the saved address, theme at once, rows kept, reset',
  async (t) => {
    const server = await startUpdateServer(t);
    await server.route(MANIFEST, { status: 204 });
    const w = await world(t);
    const [first, second] = [await startRelay(t), await startRelay(t)];
    const app = await startDesktop(t, { ...w, relay: first, env: server.env });
    const deviceId = await readFile(join(app.stateDir, 'device_id'), 'utf8');
    await first.child.waitForLine(new RegExp(`device ${deviceId} registered`), 20_000);
    const shipped = JSON.parse(await readFile(join(here, '../../apps/viewer/public/config.json'), 'utf8'))
      .iceServers.map((s) => [s.urls, s.username ?? '', s.credential ?? '']);
    const page = await app.mainPage();
    const open = async () => {
      await page.click('button[aria-label="Settings"]');
      await soon(async () => (await sheet(page)).open, true, 'opened');
    };
    const closed = () => soon(async () => (await sheet(page)).open, false, 'closed');
    const saved = async () => JSON.parse(await readFile(join(app.stateDir, 'desktop.json'), 'utf8')).server_url;

    // The page took the shell's address; the section shows the running
    // version, and an interactive check that is still waiting disables the
    // button.
    await open();
    await soon(async () => {
      const now = await sheet(page);
      return [now.server, now.ice, now.app];
    }, [first.ws, shipped, { version: 'Veltora v0.1.1', state: 'Up to date', button: 'Check for updates', primary: false,
      disabled: false }], 'first opening', 10_000);
    // The page's own first check, a few seconds after its screen came up,
    // must not be the one the held answer below keeps waiting.
    await waitFor(async () => (await paths(server, MANIFEST)) >= 1, { what: "the page's first check" });
    const { manifest } = await offerPackage(server);
    await server.route(MANIFEST, { body: manifest(), hold: 10 });
    await page.click('vx-settings-sheet button:has-text("Check for updates")');
    await soon(async () => (await sheet(page)).app,
      { version: 'Veltora v0.1.1', state: 'Checking…', button: 'Check for updates', primary: false, disabled: true }, 'checking');
    await server.route(MANIFEST, { body: manifest() });
    await soon(async () => (await sheet(page)).app, { version: 'Veltora v0.1.1', state: 'Update to v9.0.0 is ready',
      button: 'Install & restart', primary: true, disabled: false }, 'offered', 10_000);

    // The theme applies before anything is saved.
    await page.click('[role="radio"]:has-text("Dark")');
    await soon(() => page.evaluate(() => [document.documentElement.dataset.theme ?? null,
      getComputedStyle(document.body).backgroundColor]), ['dark', 'rgb(7, 9, 15)'], 'dark at once');

    // A wrong address stays with the page.
    await page.fill('#settings-server-url', 'http://127.0.0.1:9/ws');
    await page.click('vx-settings-sheet button[type="submit"]');
    await soon(async () => (await sheet(page)).serverError, 'Use a ws:// or wss:// address', 'refused');
    assert.equal(await saved().catch(() => null), null);

    // Saved: the host registers at the new address and leaves the old one.
    await page.fill('#settings-server-url', ` ${second.ws} `);
    await page.fill('[data-ice-row="0"] input[aria-label="Server URL"]', 'stun:127.0.0.1:3478');
    await page.click('vx-settings-sheet button:has-text("Add server")');
    await page.fill('[data-ice-row="1"] input[aria-label="Server URL"]', 'turn:127.0.0.1:3478');
    await page.fill('[data-ice-row="1"] input[aria-label="Username"]', 'alice');
    await page.fill('[data-ice-row="1"] input[aria-label="Credential"]', 's3cret');
    await page.click('vx-settings-sheet button[type="submit"]');
    await closed();
    await second.child.waitForLine(new RegExp(`device ${deviceId} registered`), 20_000);
    await first.child.waitForLine(new RegExp(`device ${deviceId} went offline`), 20_000);
    assert.equal(await saved(), second.ws);
    const rows = [{ urls: 'stun:127.0.0.1:3478' }, { urls: 'turn:127.0.0.1:3478', username: 'alice', credential: 's3cret' }];
    assert.deepEqual((await storedSettings(page)).iceServers, rows);
    await open();
    await soon(async () => {
      const now = await sheet(page);
      return [now.server, now.ice, now.theme];
    }, [second.ws, [['stun:127.0.0.1:3478', '', ''], ['turn:127.0.0.1:3478', 'alice', 's3cret']], ['Dark']], 'reopened');

    // Reset: the page's defaults at once, and the host follows them; the
    // theme stays.
    await page.click('vx-settings-sheet button:has-text("Reset to defaults")');
    await soon(async () => (await sheet(page)).ice, shipped, 'the shipped rows');
    const defaultUrl = (await sheet(page)).server;
    assert.match(defaultUrl, /^wss?:\/\//);
    assert.notEqual(defaultUrl, second.ws);
    await page.click('vx-settings-sheet button:has-text("Cancel")');
    await closed();
    const kept = await storedSettings(page);
    assert.deepEqual([kept.serverUrl, kept.iceServers, kept.theme], [null, null, 'dark']);
    await second.child.waitForLine(new RegExp(`device ${deviceId} went offline`), 20_000);
    await waitFor(async () => (await saved()) === defaultUrl, { what: 'the default address saved by the shell' });
  });

// The application built with its version and update key from the
// environment: the shipped program trusts only its maker's key.
const releaseTestBin = process.env.VELTORA_RELEASE_TEST_BIN ?? join(here, '../../build/tests/veltora-test-release');

// An HTTP server on loopback that keeps the JSON bodies posted to it.
async function eventSink(t) {
  const heard = [];
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      heard.push(JSON.parse(body));
      response.writeHead(204, { 'Access-Control-Allow-Origin': '*' });
      response.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  defer(t, () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  }));
  return { url: `http://127.0.0.1:${server.address().port}/`, heard };
}

test('an installation from the banner replaces the bundle and the program comes back as the new version',
  async (t) => {
    const server = await startUpdateServer(t);
    const { parent, bundle, bin } = await bundled(t, releaseTestBin);
    // The new bundle's program notes the arguments it was given and starts
    // the test build again, as version 9.0.0.
    const argsFile = join(await tempDir(t, 'veltora-e2e-restart-'), 'args');
    const program = `#!/bin/sh\nprintf '%s\\n' "$@" > '${argsFile}'\nVELTORA_TEST_VERSION=9.0.0 exec '${releaseTestBin}' "$@"\n`;
    const filler = randomBytes(48_000).toString('base64');
    const size = await server.pack('veltora.tar.gz', [
      { name: 'Veltora/bin/veltora', data: program, mode: 0o755 },
      { name: 'Veltora/share/filler', data: filler },
    ]);
    await server.route(PACKAGE, { file: 'veltora.tar.gz' });
    await server.route(MANIFEST, {
      body: JSON.stringify({ version: '9.0.0', notes: 'Signed by the key this build trusts',
        platforms: { 'linux-x86_64-bundle': { url: server.url(PACKAGE),
          signature: await server.sign('veltora.tar.gz', 'timestamp:1\tfile:veltora.tar.gz\tversion:9.0.0') } } }),
    });

    const app = await startDesktop(t, { ...(await world(t)), args: ['--test-pattern'], bin,
      env: { ...server.env, VELTORA_TEST_UPDATE_KEY: server.publicKey } });
    const pid = app.child.proc.pid;
    const page = await app.mainPage();
    // What the page hears, sent on to the test before the page goes on: the
    // page is gone once the program has replaced itself.
    const sink = await eventSink(t);
    await page.evaluate((url) => window.__VELTORA__.listen('update://progress', (e) => {
      const request = new XMLHttpRequest();
      request.open('POST', url, false);
      request.send(JSON.stringify(e.payload));
    }), sink.url);
    await soon(async () => (await banner(page))?.title, 'Update available — v9.0.0', 'the offer', 20_000);
    await page.click('vx-update-banner button:has-text("Install & restart")');

    await waitFor(() => readFile(argsFile, 'utf8').catch(() => null), { timeout: 30_000, what: 'the restart' });
    assert.equal(await readFile(argsFile, 'utf8'), '--test-pattern\n');
    const heard = sink.heard;
    const downloads = heard.slice(0, -1);
    assert.ok(downloads.length > 1, JSON.stringify(heard));
    for (const [i, e] of downloads.entries()) {
      assert.equal(e.phase, 'download');
      assert.equal(e.total, size);
      assert.ok(e.downloaded > (i === 0 ? 0 : downloads[i - 1].downloaded), JSON.stringify(heard));
    }
    assert.equal(downloads.at(-1).downloaded, size);
    assert.deepEqual(heard.at(-1), { phase: 'installing', downloaded: size, total: null });

    // The same process, now the new version, from the new bundle.
    const again = await app.mainPage();
    await waitFor(async () => (await again.evaluate(() => window.__VELTORA__.invoke('host_info')))?.version === '9.0.0',
      { timeout: 20_000, what: 'host_info of the new version' });
    assert.equal(app.child.proc.pid, pid);
    assert.ok(app.child.running());
    assert.match(await app.log(), /starting Veltora 9\.0\.0/);
    const hash = (text) => createHash('sha256').update(text).digest('hex');
    assert.deepEqual(await tree(bundle), { bin: 'dir', 'bin/veltora': hash(program), share: 'dir',
      'share/filler': hash(filler) });
    assert.deepEqual(await readdir(parent), ['Veltora']);
  });
