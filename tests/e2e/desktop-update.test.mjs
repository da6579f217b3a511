// The update commands through the application's own page, against a local
// HTTPS update server whose test certificate authority only the program
// under test trusts (through SSL_CERT_FILE): a stalled server holds up
// neither the page nor the other commands, and an installation's download
// progress reaches the page before a package signed by another key than the
// program's is refused, with the bundle left as it was.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmod, copyFile, mkdir, readdir, readFile, stat, writeFile } from 'node:fs/promises';
import { dirname, join, relative } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { desktopBin, makeHome, startBus, startDesktop } from './desktop-app.mjs';
import { mainPage } from './devtools-page.mjs';
import { Child, defer, startXvfb, tempDir, waitFor } from './harness.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const fixture = join(here, '../desktop/update/update_server.py');
// Debian's own, with its python3-cryptography.
const python = '/usr/bin/python3';

async function startUpdateServer(t) {
  const dir = await tempDir(t, 'veltora-e2e-updates-');
  await run(python, [fixture, 'ca', dir]);
  await mkdir(join(dir, 'key'));
  await run(python, [fixture, 'keygen', join(dir, 'key')]);
  const routes = {};
  const save = () => writeFile(join(dir, 'routes.json'), JSON.stringify(routes));
  await save();
  const child = new Child('update-server', python, [fixture, 'serve', dir]);
  defer(t, () => child.stop());
  const [port] = await child.waitForLine(/^\d+$/);
  return {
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
  const parent = await tempDir(t, 'veltora-e2e-bundle-');
  const bundle = join(parent, 'Veltora');
  await mkdir(join(bundle, 'bin'), { recursive: true });
  await copyFile(desktopBin, join(bundle, 'bin', 'veltora'));
  await chmod(join(bundle, 'bin', 'veltora'), 0o755);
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

  const app = await startDesktop(t, { ...(await world(t)), env: server.env, bin: join(bundle, 'bin', 'veltora') });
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
