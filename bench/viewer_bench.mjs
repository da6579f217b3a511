// The web interface's two figures:
//   1. what the first screen costs to load: the JavaScript and CSS files that
//      Chromium fetches to show the home screen of the shipped build, each
//      brotli-compressed (quality 11), summed;
//   2. how fast it shows a remote screen: from the "connect" message leaving
//      the page to the first video frame presented, over N sessions of one
//      viewer page against a host drawing its 1280x720 test pattern on
//      loopback (the first session proves the password through the engine;
//      the measured ones reconnect with the password it remembers).
//
// Run from the repository root after the build and `npm ci` in tests/e2e
// (whose node_modules this script uses through the end-to-end harness):
//
//   VELTORA_BUILD_DIR=build node bench/viewer_bench.mjs [sessions, 20 unless given]
import { cp, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

import { PASSWORD, startBrowser, startHost, startRelay, tempDir, waitFor } from '../tests/e2e/harness.mjs';
import { openApp, startViewerRelay, viewerBuild, waitPeer } from '../tests/e2e/viewer-app.mjs';

const SESSIONS = Number(process.argv[2] ?? 20);
if (!Number.isInteger(SESSIONS) || SESSIONS < 1) {
  console.error('usage: node bench/viewer_bench.mjs [sessions, a positive whole number]');
  process.exit(2);
}
const shippedBuild = process.env.VELTORA_VIEWER_PROD_DIR ?? join(viewerBuild, '../../viewer/browser');
const BUNDLE_LIMIT = 120 * 1024;
const FRAME_LIMIT_MS = 250;

// The harness's cleanups hang off a test context; here one context runs
// them all at the end.
function benchContext() {
  const after = [];
  return { t: { after: (fn) => after.push(fn) }, finish: async () => { for (const fn of after.reverse()) await fn(); } };
}

const brotli = (bytes) => brotliCompressSync(bytes, {
  params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
}).length;

async function firstScreenBytes(t, browser) {
  const files = await tempDir(t, 'veltora-bench-shipped-');
  await cp(shippedBuild, files, { recursive: true });
  const relay = await startRelay(t, { staticDir: files });
  const page = await browser.contexts()[0].newPage();
  const fetched = new Set();
  page.on('response', (response) => {
    const path = new URL(response.url()).pathname;
    if (/\.(js|css)$/.test(path)) fetched.add(path.slice(1));
  });
  await page.goto(relay.url);
  await page.waitForSelector('vx-connect h1');
  await page.waitForLoadState('networkidle');
  await page.close();
  const rows = [];
  for (const name of [...fetched].sort()) {
    const bytes = await readFile(join(files, name));
    rows.push({ name, raw: bytes.length, brotli: brotli(bytes) });
  }
  const index = await readFile(join(files, 'index.html'));
  return { rows, index: { raw: index.length, brotli: brotli(index) } };
}

// In the page before its scripts: when the "connect" message leaves, and when
// the first frame of each new track is presented (the track goes straight
// to a video element of its own, so decoding starts with the track).
function instrumentPage() {
  const marks = [];
  window.benchMarks = marks;
  const NativeWebSocket = window.WebSocket;
  window.WebSocket = class extends NativeWebSocket {
    send(data) {
      if (typeof data === 'string' && data.startsWith('{"type":"connect"')) marks.push({ connectAt: performance.now() });
      return super.send(data);
    }
  };
  const NativePeerConnection = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePeerConnection {
    constructor(...args) {
      super(...args);
      this.addEventListener('track', (event) => {
        if (event.track.kind !== 'video') return;
        const mark = marks.at(-1);
        const video = document.createElement('video');
        video.muted = true;
        video.srcObject = new MediaStream([event.track]);
        document.body.append(video);
        video.requestVideoFrameCallback(() => {
          if (mark && mark.frameAt === undefined) mark.frameAt = performance.now();
          video.remove();
        });
        video.play().catch(() => undefined);
      });
    }
  };
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  const median = sorted.length % 2 ? sorted[(sorted.length - 1) / 2]
    : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
  return { median, p90: at(0.9), min: sorted[0], max: sorted.at(-1) };
}

async function connectToFrame(t, browser) {
  const relay = await startViewerRelay(t);
  const host = await startHost(t, relay);
  const { page } = await openApp(browser, relay);
  await page.addInitScript(instrumentPage);
  await page.reload();
  await page.waitForFunction(() => window.vx !== undefined);

  const ended = () => host.child.lines.filter((l) => /session ended; waiting for a viewer/.test(l)).length;
  const session = async (index) => {
    const before = ended();
    await page.evaluate((id) => window.vx.peer.connect(id), host.deviceId);
    if (index === 0) {
      await waitPeer(page, (s) => s.phase === 'auth', { what: 'the password form', host });
      await page.evaluate((pw) => window.vx.peer.submitPassword(pw), PASSWORD);
    }
    const mark = await waitFor(() => page.evaluate((n) => {
      const m = window.benchMarks[n];
      return m?.frameAt !== undefined ? m : null;
    }, index), { timeout: 15_000, what: () => `session ${index + 1}'s first frame\n${host.child.output()}` });
    await page.evaluate(() => window.vx.peer.disconnect());
    await waitFor(() => ended() > before, { what: () => `the host to end session ${index + 1}` });
    return mark.frameAt - mark.connectAt;
  };

  await session(0);  // proves the password, which the engine then remembers
  const times = [];
  for (let i = 1; i <= SESSIONS; i += 1) times.push(await session(i));
  return times;
}

const { t, finish } = benchContext();
try {
  const { browser } = await startBrowser(t);

  const { rows, index } = await firstScreenBytes(t, browser);
  const total = rows.reduce((sum, r) => sum + r.brotli, 0);
  console.log('First screen of the shipped build (JavaScript and CSS as fetched, brotli quality 11):');
  for (const r of rows) console.log(`  ${r.name.padEnd(26)} ${String(r.raw).padStart(8)} B  ${String(r.brotli).padStart(7)} B`);
  console.log(`  total: ${(total / 1024).toFixed(1)} KiB (limit ${BUNDLE_LIMIT / 1024} KiB); `
    + `index.html ${index.raw} B, ${index.brotli} B brotli`);

  const times = await connectToFrame(t, browser);
  const s = summary(times);
  console.log(`"connect" sent to first presented frame over ${times.length} sessions: median ${s.median.toFixed(1)} ms, `
    + `p90 ${s.p90.toFixed(1)} ms, min ${s.min.toFixed(1)}, max ${s.max.toFixed(1)} (limit: median ${FRAME_LIMIT_MS} ms)`);
  process.exitCode = total <= BUNDLE_LIMIT && s.median <= FRAME_LIMIT_MS ? 0 : 1;
} finally {
  await finish();
}
