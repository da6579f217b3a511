// The desktop application's figures, each over N starts of the real program
// on an Xvfb of its own with a tray host:
//   1. start to painted: from spawning `veltora` to the first contentful
//      paint of window "main" (the page's own paint timing, on the same
//      clock);
//   2. memory: the proportional set size (PSS) of all the application's
//      processes (the program and its web engine's helpers) with window
//      "main" open and idle, and again after it was closed to the tray.
//
// Run from the repository root after the build and `npm ci` in tests/e2e:
//
//   VELTORA_BUILD_DIR=build node bench/desktop_bench.mjs [starts, 5 unless given]
import { readFile, readdir } from 'node:fs/promises';
import { setTimeout as sleep } from 'node:timers/promises';

import { closeMainWindow, makeHome, startBus, startDesktop } from '../tests/e2e/desktop-app.mjs';
import { startRelay, startXvfb, waitFor } from '../tests/e2e/harness.mjs';

const STARTS = Number(process.argv[2] ?? 5);
if (!Number.isInteger(STARTS) || STARTS < 1) {
  console.error('usage: node bench/desktop_bench.mjs [starts, a positive whole number]');
  process.exit(2);
}
const PAINT_LIMIT_MS = 1500;
const OPEN_LIMIT_MB = 300;
const HIDDEN_LIMIT_MB = 150;
// Long enough for the page's first polls and the engine's start-up work to
// settle, so the figure is the idle one.
const SETTLE_MS = 5000;

function benchContext() {
  const after = [];
  return { t: { after: (fn) => after.push(fn) }, finish: async () => { for (const fn of after.reverse()) await fn(); } };
}

async function children(pid) {
  const out = [];
  for (const task of await readdir(`/proc/${pid}/task`).catch(() => [])) {
    const text = await readFile(`/proc/${pid}/task/${task}/children`, 'utf8').catch(() => '');
    out.push(...text.split(' ').filter(Boolean).map(Number));
  }
  return out;
}

// PSS in MB of `pid` and every process below it.
async function pssTree(pid) {
  let kb = 0;
  const queue = [pid];
  while (queue.length > 0) {
    const p = queue.shift();
    const rollup = await readFile(`/proc/${p}/smaps_rollup`, 'utf8').catch(() => '');
    kb += Number(rollup.match(/^Pss:\s+(\d+) kB/m)?.[1] ?? 0);
    queue.push(...await children(p));
  }
  return kb / 1024;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(0)}, min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)}`;

// The machine's load beside the figures: other work slows start-up down.
const loadavg = async () => (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ');
console.log(`load average before: ${await loadavg()}`);

const paints = [];
const open = [];
const hidden = [];
for (let i = 0; i < STARTS; i++) {
  const { t, finish } = benchContext();
  try {
    const display = await startXvfb(t, '1920x1080x24');
    const bus = await startBus(t);
    const home = await makeHome(t);
    const relay = await startRelay(t);
    const spawned = Date.now();
    const app = await startDesktop(t, { display, bus, home, relay });
    const page = await app.mainPage();
    const paintedAt = await page.evaluate(async () => {
      for (;;) {
        const fcp = performance.getEntriesByName('first-contentful-paint')[0];
        if (fcp) return performance.timeOrigin + fcp.startTime;
        await new Promise((r) => setTimeout(r, 20));
      }
    });
    paints.push(paintedAt - spawned);
    await sleep(SETTLE_MS);
    open.push(await pssTree(app.child.proc.pid));
    await waitFor(() => bus.registered(), { what: 'the tray item' });
    await closeMainWindow(display);
    await sleep(SETTLE_MS);
    hidden.push(await pssTree(app.child.proc.pid));
    console.log(`start ${i + 1}: painted after ${paints.at(-1).toFixed(0)} ms; PSS open ${open.at(-1).toFixed(0)} MB, closed ${hidden.at(-1).toFixed(0)} MB`);
  } finally {
    await finish();
  }
}

console.log(`start to painted (ms): ${fmt(paints)} (limit ${PAINT_LIMIT_MS})`);
console.log(`PSS with "main" open and idle (MB): ${fmt(open)} (limit ${OPEN_LIMIT_MB})`);
console.log(`PSS with "main" closed to the tray (MB): ${fmt(hidden)} (limit ${HIDDEN_LIMIT_MB})`);
console.log(`load average after: ${await loadavg()}`);
// Exit rather than wait: the web engine's DevTools clients can keep Node's
// loop alive after every start has been stopped.
process.exit(median(paints) <= PAINT_LIMIT_MS && median(open) <= OPEN_LIMIT_MB && median(hidden) <= HIDDEN_LIMIT_MB ? 0 : 1);
