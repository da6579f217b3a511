// The agent control channel over a real session on loopback: request round
// trips, file read throughput, command start-up, and whether the host's
// memory comes back after many requests.
//
// Run from the repository root, after `npm ci` in tests/e2e (whose
// node_modules this script uses through the end-to-end harness):
//
//   VELTORA_BUILD_DIR=build node bench/ctl_bench.mjs [requests for the memory check, 1000 unless given]
//
// One relay on 127.0.0.1, one host, one headless Chromium connected as an agent
// (enrolled through the host's credential store) without video. Times are
// taken in the page, around each request: from handing its frames to the
// channel to the arrival of the last frame of its reply.
import { randomBytes } from 'node:crypto';
import { mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  connectViewer, openViewer, startBrowser, startHost, startRelay, waitConnected,
} from '../tests/e2e/harness.mjs';

const REQUESTS = Number(process.argv[2] ?? 1000);
if (!Number.isInteger(REQUESTS) || REQUESTS < 1) {
  console.error('usage: node bench/ctl_bench.mjs [requests, a positive whole number]');
  process.exit(2);
}
const READ_BYTES = 64 * 1024 * 1024;
// The blocking pool lets threads idle for 10 s go; sample after that.
const SETTLE_MS = 11_000;

async function processFigures(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  return {
    rssKiB: field('VmRSS'),
    anonKiB: field('RssAnon'),
    threads: field('Threads'),
    fds: (await readdir(`/proc/${pid}/fd`)).length,
  };
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const ms = (value) => `${value.toFixed(2)} ms`;

const afters = [];
const run = { after: (cleanup) => afters.push(cleanup) };

// Times `count` requests made one after another in the page.
function timeRequests(page, request, count) {
  return page.evaluate(async ([r, n]) => {
    const times = [];
    for (let i = 0; i < n; ++i) {
      const start = performance.now();
      const { reply } = await window.viewer.ctl(r);
      times.push(performance.now() - start);
      if (!reply || reply.ok !== true) throw new Error(`request failed: ${JSON.stringify(reply)}`);
    }
    return times;
  }, [request, count]);
}

// Reads the whole file in windows of the default size, `inFlight` requests
// at a time; checks every byte against the file's SHA-256.
function readFile64(page, path, size, inFlight) {
  return page.evaluate(async ([p, total, parallel]) => {
    const window64 = 131072;
    const whole = new Uint8Array(total);
    const start = performance.now();
    let next = 0;
    const worker = async () => {
      while (next < total) {
        const offset = next;
        next += window64;
        const { reply } = await window.viewer.ctl({ op: 'fs_read', path: p, offset });
        const bytes = Uint8Array.from(atob(reply.data), (c) => c.charCodeAt(0));
        whole.set(bytes, offset);
      }
    };
    await Promise.all(Array.from({ length: parallel }, worker));
    const seconds = (performance.now() - start) / 1000;
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', whole));
    return { seconds, sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') };
  }, [path, size, inFlight]);
}

async function main() {
  const relay = await startRelay(run);
  const host = await startHost(run, relay);
  const agent = await host.addAgent('bench-agent', ['files', 'exec']);
  const { browser } = await startBrowser(run);
  const page = await openViewer(browser, relay);
  await connectViewer(page, { deviceId: host.deviceId, cred: agent.id, token: agent.token, headless: true });
  await waitConnected(page, host, ['input', 'sync', 'ctl']);
  const pid = host.child.proc.pid;

  const dir = await mkdtemp(join(tmpdir(), 'veltora-ctl-bench-'));
  run.after(() => rm(dir, { recursive: true, force: true }));

  // Round trips.
  await timeRequests(page, { op: 'ping' }, 50);  // warm-up
  const pings = await timeRequests(page, { op: 'ping' }, 500);
  console.log(`ping round trip, 500 in a row:           median ${ms(percentile(pings, 50))}, `
    + `p90 ${ms(percentile(pings, 90))}`);

  // File reads.
  const content = randomBytes(READ_BYTES);
  const file = join(dir, 'big.bin');
  await writeFile(file, content);
  const { createHash } = await import('node:crypto');
  const expected = createHash('sha256').update(content).digest('hex');
  for (const inFlight of [1, 4]) {
    const { seconds, sha256 } = await readFile64(page, file, READ_BYTES, inFlight);
    if (sha256 !== expected) throw new Error('the bytes read differ from the file');
    console.log(`fs_read of 64 MiB in 128 KiB windows, ${inFlight} in flight: `
      + `${(READ_BYTES / 1e6 / seconds).toFixed(1)} MB/s of file data (${seconds.toFixed(2)} s)`);
  }

  // Commands.
  for (const shell of ['login', 'sh']) {
    await timeRequests(page, { op: 'exec', command: 'true', shell }, 10);
    const execs = await timeRequests(page, { op: 'exec', command: 'true', shell }, 200);
    console.log(`exec of "true" (shell ${shell.padEnd(5)}), 200 in a row:  median ${ms(percentile(execs, 50))}, `
      + `p90 ${ms(percentile(execs, 90))}`);
  }

  // Memory: a mix of requests, against the level after a first round of the same.
  const small = join(dir, 'small.txt');
  const mix = [
    { op: 'ping' },
    { op: 'hello' },
    { op: 'fs_write', path: small, data: Buffer.from('x'.repeat(4096)).toString('base64') },
    { op: 'fs_read', path: small },
    { op: 'fs_stat', path: dir },
    { op: 'fs_list', path: dir },
    { op: 'exec', command: 'echo hello', shell: 'sh' },
    { op: 'jobs' },
  ];
  const round = async (count) => {
    for (let i = 0; i < count; i += mix.length) {
      await Promise.all(mix.map((request) => page.evaluate((r) => window.viewer.ctl(r), request)));
    }
  };
  await round(200);
  await sleep(SETTLE_MS);
  const before = await processFigures(pid);
  await round(REQUESTS);
  await sleep(SETTLE_MS);
  const after = await processFigures(pid);
  console.log(`\nhost process          after 200 requests   after ${REQUESTS} more`);
  console.log(`  resident (VmRSS)    ${`${before.rssKiB} KiB`.padEnd(21)}${after.rssKiB} KiB`);
  console.log(`    of it anonymous   ${`${before.anonKiB} KiB`.padEnd(21)}${after.anonKiB} KiB`);
  console.log(`  threads             ${String(before.threads).padEnd(21)}${after.threads}`);
  console.log(`  open descriptors    ${String(before.fds).padEnd(21)}${after.fds}`);
}

try {
  await main();
} catch (e) {
  console.error(e.stack ?? e);
  process.exitCode = 1;
} finally {
  while (afters.length > 0) await afters.pop()();
}
