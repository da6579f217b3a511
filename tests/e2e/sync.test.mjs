// A person's "sync" channel end to end: files sent from Chromium land in the
// host's download folder, bad input is answered or ignored while the host
// keeps serving, a viewer that vanishes leaves no partial file, and the
// clipboard of the host's X server and the page stay in step without echo.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  PASSWORD, connectViewer, openViewer, pickFiles, startBrowser, startHost, startRelay, startXvfb, waitConnected,
  waitFor,
} from './harness.mjs';
import { readClipboard, writeClipboard } from './x-tools.mjs';

async function scratch(t, prefix) {
  const dir = await mkdtemp(join(tmpdir(), prefix));
  t.after(() => rm(dir, { recursive: true, force: true }));
  return dir;
}

// The host reports after each further MiB written, counted at chunk ends:
// the page reads 256 KiB slices and cuts each into chunks of 15,000 bytes.
function expectedProgress(size) {
  const reports = [];
  let received = 0;
  let reported = 0;
  for (let slice = 0; slice < size; slice += 262_144) {
    const end = Math.min(slice + 262_144, size);
    for (let at = slice; at < end; at += 15_000) {
      received += Math.min(15_000, end - at);
      if (received - reported >= 1_048_576) {
        reported = received;
        reports.push(received);
      }
    }
  }
  return reports;
}

async function session(t, { env = {}, display } = {}) {
  const relay = await startRelay(t);
  const host = await startHost(t, relay, { env, display });
  const viewer = await startBrowser(t);
  const page = await openViewer(viewer.browser, relay);
  await connectViewer(page, { deviceId: host.deviceId, password: PASSWORD });
  await waitConnected(page, host, ['sync']);
  return { relay, host, viewer, page };
}

// Sends the files of the page's file input (set to `paths`) and returns their
// transfer records.
async function sendFromDisk(page, paths) {
  await pickFiles(page, paths);
  return page.evaluate(() => window.viewer.sendFiles(Array.from(document.getElementById('files').files)));
}


// Sends files made in the page: [{ name, text }].
function sendMade(page, files) {
  return page.evaluate((list) => window.viewer.sendFiles(list.map((f) => new File([f.text], f.name))), files);
}

function sendRaw(page, message) {
  return page.evaluate((m) => window.viewer.send('sync', JSON.stringify(m)), message);
}

function sendChunk(page, id, text) {
  return page.evaluate(([i, t]) => {
    const data = new TextEncoder().encode(t);
    const message = new Uint8Array(4 + data.length);
    new DataView(message.buffer).setUint32(0, i);
    message.set(data, 4);
    window.viewer.send('sync', message);
  }, [id, text]);
}

// The host's texts on "sync" so far, parsed.
async function hostMessages(page) {
  const texts = await page.evaluate(() => window.viewer.channels.sync.received.filter((m) => typeof m === 'string'));
  return texts.map((text) => JSON.parse(text));
}

test('files from the page land in the download folder under clean, unique names', async (t) => {
  const home = await scratch(t, 'veltora-e2e-home-');
  const folder = join(home, 'Downloads', 'Veltora');
  await mkdir(folder, { recursive: true });
  await writeFile(join(folder, 'report.bin'), 'an older report');
  const files = await scratch(t, 'veltora-e2e-files-');
  const report = randomBytes(5 * 1024 * 1024 + 12_345);
  await writeFile(join(files, 'report.bin'), report);

  const { page, host } = await session(t, { env: { HOME: home } });
  const [sent] = await sendFromDisk(page, [join(files, 'report.bin')]);
  assert.deepEqual(sent.answer, {
    t: 'fa', id: sent.id, ok: true, bytes: report.length, name: 'report (1).bin', dir: '~/Downloads/Veltora',
  }, host.child.output());
  assert.deepEqual(sent.progress, expectedProgress(report.length));
  assert.ok((await readFile(join(folder, 'report (1).bin'))).equals(report));
  assert.equal(await readFile(join(folder, 'report.bin'), 'utf8'), 'an older report');

  const [escaped] = await sendMade(page, [{ name: '../../etc/passwd', text: 'not the system one' }]);
  assert.equal(escaped.answer?.name, 'passwd');
  assert.equal(await readFile(join(folder, 'passwd'), 'utf8'), 'not the system one');
  assert.deepEqual((await readdir(folder)).sort(), ['passwd', 'report (1).bin', 'report.bin']);
  assert.match(host.child.output(), /saved .*Downloads\/Veltora\/report \(1\)\.bin/);
});

test('bad input gets the answer it deserves or none, nothing half-written stays, and the host keeps serving',
  async (t) => {
    const folder = join(await scratch(t, 'veltora-e2e-in-'), 'in');
    const { page, host } = await session(t, { env: { VELTORA_DOWNLOAD_DIR: folder, VELTORA_MAX_FILE_MB: '1' } });

    // Ids of the page's own transfers count from 1: these are far from them.
    // Silence: not JSON, an unknown tag, a repeated key, a fraction, chunks
    // and ends for transfers that are not open.
    await page.evaluate(() => window.viewer.send('sync', '{"t":"fs",'));
    await sendRaw(page, { t: 'zz', id: 1 });
    await page.evaluate(() => window.viewer.send('sync', '{"t":"fs","id":1,"id":2,"name":"a","size":1}'));
    await sendRaw(page, { t: 'fs', id: 1, name: 'a', size: 1.5 });
    await sendChunk(page, 77, 'before any start');
    await sendRaw(page, { t: 'fe', id: 77 });
    await sendRaw(page, { t: 'fc', id: 77 });

    // Over the limit of 1 MiB; a name of dots only, and a reserved one.
    await sendRaw(page, { t: 'fs', id: 900, name: 'big', size: 1_048_577 });
    const [dots, reserved] = await sendMade(page, [{ name: '...', text: 'dots' }, { name: 'con.txt', text: 'con' }]);
    assert.equal(dots.answer?.name, 'file');
    assert.equal(dots.answer?.dir, folder);
    assert.equal(reserved.answer?.name, '_con.txt');

    // Four open transfers, a fifth refused; one more byte than announced.
    for (const id of [10, 11, 12, 13, 14]) await sendRaw(page, { t: 'fs', id, name: `open-${id}`, size: 3 });
    await sendChunk(page, 10, 'four');
    await waitFor(async () => (await hostMessages(page)).some((m) => m.id === 10), {
      what: 'the answer to the chunk past the size',
    });
    await sendRaw(page, { t: 'fc', id: 11 });
    await sendChunk(page, 12, 'ab');
    await sendRaw(page, { t: 'fe', id: 12 });
    await waitFor(async () => (await hostMessages(page)).some((m) => m.id === 12), { what: 'the answer to id 12' });

    const answers = (await hostMessages(page)).filter((m) => ![dots.id, reserved.id].includes(m.id));
    assert.deepEqual(answers, [
      { t: 'fa', id: 900, ok: false, error: 'file too large' },
      { t: 'fa', id: 14, ok: false, error: 'too many transfers in progress' },
      { t: 'fa', id: 10, ok: false, error: 'received more data than announced' },
      { t: 'fa', id: 12, ok: false, error: 'incomplete transfer' },
    ], host.child.output());
    // Only the transfer still open has a partial file; nothing half-written
    // sits under a final name.
    assert.deepEqual((await readdir(folder)).sort(), ['_con.txt', 'file', 'open-13.part']);

    const [after] = await sendMade(page, [{ name: 'after.txt', text: 'still serving' }]);
    assert.equal(after.answer?.ok, true, host.child.output());
    assert.equal(await readFile(join(folder, 'after.txt'), 'utf8'), 'still serving');
  });

test('a viewer that vanishes mid-transfer leaves no partial file, and the next one is served', async (t) => {
  const folder = join(await scratch(t, 'veltora-e2e-in-'), 'in');
  const files = await scratch(t, 'veltora-e2e-files-');
  await writeFile(join(files, 'large.bin'), randomBytes(256 * 1024 * 1024));
  const { relay, host, viewer, page } = await session(t, { env: { VELTORA_DOWNLOAD_DIR: folder } });

  await pickFiles(page, [join(files, 'large.bin')]);
  void page.evaluate(() => window.viewer.sendFiles(Array.from(document.getElementById('files').files)))
    .catch(() => {});
  await waitFor(async () => (await hostMessages(page)).some((m) => m.t === 'fp'), { what: 'progress' });
  await viewer.kill();
  await waitFor(async () => (await readdir(folder)).length === 0, {
    timeout: 20_000, what: () => `an empty folder\n--- host said:\n${host.child.output()}`,
  });

  const next = await startBrowser(t);
  const second = await openViewer(next.browser, relay);
  await connectViewer(second, { deviceId: host.deviceId, password: PASSWORD });
  await waitConnected(second, host, ['sync']);
  const [sent] = await sendMade(second, [{ name: 'large.bin', text: 'small now' }]);
  assert.equal(sent.answer?.name, 'large.bin', host.child.output());
  assert.deepEqual(await readdir(folder), ['large.bin']);
});

test('clipboard text goes both ways between the host\'s X server and the page, without echo', async (t) => {
  const display = await startXvfb(t, '640x480x24');
  await writeClipboard(t, display, 'there before the session');

  const { page, host } = await session(t, { display });
  const clips = () => page.evaluate(() => window.viewer.clips);
  // Several passes of the host's poll: what was there at the start stays.
  await sleep(1_000);
  assert.deepEqual(await clips(), []);

  const copied = Date.now();
  await writeClipboard(t, display, 'copied on the host ✓');
  await waitFor(async () => (await clips()).length > 0, { timeout: 3_000, what: 'the host\'s text in the page' });
  assert.ok(Date.now() - copied < 1_000, `took ${Date.now() - copied} ms`);
  assert.deepEqual(await clips(), ['copied on the host ✓']);

  await page.evaluate(() => window.viewer.sendClip('from the page 🎉'));
  await waitFor(async () => (await readClipboard(display)) === 'from the page 🎉', {
    timeout: 3_000, what: () => `the page's text on the host\n--- host said:\n${host.child.output()}`,
  });
  await sleep(1_000);
  assert.deepEqual(await clips(), ['copied on the host ✓'], 'the page\'s own text does not come back');
});
