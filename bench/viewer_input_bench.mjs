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
// Each trial is also split on the host: its debug lines mark the key message
// read, injected, the screen change seen (DAMAGE), captured, converted,
// encoded, handed to the track and its first and last packets handed to the
// network, all in wall-clock milliseconds, which the page's
// performance.timeOrigin counts in too; one table per frame rate joins them
// with the page's stages, trial by trial.
//
// Beside it, in the same run, the same scene and the same key injection
// streamed by a plain GStreamer pipeline (bench/reference_sender.py: ximagesrc
// ! videoconvert ! x264enc zerolatency ultrafast ! rtph264pay ! webrtcbin) to
// a page that watches its frames the same way; the figures of both and their
// ratio. BENCH_REFERENCE=0 leaves the reference out.
//
// Run from the repository root after the build and `npm ci` in tests/e2e:
//
//   VELTORA_BUILD_DIR=build node bench/viewer_input_bench.mjs [trials, 30 unless given]
//
// BENCH_FPS=60 runs one frame rate only (the main-thread figure needs 30).
import { spawn } from 'node:child_process';
import { join, resolve, dirname } from 'node:path';
import { readFile } from 'node:fs/promises';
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
const referenceScript = join(repoRoot, 'bench/reference_sender.py');
// The host's stage marks, in the order a trial passes them.
const HOST_STAGES = ['read', 'dequeued', 'injected', 'damage', 'captured', 'encoder in', 'converted', 'encoder out',
  'to the track', 'payloader in', 'first packet', 'last packet'];
const TRACE_LEVELS = 'info,veltor_agent::input=debug,veltor_agent::pipeline=debug,veltor_agent::session=debug';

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
  const marks = { keys: [], sends: [], frames: [], origin: performance.timeOrigin };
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
  // The brightness of an 8x8 patch. A decoded frame in memory gives its luma
  // plane's patch alone; drawing a frame into a canvas converts all of it, a
  // few milliseconds of the main thread per 1080p frame that would delay the
  // key events the benchmark times (twice as often at 60 fps).
  const luma = new Uint8Array(8 * 8 * 2);
  const brightness = async (video) => {
    const x = Math.floor(video.videoWidth / 8) * 2;
    const y = Math.floor(video.videoHeight / 8) * 2;
    const frame = new VideoFrame(video);
    try {
      if (frame.format === 'I420' || frame.format === 'NV12') {
        const layout = await frame.copyTo(luma, { rect: { x, y, width: 8, height: 8 } });
        let sum = 0;
        for (let row = 0; row < 8; row += 1) {
          for (let col = 0; col < 8; col += 1) sum += luma[layout[0].offset + row * layout[0].stride + col];
        }
        return sum / 64;
      }
    } catch {
      // Fall back to the canvas below.
    } finally {
      frame.close();
    }
    g.drawImage(video, x, y, 8, 8, 0, 0, 8, 8);
    const px = g.getImageData(0, 0, 8, 8).data;
    let sum = 0;
    for (let i = 0; i < px.length; i += 4) sum += px[i] + px[i + 1] + px[i + 2];
    return sum / (px.length / 4) / 3;
  };
  window.benchWatch = (on) => {
    marks.watching = on;
    if (!on) return;
    const video = document.querySelector('video');
    const onFrame = async (_, meta) => {
      if (!marks.watching) return;
      video.requestVideoFrameCallback(onFrame);
      const level = await brightness(video);
      marks.frames.push({
        white: level > 128,
        at: meta.expectedDisplayTime,
        received: meta.receiveTime,
        decode: (meta.processingDuration ?? 0) * 1000,
        presented: meta.presentationTime,
      });
    };
    video.requestVideoFrameCallback(onFrame);
  };
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const fmt = (ms) => ms.toFixed(1).padStart(6);

// Presses and releases a key TRIALS times, each time waiting for the frame
// that shows it; per trial the page's time stamps of the key-down trial in
// wall-clock milliseconds (performance.timeOrigin + the page's own).
async function keyTrials(page) {
  const frameColour = async (white) => waitFor(() => page.evaluate((w) => {
    const frames = window.benchMarks.frames;
    return frames.length > 0 && frames[frames.length - 1].white === w;
  }, white), { timeout: 5_000, what: `a ${white ? 'white' : 'black'} frame` });
  await frameColour(false);
  const trials = [];
  for (let i = 0; i < TRIALS; i += 1) {
    await sleep(150 + Math.random() * 200);
    const before = await page.evaluate(() => ({
      keys: window.benchMarks.keys.length, frames: window.benchMarks.frames.length, sends: window.benchMarks.sends.length,
    }));
    await page.keyboard.down('a');
    await frameColour(true);
    trials.push(await page.evaluate((b) => {
      const m = window.benchMarks;
      const frame = m.frames.slice(b.frames).find((f) => f.white);
      const sent = m.sends.slice(b.sends).find((x) => x.down);
      const wall = (t) => m.origin + t;
      return {
        key: wall(m.keys[b.keys].at),
        sent: sent === undefined ? null : wall(sent.at),
        received: wall(frame.received),
        decode: frame.decode,
        presented: wall(frame.presented),
        display: wall(frame.at),
      };
    }, before));
    await page.keyboard.up('a');
    await frameColour(false);
  }
  return trials;
}

// The host's stage marks by trial id: { id: { stage: ms }, ... }, and the key
// each trial carried.
function hostTrials(lines) {
  const trials = new Map();
  for (const line of lines) {
    const mark = /trial (\d+) (.+?) at (\d+\.\d+)(?:: key (\S+) (down|up))?$/.exec(line);
    if (mark === null) continue;
    const [, id, stage, at, code, dir] = mark;
    if (!trials.has(id)) trials.set(id, { stages: {} });
    const trial = trials.get(id);
    trial.stages[stage] = Number(at);
    if (code !== undefined) trial.down = dir === 'down';
  }
  return [...trials.values()];
}

// Joins each page trial with the host trial of its key-down message: the first
// one read after the page handed the message to the channel.
function joinTrials(pageTrials, hostLines) {
  const host = hostTrials(hostLines).filter((t) => t.down && t.stages.read !== undefined);
  return pageTrials.map((p) => {
    const from = (p.sent ?? p.key) - 1;
    const match = host.filter((h) => h.stages.read >= from && h.stages.read <= p.display)
      .sort((a, b) => a.stages.read - b.stages.read)[0];
    return { page: p, host: match?.stages ?? {} };
  });
}

// The columns of the per-trial table: each the time between two marks.
const SPLIT = [
  ['key>sent', (t) => [t.page.key, t.page.sent]],
  ['>read', (t) => [t.page.sent, t.host.read]],
  ['>deq', (t) => [t.host.read, t.host.dequeued]],
  ['>inject', (t) => [t.host.dequeued, t.host.injected]],
  ['>damage', (t) => [t.host.injected, t.host.damage]],
  ['>capt', (t) => [t.host.damage, t.host.captured]],
  ['>enc in', (t) => [t.host.captured, t.host['encoder in']]],
  ['>conv', (t) => [t.host['encoder in'], t.host.converted]],
  ['>enc out', (t) => [t.host.converted ?? t.host['encoder in'], t.host['encoder out']]],
  ['>track', (t) => [t.host['encoder out'], t.host['to the track']]],
  ['>pay', (t) => [t.host['to the track'], t.host['payloader in']]],
  ['>1st pkt', (t) => [t.host['payloader in'], t.host['first packet']]],
  ['>last pkt', (t) => [t.host['first packet'], t.host['last packet']]],
  ['>recv', (t) => [t.host['last packet'], t.page.received]],
  ['>compos', (t) => [t.page.received, t.page.presented]],
  ['>display', (t) => [t.page.presented, t.page.display]],
  ['key>last pkt', (t) => [t.page.key, t.host['last packet']]],
  ['total', (t) => [t.page.key, t.page.display]],
];

function span([from, to]) {
  return from === undefined || from === null || to === undefined || to === null ? null : to - from;
}

function printSplit(fps, joined) {
  const width = 9;
  const cell = (v) => (v === null ? '-' : v.toFixed(1)).padStart(width);
  console.log(`  ${fps} fps, per trial (ms; ">x" is the time from the column before to x; decoding is within >compos):`);
  console.log(`    ${'trial'.padStart(5)}${SPLIT.map(([name]) => name.padStart(width)).join('')}${'decode'.padStart(width)}`);
  joined.forEach((t, i) => {
    console.log(`    ${String(i + 1).padStart(5)}${SPLIT.map(([, at]) => cell(span(at(t)))).join('')}${cell(t.page.decode)}`);
  });
  const medians = SPLIT.map(([, at]) => {
    const values = joined.map((t) => span(at(t))).filter((v) => v !== null);
    return values.length === 0 ? null : percentile(values, 50);
  });
  const decode = percentile(joined.map((t) => t.page.decode), 50);
  console.log(`    ${'med'.padStart(5)}${medians.map(cell).join('')}${cell(decode)}`);
}

async function inputToPhoton(fps) {
  const { t, finish } = benchContext();
  try {
    const display = await startXvfb(t, '1920x1080x24', ['-noreset']);
    await startFlipWindow(t, display);
    const relay = await startViewerRelay(t);
    const host = await startHost(t, relay, { display, env: { VELTORA_FPS: String(fps), SPDLOG_LEVEL: TRACE_LEVELS } });
    const { browser } = await startBrowser(t);
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    const { page } = await openApp(browser, relay, { context });
    await page.addInitScript(watchPage);
    await page.reload();
    await page.waitForFunction(() => window.vx !== undefined && window.benchMarks !== undefined);
    await connectThroughScreens(page, host, PASSWORD);
    await page.evaluate(() => window.benchWatch(true));

    const trials = await keyTrials(page);
    await page.evaluate(() => window.benchWatch(false));
    const joined = joinTrials(trials, host.child.lines);
    const notes = host.child.lines.filter((line) => /ICE sink|latency/.test(line)).map((line) => line.replace(/^\S+ /, ''));
    const latency = trials.map((x) => x.display - x.key);
    const stages = {
      received: trials.map((x) => x.received - x.key),
      decode: trials.map((x) => x.decode),
      presented: trials.map((x) => x.presented - x.received),
      display: trials.map((x) => x.display - x.presented),
    };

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
    return { fps, latency, stages, share, delivery, mainThread, size, joined, notes };
  } finally {
    await finish();
  }
}

// The reference sender's side of a page: a peer connection that takes its
// offer, shows its video and sends key messages on its "input" channel.
function referencePage() {
  const video = document.createElement('video');
  video.autoplay = true;
  video.muted = true;
  video.style.width = '1280px';
  document.body.append(video);
  const peer = new RTCPeerConnection();
  const candidates = [];
  let input = null;
  peer.ondatachannel = (e) => { input = e.channel; };
  peer.ontrack = (e) => { video.srcObject = e.streams[0] ?? new MediaStream([e.track]); };
  peer.onicecandidate = (e) => { if (e.candidate) candidates.push(e.candidate.toJSON()); };
  const send = (d) => (e) => {
    if (!e.repeat && input?.readyState === 'open') input.send(JSON.stringify({ t: 'k', code: e.code, d }));
  };
  window.addEventListener('keydown', send(true));
  window.addEventListener('keyup', send(false));
  window.reference = {
    candidates,
    async answer(sdp) {
      await peer.setRemoteDescription({ type: 'offer', sdp });
      const answer = await peer.createAnswer();
      await peer.setLocalDescription(answer);
      return answer.sdp;
    },
    add: (candidate) => peer.addIceCandidate(candidate),
    ready: () => input?.readyState === 'open' && video.readyState >= 2,
  };
}

async function referenceRun(fps) {
  const { t, finish } = benchContext();
  try {
    const display = await startXvfb(t, '1920x1080x24', ['-noreset']);
    await startFlipWindow(t, display);
    const sender = spawn('/usr/bin/python3', [referenceScript, '--fps', String(fps)],
      { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } });
    const exited = new Promise((done) => sender.on('close', done));
    t.after(async () => {
      sender.stdin.end();
      if (sender.exitCode === null) sender.kill();
      await exited;
    });
    const { browser } = await startBrowser(t);
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    const page = await context.newPage();
    await page.goto('about:blank');
    await page.evaluate(watchPage);
    await page.evaluate(referencePage);

    const tell = (message) => sender.stdin.write(`${JSON.stringify(message)}\n`);
    let answered = false;
    const early = [];
    createInterface({ input: sender.stdout }).on('line', async (line) => {
      const message = JSON.parse(line);
      if (message.offer !== undefined) {
        tell({ answer: await page.evaluate((sdp) => window.reference.answer(sdp), message.offer) });
        answered = true;
        for (const candidate of early.splice(0)) await page.evaluate((c) => window.reference.add(c), candidate);
      } else if (message.ice !== undefined) {
        if (answered) await page.evaluate((c) => window.reference.add(c), message.ice);
        else early.push(message.ice);
      }
    });
    let forwarded = 0;
    await waitFor(async () => {
      const candidates = await page.evaluate(() => window.reference.candidates);
      for (const candidate of candidates.slice(forwarded)) tell({ ice: candidate });
      forwarded = candidates.length;
      return page.evaluate(() => window.reference.ready());
    }, { timeout: 20_000, what: 'the reference sender\'s video and channel' });
    await page.evaluate(() => window.benchWatch(true));
    const trials = await keyTrials(page);
    return { fps, latency: trials.map((x) => x.display - x.key), received: trials.map((x) => x.received - x.key) };
  } finally {
    await finish();
  }
}

const loadNow = async () => (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ');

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
const withReference = process.env.BENCH_REFERENCE !== '0';
for (const fps of (process.env.BENCH_FPS ?? '30,60').split(',').map(Number)) {
  const loadBefore = await loadNow();
  const run = await inputToPhoton(fps);
  run.reference = withReference ? await referenceRun(fps) : null;
  run.load = `${loadBefore} before, ${await loadNow()} after`;
  runs.push(run);
}

console.log(`Input to photon through the viewer, ${TRIALS} trials each, on loopback:`);
for (const run of runs) {
  console.log(`  ${run.size.join('x')} at ${run.fps} fps (load average ${run.load}): `
    + `median ${fmt(percentile(run.latency, 50))} ms, `
    + `p90 ${fmt(percentile(run.latency, 90))} ms;  page's share (listener to message sent): `
    + `median ${percentile(run.share, 50).toFixed(2)} ms, p90 ${percentile(run.share, 90).toFixed(2)} ms, `
    + `max ${Math.max(...run.share).toFixed(2)} ms;  Chromium's delivery (event time stamp to listener): `
    + `median ${percentile(run.delivery, 50).toFixed(1)} ms, p90 ${percentile(run.delivery, 90).toFixed(1)} ms`);
  const median = (values) => percentile(values, 50).toFixed(1);
  console.log(`    stages, medians: key event to the frame's last packet received ${median(run.stages.received)} ms; `
    + `decoding ${median(run.stages.decode)} ms; received to handed to the compositor ${median(run.stages.presented)} ms; `
    + `handed to the compositor to expected on screen ${median(run.stages.display)} ms`);
  if (run.reference) {
    const ours = percentile(run.latency, 50);
    const theirs = percentile(run.reference.latency, 50);
    console.log(`    plain GStreamer reference, same scene: median ${fmt(theirs)} ms, `
      + `p90 ${fmt(percentile(run.reference.latency, 90))} ms (last packet received after `
      + `${median(run.reference.received)} ms); ratio of medians ${(ours / theirs).toFixed(2)}`);
  }
  printSplit(run.fps, run.joined);
  for (const note of new Set(run.notes)) console.log(`    host: ${note}`);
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
