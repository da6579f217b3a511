// Input to photon through the web interface, on loopback: a key pressed on
// the session screen of the built viewer until the decoded video of a
// 1920x1080 Xvfb screen shows its effect. The screen holds one window that
// turns white while a key is down (bench/x_flip_window); the page watches
// every presented video frame for it (a patch away from the middle, where
// the X pointer is drawn). Per run of N trials, at 30 and at
// 60 fps:
//   - input to photon: from the key event's time stamp in the page to the
//     expected display time of the first white frame, split (medians) at the
//     moment its last packet was received, its decoding time, and the moment
//     it was handed to the compositor (requestVideoFrameCallback's metadata);
//   - the page's share: from the page's first key listener running to the
//     "k" message being handed to the "input" channel, measured again with
//     nothing watching the frames; beside it Chromium's own delivery, from
//     the key event's time stamp to that first listener;
// and, while the 1080p30 stream plays with nothing else going on, the page's
// main-thread time per second, summed from a Chromium trace of its renderer.
//
// Run from the repository root after the build and `npm ci` in tests/e2e:
//
//   VELTORA_BUILD_DIR=build node bench/viewer_input_bench.mjs [trials, 30 unless given]
//
// BENCH_FPS=60 runs one frame rate only (the main-thread figure needs 30).
import { spawn } from 'node:child_process';
import { join, resolve, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { PASSWORD, startBrowser, startHost, startXvfb, waitFor } from '../tests/e2e/harness.mjs';
import { connectThroughScreens, openApp, startViewerRelay } from '../tests/e2e/viewer-app.mjs';

const TRIALS = Number(process.argv[2] ?? 30);
if (!Number.isInteger(TRIALS) || TRIALS < 1) {
  console.error('usage: node bench/viewer_input_bench.mjs [trials, a positive whole number]');
  process.exit(2);
}
const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = process.env.VELTORA_BUILD_DIR ?? join(repoRoot, 'build');
const flipBin = join(buildDir, 'bench/x_flip_window');
const PAGE_SHARE_LIMIT_MS = 2;
const MAIN_THREAD_LIMIT_MS = 100;
const TRACE_SECONDS = 10;

function benchContext() {
  const after = [];
  return { t: { after: (fn) => after.push(fn) }, finish: async () => { for (const fn of after.reverse()) await fn(); } };
}

async function startFlipWindow(t, display) {
  const proc = spawn(flipBin, [], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } });
  const exited = new Promise((done) => proc.on('close', done));
  t.after(async () => {
    if (proc.exitCode === null) proc.kill();
    await exited;
  });
  await new Promise((ready, fail) => {
    createInterface({ input: proc.stdout }).on('line', (line) => line === 'ready' && ready());
    proc.on('error', fail);
    proc.on('close', () => fail(new Error(`${flipBin} ended before its window showed`)));
  });
}

// In the page: the time stamp of each key event, each "k" message as it is
// handed to the channel, and the brightness of the middle of every
// presented video frame, a quarter in from its top left corner.
function watchPage() {
  const marks = { keys: [], sends: [], frames: [] };
  window.benchMarks = marks;
  window.addEventListener('keydown', (e) => marks.keys.push({ code: e.code, at: e.timeStamp, handled: performance.now() }),
    { capture: true });
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (this.label === 'input' && typeof data === 'string' && data.startsWith('{"t":"k"')) {
      marks.sends.push({ at: performance.now(), down: data.includes('"d":true') });
    }
    return send.call(this, data);
  };
  const canvas = new OffscreenCanvas(8, 8);
  const g = canvas.getContext('2d', { willReadFrequently: true });
  window.benchWatch = (on) => {
    marks.watching = on;
    if (!on) return;
    const video = document.querySelector('video');
    const onFrame = (_, meta) => {
      if (!marks.watching) return;
      g.drawImage(video, video.videoWidth / 4, video.videoHeight / 4, 8, 8, 0, 0, 8, 8);
      const px = g.getImageData(0, 0, 8, 8).data;
      let sum = 0;
      for (let i = 0; i < px.length; i += 4) sum += px[i] + px[i + 1] + px[i + 2];
      marks.frames.push({
        white: sum / (px.length / 4) / 3 > 128,
        at: meta.expectedDisplayTime,
        received: meta.receiveTime,
        decode: (meta.processingDuration ?? 0) * 1000,
        presented: meta.presentationTime,
      });
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  };
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const fmt = (ms) => ms.toFixed(1).padStart(6);

async function inputToPhoton(fps) {
  const { t, finish } = benchContext();
  try {
    const display = await startXvfb(t, '1920x1080x24', ['-noreset']);
    await startFlipWindow(t, display);
    const relay = await startViewerRelay(t);
    const host = await startHost(t, relay, { display, env: { VELTORA_FPS: String(fps) } });
    const { browser } = await startBrowser(t);
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    const { page } = await openApp(browser, relay, { context });
    await page.addInitScript(watchPage);
    await page.reload();
    await page.waitForFunction(() => window.vx !== undefined && window.benchMarks !== undefined);
    await connectThroughScreens(page, host, PASSWORD);
    await page.evaluate(() => window.benchWatch(true));
    const frameColour = async (white) => waitFor(() => page.evaluate((w) => {
      const frames = window.benchMarks.frames;
      return frames.length > 0 && frames[frames.length - 1].white === w;
    }, white), { timeout: 5_000, what: `a ${white ? 'white' : 'black'} frame` });
    await frameColour(false);

    const latency = [];
    const stages = { received: [], decode: [], presented: [], display: [] };
    for (let i = 0; i < TRIALS; i += 1) {
      await sleep(150 + Math.random() * 200);
      const before = await page.evaluate(() => ({
        keys: window.benchMarks.keys.length, frames: window.benchMarks.frames.length,
      }));
      await page.keyboard.down('a');
      await frameColour(true);
      const trial = await page.evaluate((b) => {
        const m = window.benchMarks;
        const frame = m.frames.slice(b.frames).find((f) => f.white);
        return { frame, key: m.keys[b.keys].at };
      }, before);
      latency.push(trial.frame.at - trial.key);
      stages.received.push(trial.frame.received - trial.key);
      stages.decode.push(trial.frame.decode);
      stages.presented.push(trial.frame.presented - trial.frame.received);
      stages.display.push(trial.frame.at - trial.frame.presented);
      await page.keyboard.up('a');
      await frameColour(false);
    }
    await page.evaluate(() => window.benchWatch(false));

    // The page's share again with nothing watching the frames: the watcher's
    // own work on the main thread would delay the key events it times.
    const share = [];
    const delivery = [];
    for (let i = 0; i < TRIALS; i += 1) {
      await sleep(100 + Math.random() * 100);
      const before = await page.evaluate(() => ({ keys: window.benchMarks.keys.length, sends: window.benchMarks.sends.length }));
      await page.keyboard.down('a');
      await page.keyboard.up('a');
      const trial = await waitFor(() => page.evaluate((b) => {
        const m = window.benchMarks;
        const key = m.keys[b.keys];
        const sent = m.sends.slice(b.sends).find((x) => x.down);
        return key && sent ? { share: sent.at - key.handled, delivery: key.handled - key.at } : null;
      }, before));
      share.push(trial.share);
      delivery.push(trial.delivery);
    }
    const mainThread = fps === 30 ? await mainThreadPerSecond(browser) : null;
    const size = await page.evaluate(() => {
      const video = document.querySelector('video');
      return [video.videoWidth, video.videoHeight];
    });
    return { fps, latency, stages, share, delivery, mainThread, size };
  } finally {
    await finish();
  }
}

// Busy time of the page's renderer main thread per second of wall time,
// from the top-level tasks of a trace taken while the stream plays.
async function mainThreadPerSecond(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  const complete = new Promise((done) => cdp.once('Tracing.tracingComplete', done));
  await cdp.send('Tracing.start', {
    traceConfig: { includedCategories: ['toplevel', '__metadata'] },
    transferMode: 'ReportEvents',
  });
  await sleep(TRACE_SECONDS * 1000);
  await cdp.send('Tracing.end');
  await complete;

  // The page is the one renderer that plays video.
  const threads = events.filter((e) => e.ph === 'M' && e.name === 'thread_name');
  const pid = threads.find((e) => e.args?.name === 'VideoFrameCompositor')?.pid;
  const main = threads.find((e) => e.pid === pid && e.args?.name === 'CrRendererMain');
  if (main === undefined) throw new Error('the page\'s renderer is not in the trace');
  const tasks = events.filter((e) => e.ph === 'X' && e.pid === pid && e.tid === main.tid
    && e.cat.split(',').includes('toplevel')).sort((a, b) => a.ts - b.ts);
  const stamps = events.filter((e) => e.pid === pid && typeof e.ts === 'number' && e.ts > 0).map((e) => e.ts);
  const window = (Math.max(...stamps) - Math.min(...stamps)) / 1e6;
  // Top-level tasks do not nest, but merge overlaps to be safe.
  let busy = 0;
  let end = -Infinity;
  for (const task of tasks) {
    const from = Math.max(task.ts, end);
    const to = task.ts + (task.dur ?? 0);
    if (to > from) busy += to - from;
    end = Math.max(end, to);
  }
  const longest = Math.max(...tasks.map((task) => task.dur ?? 0));
  return { msPerSecond: busy / 1000 / window, seconds: window, tasks: tasks.length, longestMs: longest / 1000 };
}

const runs = [];
for (const fps of (process.env.BENCH_FPS ?? '30,60').split(',').map(Number)) runs.push(await inputToPhoton(fps));

console.log(`Input to photon through the viewer, ${TRIALS} trials each, on loopback:`);
for (const run of runs) {
  console.log(`  ${run.size.join('x')} at ${run.fps} fps: median ${fmt(percentile(run.latency, 50))} ms, `
    + `p90 ${fmt(percentile(run.latency, 90))} ms;  page's share (listener to message sent): `
    + `median ${percentile(run.share, 50).toFixed(2)} ms, p90 ${percentile(run.share, 90).toFixed(2)} ms, `
    + `max ${Math.max(...run.share).toFixed(2)} ms;  Chromium's delivery (event time stamp to listener): `
    + `median ${percentile(run.delivery, 50).toFixed(1)} ms, p90 ${percentile(run.delivery, 90).toFixed(1)} ms`);
  const median = (values) => percentile(values, 50).toFixed(1);
  console.log(`    stages, medians: key event to the frame's last packet received ${median(run.stages.received)} ms; `
    + `decoding ${median(run.stages.decode)} ms; received to handed to the compositor ${median(run.stages.presented)} ms; `
    + `handed to the compositor to expected on screen ${median(run.stages.display)} ms`);
}
const main = runs.find((run) => run.mainThread !== null)?.mainThread;
if (main) {
  console.log(`Page main thread while streaming 1080p30: ${main.msPerSecond.toFixed(1)} ms per second, `
    + `longest task ${main.longestMs.toFixed(1)} ms (${main.tasks} tasks over ${main.seconds.toFixed(1)} s; `
    + `target at most ${MAIN_THREAD_LIMIT_MS} ms per second)`);
}
const shareOk = runs.every((run) => percentile(run.share, 90) <= PAGE_SHARE_LIMIT_MS);
const mainOk = main === undefined || main.msPerSecond <= MAIN_THREAD_LIMIT_MS;
console.log(`page's share ${shareOk ? 'within' : 'OVER'} ${PAGE_SHARE_LIMIT_MS} ms at p90; main thread `
  + `${mainOk ? 'within' : 'OVER'} its target`);
if (!shareOk || !mainOk) process.exitCode = 1;
