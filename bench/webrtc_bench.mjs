// Session set-up time in headless Chromium on loopback, and whether sessions
// that come and go leave memory or threads behind in the host.
//
// Run from the repository root, after `npm ci` in tests/e2e (whose
// node_modules this script uses through the end-to-end harness):
//
//   VELTORA_BUILD_DIR=build node bench/webrtc_bench.mjs [sessions, 20 unless given]
//
// (VELTORA_RELAY_BIN / VELTORA_HOST_BIN / VELTORA_CHROMIUM override single
// binaries, as for the end-to-end tests.)
//
// One relay on 127.0.0.1, one host drawing the test pattern with its default
// configuration, one Chromium; 20 sessions in a row, each on a fresh page that
// closes its peer connection and waits for the host to end the session before
// the next begins. Times are taken in the page, from the arrival of the host's
// "offer" message (the host sends it as soon as it has created it, so this
// leaves out only the relay's hop): to the last data channel open, and to the
// first decoded video frame (the first frame the video element presents, from
// requestVideoFrameCallback).
//
// For scale, each session is followed by one of the same Chromium with a
// plain GStreamer webrtcbin sender (bench/webrtcbin_peer.py: the same video
// and channels, webrtcbin's defaults, one process for all its sessions as
// one host serves them), in a fresh page that takes the viewer's steps, timed
// the same way from its offer's arrival to both channels open; the ratio of
// the medians is the host's time against it in the same run. The sender's
// first session, which makes its DTLS certificate, is not counted.
import { readFile, readdir } from 'node:fs/promises';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  PASSWORD, connectViewer, countKind, openViewer, startBrowser, startHost, startRelay, waitConnected, waitDecoded,
  waitFor,
} from '../tests/e2e/harness.mjs';
import { plainSender } from './webrtcbin_reference.mjs';

const SESSIONS = Number(process.argv[2] ?? 20);
if (!Number.isInteger(SESSIONS) || SESSIONS < 1) {
  console.error('usage: node bench/webrtc_bench.mjs [sessions, a positive whole number]');
  process.exit(2);
}
const LABELS = ['input', 'sync'];  // a person's channels
// Teardown of a pipeline finishes on the host's blocking pool just after the
// session is reported ended; sample the process once that has settled.
const SETTLE_MS = 1_000;

// Installed in every page before the viewer's own script: timestamps the
// offer's arrival, each channel's opening and the first presented frame.
function instrumentPage() {
  const marks = { offerAt: null, channelOpenAt: {}, firstFrameAt: null };
  window.benchMarks = marks;

  const NativeWebSocket = window.WebSocket;
  window.WebSocket = class extends NativeWebSocket {
    constructor(...args) {
      super(...args);
      // Registered before the viewer's onmessage, so it runs first.
      this.addEventListener('message', (event) => {
        if (marks.offerAt !== null) return;
        try {
          if (JSON.parse(event.data).type === 'offer') marks.offerAt = performance.now();
        } catch { /* the viewer reports unreadable messages */ }
      });
    }
  };

  const NativePeerConnection = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePeerConnection {
    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', ({ channel }) => {
        channel.addEventListener('open', () => { marks.channelOpenAt[channel.label] = performance.now(); });
      });
    }
  };

  document.addEventListener('DOMContentLoaded', () => {
    const video = document.getElementById('video');
    video.requestVideoFrameCallback(() => { marks.firstFrameAt = performance.now(); });
  });
}

async function processFigures(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  return {
    rssKiB: field('VmRSS'),
    anonKiB: field('RssAnon'),
    fileKiB: field('RssFile'),
    threads: field('Threads'),
    fds: (await readdir(`/proc/${pid}/fd`)).length,
  };
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const ms = (value) => `${value.toFixed(1)} ms`;

// The harness ties its processes and directories to a test's end; this
// stands in for the test, and ends them when the benchmark does.
const afters = [];
const run = { after: (cleanup) => afters.push(cleanup) };

async function session(index, browser, relay, host) {
  const page = await openViewer(browser, relay);
  await connectViewer(page, { deviceId: host.deviceId, password: PASSWORD });
  await waitConnected(page, host, LABELS);
  const marks = await waitFor(() => page.evaluate(() => {
    const m = window.benchMarks;
    return m.firstFrameAt !== null ? m : null;
  }), { interval: 20, what: () => `a presented frame\n--- host said:\n${host.child.output()}` });
  const stats = await waitDecoded(page, host);

  await page.evaluate(() => window.viewer.close());
  await waitFor(async () => countKind(await host.activity(), 'ended') >= index + 1
    && host.child.lines.filter((line) => /session ended; waiting for a viewer/.test(line)).length >= index + 1,
  { timeout: 15_000, what: () => `session ${index + 1} to end\n--- host said:\n${host.child.output()}` });
  await page.close();

  const lastOpen = Math.max(...LABELS.map((label) => marks.channelOpenAt[label]));
  return {
    channels: lastOpen - marks.offerAt,
    frame: marks.firstFrameAt - marks.offerAt,
    size: `${stats.frameWidth}x${stats.frameHeight}`,
  };
}

async function main() {
  const relay = await startRelay(run);
  const host = await startHost(run, relay);
  const { browser } = await startBrowser(run);
  await browser.contexts()[0].addInitScript(instrumentPage);
  const pid = host.child.proc.pid;
  const reference = plainSender();
  run.after(() => reference.stop());
  await reference.session(browser.contexts()[0]);

  const results = [];
  const plain = [];
  let afterFirst = null;
  for (let i = 0; i < SESSIONS; ++i) {
    const result = await session(i, browser, relay, host);
    results.push(result);
    const { rssKiB } = await processFigures(pid);
    plain.push(await reference.session(browser.contexts()[0]));
    console.log(`session ${String(i + 1).padStart(2)}: channels open ${ms(result.channels)}, `
      + `first frame ${ms(result.frame)} (${result.size}); host VmRSS ${rssKiB} KiB; `
      + `plain webrtcbin channels open ${ms(plain.at(-1))}`);
    if (i === 0) {
      await sleep(SETTLE_MS);
      afterFirst = await processFigures(pid);
    }
  }
  await sleep(SETTLE_MS);
  const afterLast = await processFigures(pid);

  console.log(`\nfrom the offer's arrival at the viewer (the host sends it right after creating it), `
    + `${SESSIONS} sessions:`);
  for (const [name, key] of [['every data channel open', 'channels'], ['first decoded frame', 'frame']]) {
    const values = results.map((r) => r[key]);
    console.log(`  ${name.padEnd(24)} median ${ms(percentile(values, 50))}, p90 ${ms(percentile(values, 90))}`);
  }
  const hostMedian = percentile(results.map((r) => r.channels), 50);
  const plainMedian = percentile(plain, 50);
  console.log(`  plain webrtcbin sender, every data channel open: median ${ms(plainMedian)}, `
    + `p90 ${ms(percentile(plain, 90))}; host / plain ${(hostMedian / plainMedian).toFixed(2)}`);
  console.log(`  load average ${(await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ')}`);
  console.log('\nhost process          after session 1   after session ' + SESSIONS);
  console.log(`  resident (VmRSS)    ${`${afterFirst.rssKiB} KiB`.padEnd(18)}${afterLast.rssKiB} KiB`);
  console.log(`    of it anonymous   ${`${afterFirst.anonKiB} KiB`.padEnd(18)}${afterLast.anonKiB} KiB`);
  console.log(`    of it files       ${`${afterFirst.fileKiB} KiB`.padEnd(18)}${afterLast.fileKiB} KiB`);
  console.log(`  threads             ${String(afterFirst.threads).padEnd(18)}${afterLast.threads}`);
  console.log(`  open descriptors    ${String(afterFirst.fds).padEnd(18)}${afterLast.fds}`);
}

try {
  await main();
} catch (e) {
  console.error(e.stack ?? e);
  process.exitCode = 1;
} finally {
  while (afters.length > 0) await afters.pop()();
}
