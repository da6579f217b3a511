// Clipboard sync and file sending of the built web interface against the
// real host's "sync" receiver: clipboard text both ways with the X server's
// CLIPBOARD (read and written with xclip) without echo, files picked from
// disk landing in the download folder, and what goes wrong: a refused file,
// a folder dropped, a file that cannot be read or changes while it is read,
// a clipboard too large for one message and the channel closing mid-transfer.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdir, readFile, readdir, rm, truncate, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  PASSWORD, pickFiles as pickFilesFromDisk, startBrowser, startHost, startXvfb, tempDir, waitFor,
} from './harness.mjs';
import { connectThroughScreens, openApp, startViewerRelay } from './viewer-app.mjs';
import { readClipboard, writeClipboard } from './x-tools.mjs';

const MiB = 1024 * 1024;

// A person's session whose host saves into HOME/Downloads/Veltora.
async function session(t, { env = {}, display } = {}) {
  const home = await tempDir(t, 'veltora-e2e-home-');
  const relay = await startViewerRelay(t);
  const host = await startHost(t, relay, { display, env: { HOME: home, ...env } });
  const { browser } = await startBrowser(t);
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: relay.url.replace(/\/$/, '') });
  const { page, problems } = await openApp(browser, relay, { context });
  await connectThroughScreens(page, host, PASSWORD);
  await waitFor(() => page.evaluate(() => window.vx.peer.syncReady()), { what: 'the "sync" channel' });
  return { relay, host, browser, context, page, problems, downloads: join(home, 'Downloads', 'Veltora') };
}

// Files of this disk into the session screen's file input, read by Chromium
// slice by slice as they are sent.
const pickFiles = (page, paths) => pickFilesFromDisk(page, paths, 'vx-session input[type=file]');

// The transfer panel's rows: name and detail line.
const rows = (page) => page.evaluate(() => [...document.querySelectorAll('vx-transfers li')].map((li) => ({
  name: li.querySelector('.name').textContent.trim(),
  detail: li.querySelector('.detail').textContent.trim(),
  status: li.dataset.status,
})));

async function waitRows(page, host, predicate, what) {
  let last = [];
  return waitFor(async () => {
    last = await rows(page);
    return predicate(last) ? last : null;
  }, { timeout: 30_000, what: () => `${what}; rows ${JSON.stringify(last)}\n--- host said:\n${host.child.output()}` });
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

async function fileOf(t, name, bytes) {
  const dir = await tempDir(t, 'veltora-e2e-files-');
  const path = join(dir, name);
  await writeFile(path, bytes);
  return path;
}

test('a file of 3 MiB picked with "Upload files" lands in the download folder, with the "Saved to" line', async (t) => {
  const { host, page, problems, downloads } = await session(t);
  const bytes = randomBytes(3 * MiB + 17);
  const path = await fileOf(t, 'report.bin', bytes);

  await page.mouse.move(500, 790);
  const chooser = page.waitForEvent('filechooser');
  await page.click('.toolbar button[aria-label="Upload files to the remote device"]');
  await chooser;  // the toolbar's button opened the picker
  await pickFiles(page, [path]);
  const done = await waitRows(page, host, (r) => r[0]?.status === 'done', 'the file saved');
  assert.deepEqual(done, [{ name: 'report.bin', detail: 'Saved to ~/Downloads/Veltora on the device · 3.0 MB', status: 'done' }]);
  assert.equal(sha256(await readFile(join(downloads, 'report.bin'))), sha256(bytes));
  assert.equal(await page.evaluate(() => document.querySelector('vx-transfers .count').textContent.trim()), 'Finished');

  // The same name again is saved beside it, and the panel shows the name the device chose.
  await pickFiles(page, [path]);
  await waitRows(page, host, (r) => r.length === 2 && r[1].status === 'done', 'the second copy saved');
  assert.equal((await rows(page))[1].name, 'report (1).bin');
  assert.deepEqual((await readdir(downloads)).sort(), ['report (1).bin', 'report.bin']);
  assert.deepEqual(problems, []);
});

test('clipboard text goes both ways with the X clipboard and is not echoed', async (t) => {
  const display = await startXvfb(t, '1280x720x24', ['-noreset']);
  const home = await tempDir(t, 'veltora-e2e-home-');
  const relay = await startViewerRelay(t);
  const host = await startHost(t, relay, { display, env: { HOME: home } });
  const { browser } = await startBrowser(t);
  const context = await browser.newContext();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: relay.url.replace(/\/$/, '') });
  const { page, problems } = await openApp(browser, relay, { context });
  await page.evaluate(() => navigator.clipboard.writeText('copied in the browser'));
  // Every "clip" the page sends and receives.
  await page.evaluate(() => {
    window.e2e.clipsOut = [];
    window.e2e.clipsIn = [];
    const peer = window.vx.peer;
    const send = peer.sendSync.bind(peer);
    peer.sendSync = (m) => {
      if (m.t === 'clip') window.e2e.clipsOut.push(m.text);
      return send(m);
    };
    peer.syncMessage$.subscribe((m) => m.t === 'clip' && window.e2e.clipsIn.push(m.text));
  });
  await connectThroughScreens(page, host, PASSWORD);

  // The channel opens: the page's text goes to the device.
  await waitFor(async () => (await readClipboard(display)) === 'copied in the browser',
    { what: () => `the X clipboard set from the page\n--- host said:\n${host.child.output()}` });

  // Copied on the device: the page's clipboard follows and says so.
  await writeClipboard(t, display, 'copied on the device');
  await waitFor(() => page.evaluate(async () => (await navigator.clipboard.readText()) === 'copied on the device'),
    { what: () => `the page's clipboard set from X\n--- host said:\n${host.child.output()}` });
  assert.ok(await page.evaluate(() => [...document.querySelectorAll('vx-toast [data-kind=success]')]
    .some((el) => el.textContent.includes('Remote clipboard copied'))));

  // Coming back to the window reads the clipboard again: it holds the
  // device's own text, which is not sent back; nor does the device send the
  // page's text back.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await sleep(1500);
  assert.deepEqual(await page.evaluate(() => window.e2e.clipsOut), ['copied in the browser']);
  assert.deepEqual(await page.evaluate(() => window.e2e.clipsIn), ['copied on the device']);
  assert.equal(await readClipboard(display), 'copied on the device');

  // "Send clipboard": a new text goes; the same text again is reported as known.
  await page.evaluate(() => navigator.clipboard.writeText('sent with the button'));
  const toast = () => page.evaluate(() => document.querySelector('vx-toast .toast')?.textContent.trim());
  await page.mouse.move(640, 700);
  await page.click('.toolbar button[aria-label="Send my clipboard to the remote device"]');
  await waitFor(async () => (await toast()) === 'Clipboard sent to remote device', { what: 'the sent toast' });
  await waitFor(async () => (await readClipboard(display)) === 'sent with the button', { what: 'the X clipboard' });
  await page.click('.toolbar button[aria-label="Send my clipboard to the remote device"]');
  await waitFor(async () => (await toast()) === 'Remote device already has this clipboard', { what: 'the known toast' });
  assert.deepEqual(problems, []);
});

test('a file over the device\'s limit shows "file too large", and the next file goes', async (t) => {
  const { host, page, problems, downloads } = await session(t, { env: { VELTORA_MAX_FILE_MB: '1' } });
  const big = await fileOf(t, 'big.bin', randomBytes(2 * MiB));
  const small = await fileOf(t, 'small.txt', 'fits\n');
  await pickFiles(page, [big, small]);
  const done = await waitRows(page, host, (r) => r.length === 2 && r.every((row) => row.status !== 'queued'
    && row.status !== 'sending'), 'both answered');
  assert.deepEqual(done.map((r) => [r.name, r.status, r.detail]), [
    ['big.bin', 'error', 'file too large'],
    ['small.txt', 'done', 'Saved to ~/Downloads/Veltora on the device · 5 B'],
  ]);
  assert.deepEqual(await readdir(downloads), ['small.txt']);
  // "Clear" takes the finished rows away.
  await page.click('vx-transfers button:has-text("Clear")');
  await waitFor(() => page.evaluate(() => document.querySelector('vx-transfers section') === null), { what: 'the panel gone' });
  assert.deepEqual(problems, []);
});

test('dropping a folder with a file skips the folder with its notice and sends the file', async (t) => {
  const { host, page, context, problems, downloads } = await session(t);
  const dir = await tempDir(t, 'veltora-e2e-drop-');
  await mkdir(join(dir, 'photos'));
  await writeFile(join(dir, 'photos', 'a.jpg'), 'not sent');
  await writeFile(join(dir, 'notes.txt'), 'sent\n');
  const cdp = await context.newCDPSession(page);
  const data = { items: [], files: [join(dir, 'photos'), join(dir, 'notes.txt')], dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver']) await cdp.send('Input.dispatchDragEvent', { type, x: 500, y: 400, data });
  await page.waitForSelector('.drop-overlay');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.drop-overlay h2, .drop-overlay p')]
    .map((el) => el.textContent.trim())), [
    `Drop files to send to ${host.deviceId.replace(/(\d{3})(?=\d)/g, '$1 ')}`,
    'They’ll be saved to the Veltora folder inside Downloads on that device.',
  ]);
  await cdp.send('Input.dispatchDragEvent', { type: 'drop', x: 500, y: 400, data });
  await waitFor(() => page.evaluate(() => document.querySelector('vx-toast .toast')?.textContent.trim()
    === 'Folders can’t be sent. Zip it first.'), { what: 'the folder notice' });
  await waitFor(() => page.evaluate(() => document.querySelector('.drop-overlay') === null), { what: 'the overlay gone' });
  await waitRows(page, host, (r) => r.length === 1 && r[0].status === 'done', 'the file saved');
  assert.deepEqual(await readdir(downloads), ['notes.txt']);
  assert.deepEqual(problems, []);
});

test('a file gone before its turn and a file cut short while it is read each end with their text', async (t) => {
  const { host, page, problems } = await session(t);
  const first = await fileOf(t, 'first.bin', randomBytes(24 * MiB));
  const gone = await fileOf(t, 'gone.bin', randomBytes(64 * 1024));
  await pickFiles(page, [first, gone]);
  await rm(gone);
  const ended = await waitRows(page, host, (r) => r.length === 2 && r[1].status === 'error', 'the gone file');
  assert.equal(ended[1].detail, 'Could not read the file');

  const changing = await fileOf(t, 'changing.bin', randomBytes(48 * MiB));
  await pickFiles(page, [changing]);
  await waitRows(page, host, (r) => r[2]?.status === 'sending', 'the third file sending');
  await truncate(changing, MiB);
  const cut = await waitRows(page, host, (r) => r[2]?.status === 'error', 'the changed file');
  assert.match(cut[2].detail, /^(Could not read the file|The file changed while it was being read)$/);
  // The page goes on: the first file was saved whole.
  assert.equal((await rows(page))[0].status, 'done');
  assert.deepEqual(problems, []);
});

test('a clipboard too large for one message is not sent, and the channel stays open', async (t) => {
  const { host, page, problems } = await session(t);
  const toast = () => page.evaluate(() => document.querySelector('vx-toast .toast')?.textContent.trim());
  await page.evaluate(() => navigator.clipboard.writeText('x'.repeat(100_000)));
  await page.mouse.move(500, 790);
  await page.click('.toolbar button[aria-label="Send my clipboard to the remote device"]');
  await waitFor(async () => (await toast()) === 'Clipboard is too large to send', { what: 'the size notice' });
  await sleep(500);
  assert.equal(await page.evaluate(() => window.vx.peer.syncReady()), true, 'the channel is still open');
  const small = await fileOf(t, 'after.txt', 'still works\n');
  await pickFiles(page, [small]);
  await waitRows(page, host, (r) => r[0]?.status === 'done', 'a file after it');
  assert.deepEqual(problems, []);
});

test('the channel closing mid-transfer fails the file being sent and the queued ones', async (t) => {
  const { host, page, problems } = await session(t);
  const big = await fileOf(t, 'big.bin', randomBytes(96 * MiB));
  const next = await fileOf(t, 'next.txt', 'queued\n');
  const last = await fileOf(t, 'last.txt', 'queued too\n');
  await pickFiles(page, [big, next, last]);
  await waitRows(page, host, (r) => r[0]?.status === 'sending' && /^\d+%/.test(r[0].detail), 'the transfer under way');
  await host.child.stop({ signal: 'SIGKILL' });
  const lost = await waitFor(async () => {
    const r = await rows(page);
    return r.length === 3 && r.every((row) => row.status === 'error') ? r : null;
  }, { timeout: 40_000, what: 'every item failed' });
  assert.deepEqual(lost.map((r) => r.detail), ['Connection lost', 'Connection lost', 'Connection lost']);
  // The screen goes on: the reconnect banner, and the rows can be dismissed.
  await page.waitForSelector('.banner.reconnect');
  await page.click('vx-transfers button[aria-label="Dismiss next.txt"]');
  await waitRows(page, host, (r) => r.map((row) => row.name).join() === 'big.bin,last.txt', 'the row dismissed');
  assert.deepEqual(problems, []);
});
