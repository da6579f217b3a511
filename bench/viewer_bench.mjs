// The web interface's figures:
//   1. what the first screen costs to load: the JavaScript and CSS files that
//      Chromium fetches to show the home screen of the shipped build, each
//      brotli-compressed (quality 11), summed;
//   2. how fast it shows a remote screen: from the "connect" message leaving
//      the page to the first video frame presented, over N sessions of one
//      viewer page against a host drawing its 1280x720 test pattern on
//      loopback (the first session proves the password through the engine;
//      the measured ones reconnect with the password it remembers);
//   3. the same way as a newcomer goes it, in the same run: a host capturing
//      a 1920x1080 Xvfb screen that shows a still desktop (bench/x_desktop),
//      and for each of N sessions a fresh page of the shipped build served by
//      the relay, where the device id is typed, "Connect" clicked and the
//      password typed and sent with Enter; timed from that Enter to the first
//      frame the session screen's own video presents, split into the stages
//      the page and the host's log (time stamps of the same clock) show.
// Each figure is printed with the machine's load average when it was taken.
//
// Run from the repository root after the build and `npm ci` in tests/e2e
// (whose node_modules this script uses through the end-to-end harness):
//
//   VELTORA_BUILD_DIR=build node bench/viewer_bench.mjs [sessions, 20 unless given]
import { cp, readFile } from 'node:fs/promises';
import { loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';

import { Child, PASSWORD, defer, startBrowser, startHost, startRelay, startXvfb, tempDir, waitFor }
  from '../tests/e2e/harness.mjs';
import { openApp, startViewerRelay, viewerBuild, waitPeer, writeViewerConfig } from '../tests/e2e/viewer-app.mjs';

const SESSIONS = Number(process.argv[2] ?? 20);
if (!Number.isInteger(SESSIONS) || SESSIONS < 1) {
  console.error('usage: node bench/viewer_bench.mjs [sessions, a positive whole number]');
  process.exit(2);
}
const shippedBuild = process.env.VELTORA_VIEWER_PROD_DIR ?? join(viewerBuild, '../../viewer/browser');
const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const desktopBin = join(process.env.VELTORA_BUILD_DIR ?? join(repoRoot, 'build'), 'bench/x_desktop');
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

// ---- The newcomer's way to a real screen.

async function startDesktop(t, display) {
  const desktop = new Child('x_desktop', desktopBin, [], { env: { ...process.env, DISPLAY: display } });
  defer(t, () => desktop.stop());
  await desktop.waitForLine(/^ready$/, 60_000);
}

// A relay serving a copy of the shipped build with its own config.json, as
// `scripts/run` does, except for the STUN server: the shipped one is public,
// and nothing here may leave the machine. A loopback port where nothing
// answers stands in for it, as it does for the host.
async function startShippedRelay(t) {
  const files = await tempDir(t, 'veltora-bench-newcomer-');
  await cp(shippedBuild, files, { recursive: true });
  const shipped = JSON.parse(await readFile(join(files, 'config.json'), 'utf8'));
  await writeViewerConfig(files, { ...shipped, iceServers: [{ urls: 'stun:127.0.0.1:9' }] });
  return startRelay(t, { staticDir: files });
}

// In every page of the newcomer's context, before its scripts: the moments
// (milliseconds since the epoch, the clock of the host's log) of the Enter
// in the password field, each signalling message out and in, the peer
// connection's ICE and connection states, the track, the input channel's
// opening, and the first frame the session screen's video presents, with
// the moment its last packet was received; and when the connect screen's
// field and the password field first exist.
function newcomerMarks() {
  const origin = performance.timeOrigin;
  const marks = {};
  window.benchMarks = marks;
  const once = (name, at = origin + performance.now()) => {
    if (marks[name] === undefined) marks[name] = at;
  };
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target instanceof Element && event.target.matches('.pw-field')) {
      once('submit', origin + event.timeStamp);
    }
  }, { capture: true });
  const typeOf = (data) => (typeof data === 'string' ? /"type":"(\w+)"/.exec(data)?.[1] : undefined);
  const NativeWebSocket = window.WebSocket;
  window.WebSocket = class extends NativeWebSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => once(`got ${typeOf(event.data)}`));
    }

    send(data) {
      once(`sent ${typeOf(data)}`);
      return super.send(data);
    }
  };
  const NativePeerConnection = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePeerConnection {
    constructor(...args) {
      super(...args);
      this.addEventListener('iceconnectionstatechange', () => once(`ice ${this.iceConnectionState}`));
      this.addEventListener('connectionstatechange', () => once(`pc ${this.connectionState}`));
      this.addEventListener('track', () => once('track'));
      this.addEventListener('datachannel', ({ channel }) => {
        if (channel.label === 'input') channel.addEventListener('open', () => once('input open'));
      });
    }
  };
  const watched = new WeakSet();
  new MutationObserver(() => {
    if (document.getElementById('device-id')) once('connect screen');
    if (document.querySelector('.pw-field')) once('password form');
    for (const video of document.querySelectorAll('video')) {
      if (watched.has(video)) continue;
      watched.add(video);
      video.requestVideoFrameCallback((now, meta) => {
        once('frame received', origin + meta.receiveTime);
        once('frame', origin + now);
      });
    }
  }).observe(document, { childList: true, subtree: true });
}

// The host's log lines that mark a stage, first match after the Enter.
const HOST_STAGES = [
  ['host: admitted', /activity: connected/],
  ['host: offer sent', /sending offer/],
  ['host: answer received', /answer received/],
  ['host: connected', /peer connection: connected/],
  ['host: encoder made', /capture size \d+x\d+/],
  ['host: first frame captured', /first frame captured/],
  ['host: first frame to the track', /first video frame handed to the track/],
];

// The page's marks, in the order they are expected.
const PAGE_STAGES = [
  ['page: proof sent', 'sent auth'],
  ['page: offer received', 'got offer'],
  ['page: answer sent', 'sent answer'],
  ['page: ICE checking', 'ice checking'],
  ['page: ICE connected', 'ice connected'],
  ['page: connected (DTLS)', 'pc connected'],
  ['page: track', 'track'],
  ['page: input channel open', 'input open'],
  ['page: first frame received', 'frame received'],
];

// "2026-01-02T03:04:05.123456Z level target: text" at its time in ms since the epoch.
function hostLineTime(line) {
  const match = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?Z /.exec(line);
  if (!match) return undefined;
  return Date.parse(`${match[1]}Z`) + Number(match[2] ?? 0) * 1000;
}

async function newcomerSession(browser, relay, host, index) {
  const ended = () => host.child.lines.filter((l) => /session ended; waiting for a viewer/.test(l)).length;
  const endedBefore = ended();
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  try {
    await context.addInitScript(newcomerMarks);
    await page.goto(relay.url);
    await page.waitForSelector('#device-id');
    await page.click('#device-id');
    await page.keyboard.type(host.deviceId);
    await page.click('vx-connect button[type=submit]');
    await page.waitForSelector('.pw-field');
    await page.type('.pw-field', PASSWORD);
    const hostFrom = host.child.lines.length;
    await page.keyboard.press('Enter');
    const marks = await waitFor(() => page.evaluate(() => (window.benchMarks.frame !== undefined ? window.benchMarks : null)),
      { timeout: 20_000, what: () => `newcomer ${index + 1}'s first frame\n${host.child.output()}` });
    const navigation = await page.evaluate(() => performance.timeOrigin);
    const stages = {};
    for (const [name, mark] of PAGE_STAGES) {
      if (marks[mark] !== undefined) stages[name] = marks[mark] - marks.submit;
    }
    const hostLines = host.child.lines.slice(hostFrom);
    for (const [name, pattern] of HOST_STAGES) {
      const line = hostLines.find((l) => pattern.test(l));
      const at = line === undefined ? undefined : hostLineTime(line);
      if (at !== undefined) stages[name] = at - marks.submit;
    }
    return {
      total: marks.frame - marks.submit,
      stages,
      startUp: marks['connect screen'] - navigation,
      toPasswordForm: marks['password form'] - marks['sent connect'],
    };
  } finally {
    // The toolbar's "Disconnect", which the toolbar shows or not: the
    // session ends at once, where a closed page leaves it to time out.
    await page.evaluate(() => document.querySelector('button.disconnect')?.click());
    await context.close();
    await waitFor(() => ended() > endedBefore, { what: () => `the host to end newcomer ${index + 1}'s session` });
  }
}

async function newcomerToFrame(t, browser) {
  const display = await startXvfb(t, '1920x1080x24', ['-noreset']);
  await startDesktop(t, display);
  const relay = await startShippedRelay(t);
  const host = await startHost(t, relay, { display, env: { SPDLOG_LEVEL: 'debug' } });
  const runs = [];
  for (let i = 0; i < SESSIONS; i += 1) runs.push(await newcomerSession(browser, relay, host, i));
  return runs;
}

const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');
const ms = (v) => `${v.toFixed(1)} ms`;

function printNewcomer(runs, loadBefore, loadAfter) {
  const s = summary(runs.map((r) => r.total));
  console.log(`Newcomer on a 1920x1080 X screen through the shipped page, ${runs.length} sessions `
    + `(load average ${loadBefore} before, ${loadAfter} after):`);
  console.log(`  password sent with Enter to first presented frame: median ${ms(s.median)}, p90 ${ms(s.p90)}, `
    + `min ${s.min.toFixed(1)}, max ${s.max.toFixed(1)}`);
  const startUp = summary(runs.map((r) => r.startUp));
  const form = summary(runs.map((r) => r.toPasswordForm));
  console.log(`  page start-up, navigation to the connect screen: median ${ms(startUp.median)}, p90 ${ms(startUp.p90)}; `
    + `"connect" sent to the password form: median ${ms(form.median)}, p90 ${ms(form.p90)}`);
  console.log('  stages after the Enter (median, p90; sessions that showed the stage):');
  const names = [...PAGE_STAGES, ...HOST_STAGES].map(([name]) => name);
  const rows = names.flatMap((name) => {
    const values = runs.map((r) => r.stages[name]).filter((v) => v !== undefined);
    return values.length === 0 ? [] : [{ name, ...summary(values), count: values.length }];
  }).sort((a, b) => a.median - b.median);
  for (const row of rows) {
    console.log(`    ${row.name.padEnd(30)} ${row.median.toFixed(1).padStart(7)} ${row.p90.toFixed(1).padStart(7)}  (${row.count})`);
  }
  console.log(`    ${'page: first frame presented'.padEnd(30)} ${s.median.toFixed(1).padStart(7)} ${s.p90.toFixed(1).padStart(7)}`);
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

  const patternLoad = load();
  const times = await connectToFrame(t, browser);
  const s = summary(times);
  console.log(`"connect" sent to first presented frame of the 1280x720 test pattern over ${times.length} sessions `
    + `(load average ${patternLoad} before, ${load()} after): median ${s.median.toFixed(1)} ms, `
    + `p90 ${s.p90.toFixed(1)} ms, min ${s.min.toFixed(1)}, max ${s.max.toFixed(1)} (limit: median ${FRAME_LIMIT_MS} ms)`);

  const newcomerLoad = load();
  const runs = await newcomerToFrame(t, browser);
  printNewcomer(runs, newcomerLoad, load());
  process.exitCode = total <= BUNDLE_LIMIT && s.median <= FRAME_LIMIT_MS ? 0 : 1;
} finally {
  await finish();
}
