// File upload over "sync" from headless Chromium to the host on loopback,
// while the host streams its video: throughput, and the host's resident
// memory during the upload against its level before it.
//
// Run from the repository root, after `npm ci` in tests/e2e (whose
// node_modules this script uses through the end-to-end harness):
//
//   VELTORA_BUILD_DIR=build node bench/sync_bench.mjs [MiB per file, 1024] [uploads, 3]
//
// One relay, one host drawing the test pattern (so video flows throughout),
// one Chromium showing it. The file is made once on disk and picked into the
// page's file input, so Chromium reads it from disk as it sends, in the
// viewer's wire format (256 KiB slices, chunks of 15,000 bytes, paused above
// 1 MiB waiting in the channel). The host writes into a folder on the same
// disk. Throughput is the file's size over the time from the first byte
// handed to the channel to the host's answer that the file is saved (synced
// to disk); the host's VmRSS is sampled every 50 ms during each upload.
// For scale, the same page also measures what Chromium sends to itself over
// one data channel on loopback with the same message size and pacing: no
// upload to a peer can go faster than Chromium sends. And, the ceiling of
// this stack, what it pushes in the same way into a plain GStreamer webrtcbin
// receiver on one channel (bench/webrtcbin_peer.py, counting the bytes and
// nothing more): the ratio of the medians is the upload's share of it. To
// tell the host's part from the page's, the same bytes also go to the host
// from memory instead of the file: "fs", constant 15,004-byte chunks paced as
// above, "fe", timed to the host's answer, on the session's own "sync".
import { randomBytes } from 'node:crypto';
import { mkdtemp, open, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  PASSWORD, connectViewer, openViewer, pickFiles, startBrowser, startHost, startRelay, waitConnected, waitDecoded,
} from '../tests/e2e/harness.mjs';
import { plainUpload } from './webrtcbin_reference.mjs';

const MIB = 1024 * 1024;
const FILE_MIB = Number(process.argv[2] ?? 1024);
const UPLOADS = Number(process.argv[3] ?? 3);
if (!(FILE_MIB > 0) || !Number.isInteger(UPLOADS) || UPLOADS < 1) {
  console.error('usage: node bench/sync_bench.mjs [MiB per file] [uploads]');
  process.exit(2);
}

const afters = [];
const run = { after: (cleanup) => afters.push(cleanup) };

async function rssKiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmRSS:\s+(\d+)/m)[1]);
}

// A file of random bytes, written a MiB at a time.
async function makeFile(path, mib) {
  const file = await open(path, 'w');
  try {
    const block = randomBytes(MIB);
    for (let i = 0; i < mib; ++i) {
      block.writeUInt32BE(i, 0);  // no two MiB alike
      await file.write(block);
    }
  } finally {
    await file.close();
  }
}

// Chromium to Chromium over one data channel inside the page: 15,004-byte
// messages paced like the viewer's, MB/s.
function chromiumToItself(page, mib) {
  return page.evaluate(async (total) => {
    const a = new RTCPeerConnection();
    const b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const channel = a.createDataChannel('reference');
    let received = 0;
    b.ondatachannel = (e) => { e.channel.onmessage = (m) => { received += m.data.byteLength ?? m.data.size; }; };
    await a.setLocalDescription();
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription();
    await a.setRemoteDescription(b.localDescription);
    await new Promise((resolve) => { channel.onopen = resolve; });
    channel.bufferedAmountLowThreshold = 262_144;
    const message = new Uint8Array(15_004);
    const started = performance.now();
    let sent = 0;
    while (sent < total) {
      if (channel.bufferedAmount > 1_048_576) {
        await new Promise((resolve) => channel.addEventListener('bufferedamountlow', resolve, { once: true }));
      }
      channel.send(message);
      sent += message.length;
    }
    while (received < sent) await new Promise((resolve) => setTimeout(resolve, 5));
    const seconds = (performance.now() - started) / 1000;
    a.close();
    b.close();
    return sent / 1e6 / seconds;
  }, mib * MIB);
}

// The session's "sync" channel, kept by the page for the in-memory upload.
function keepSyncChannel() {
  const NativePeerConnection = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePeerConnection {
    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', ({ channel }) => {
        if (channel.label === 'sync') window.benchSync = channel;
      });
    }
  };
}

// `bytes` of one buffer sent to the host as upload `id` in the viewer's wire
// format and pacing: MB/s until the host's answer that the file is saved.
function uploadFromMemory(page, bytes) {
  return page.evaluate(async (count) => {
    const channel = window.benchSync;
    const id = 0x7fff0001;
    const answer = new Promise((resolve) => {
      channel.addEventListener('message', (event) => {
        if (typeof event.data === 'string' && JSON.parse(event.data).t === 'fa') resolve(JSON.parse(event.data));
      });
    });
    const message = new Uint8Array(15_004);
    new DataView(message.buffer).setUint32(0, id);
    const started = performance.now();
    channel.send(JSON.stringify({ t: 'fs', id, name: 'from-memory.bin', size: count }));
    for (let sent = 0; sent < count; sent += 15_000) {
      if (channel.bufferedAmount > 1_048_576) {
        await new Promise((resolve) => channel.addEventListener('bufferedamountlow', resolve, { once: true }));
      }
      channel.send(count - sent >= 15_000 ? message : message.subarray(0, 4 + count - sent));
    }
    channel.send(JSON.stringify({ t: 'fe', id }));
    const done = await answer;
    if (!done.ok) throw new Error(`upload from memory failed: ${done.error}`);
    return count / 1e6 / ((performance.now() - started) / 1000);
  }, bytes);
}

async function main() {
  const dir = await mkdtemp(join(tmpdir(), 'veltora-sync-bench-'));
  run.after(() => rm(dir, { recursive: true, force: true }));
  const source = join(dir, 'upload.bin');
  await makeFile(source, FILE_MIB);

  const relay = await startRelay(run);
  const host = await startHost(run, relay, { env: { VELTORA_DOWNLOAD_DIR: join(dir, 'in') } });
  const { browser } = await startBrowser(run);
  await browser.contexts()[0].addInitScript(keepSyncChannel);
  const page = await openViewer(browser, relay);
  await connectViewer(page, { deviceId: host.deviceId, password: PASSWORD });
  await waitConnected(page, host, ['input', 'sync']);
  await waitDecoded(page, host);
  const pid = host.child.proc.pid;

  console.log(`${UPLOADS} upload(s) of ${FILE_MIB} MiB from Chromium while the host streams video:`);
  const uploads = [];
  const plain = [];
  const fromMemory = [];
  for (let i = 0; i < UPLOADS; ++i) {
    const reference = await chromiumToItself(page, 256);
    console.log(`  Chromium to itself, 256 MiB over one data channel: ${reference.toFixed(1)} MB/s`);
    plain.push(await plainUpload(browser.contexts()[0], FILE_MIB * MIB));
    console.log(`  Chromium into a plain webrtcbin receiver, ${FILE_MIB} MiB: ${plain.at(-1).toFixed(1)} MB/s`);
    fromMemory.push(await uploadFromMemory(page, FILE_MIB * MIB));
    await rm(join(dir, 'in'), { recursive: true, force: true });
    console.log(`  the same bytes to the host from memory: ${fromMemory.at(-1).toFixed(1)} MB/s`);
    await pickFiles(page, [source]);
    await sleep(1_000);
    const before = await rssKiB(pid);
    let peak = before;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        peak = Math.max(peak, await rssKiB(pid));
        await sleep(50);
      }
    })();
    const started = Date.now();
    const [sent] = await page.evaluate(() => window.viewer.sendFiles(Array.from(document.getElementById('files').files)));
    const seconds = (Date.now() - started) / 1000;
    sampling = false;
    await sampler;
    const frames = (await page.evaluate(() => window.viewer.stats()))?.framesDecoded;
    if (!sent.answer?.ok) throw new Error(`upload failed: ${JSON.stringify(sent.answer)}\n${host.child.output()}`);
    await rm(join(dir, 'in'), { recursive: true, force: true });
    uploads.push(FILE_MIB * MIB / 1e6 / seconds);
    console.log(`  upload ${i + 1}: ${uploads.at(-1).toFixed(1)} MB/s `
      + `(${seconds.toFixed(1)} s); host VmRSS ${(before / 1024).toFixed(1)} MiB before, `
      + `peak ${(peak / 1024).toFixed(1)} MiB (+${((peak - before) / 1024).toFixed(1)} MiB); `
      + `frames decoded so far ${frames}`);
  }
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
  console.log(`medians: upload ${median(uploads).toFixed(1)} MB/s, from memory ${median(fromMemory).toFixed(1)} MB/s, `
    + `plain webrtcbin receiver ${median(plain).toFixed(1)} MB/s; upload / plain `
    + `${(median(uploads) / median(plain)).toFixed(2)}, from memory / plain ${(median(fromMemory) / median(plain)).toFixed(2)}; `
    + `load average ${(await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ')}`);
}

try {
  await main();
} catch (e) {
  console.error(e.stack ?? e);
  process.exitCode = 1;
} finally {
  while (afters.length > 0) await afters.pop()();
}
