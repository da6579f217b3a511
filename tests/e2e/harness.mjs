// Real peers on loopback for the end-to-end tests: a veltora-relay serving
// the test viewer page, a veltora-host registered with it, and headless
// Chromium driven over the DevTools protocol. Every test starts its own and
// stops them at its end, so tests share nothing but the binaries.
import { execFile, spawn } from 'node:child_process';
import { randomInt } from 'node:crypto';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.VELTORA_BUILD_DIR ?? join(repoRoot, 'build');
const relayBin = process.env.VELTORA_RELAY_BIN ?? join(buildDir, 'tools/veltora-relay');
const hostBin = process.env.VELTORA_HOST_BIN ?? join(buildDir, 'tools/veltora-host');
const agentsBin = process.env.VELTORA_AGENTS_BIN ?? join(buildDir, 'tests/veltora-test-agents');
const chromiumBin = process.env.VELTORA_CHROMIUM ?? '/usr/bin/chromium';
const viewerDir = join(repoRoot, 'tests/fixtures/viewer');

// Exactly these, plus a fresh profile and the DevTools port per browser.
const chromiumFlags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

export const PASSWORD = 'e2e pass-42';  // the host keeps E2EPASS42; the viewer must normalise it the same way

// Polls `probe` until it returns a truthy value, which is returned; fails
// after `timeout` ms naming `what` (a text, or a function that makes it then).
export async function waitFor(probe, { timeout = 10_000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${typeof what === 'function' ? what() : what}`);
    }
    await sleep(interval);
  }
}

// Cleanups of one test, run last-registered first once it ends, so that a
// process stops before its directory is removed. Every cleanup runs; the
// first one that failed then fails the test.
const cleanups = new WeakMap();
export function defer(t, cleanup) {
  if (!cleanups.has(t)) {
    const stack = [];
    cleanups.set(t, stack);
    t.after(async () => {
      let failure = null;
      while (stack.length > 0) {
        try {
          await stack.pop()();
        } catch (e) {
          failure ??= e;
        }
      }
      if (failure) throw failure;
    });
  }
  cleanups.get(t).push(cleanup);
}

// A child process whose output lines are kept, so that a test can wait for a
// log line and a failure can show what the process said.
export class Child {
  constructor(name, command, args, options = {}) {
    this.name = name;
    this.lines = [];
    this.failed = false;
    this.proc = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', resolve);
      this.proc.on('error', (e) => {
        this.failed = true;
        this.lines.push(`${name} could not start: ${e.message}`);
        resolve();
      });
    });
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      createInterface({ input: stream }).on('line', (line) => this.lines.push(line));
    }
  }

  running() {
    return !this.failed && this.proc.exitCode === null && this.proc.signalCode === null;
  }

  // The first match of `pattern` in the output so far, or after it appears.
  async waitForLine(pattern, timeout = 10_000) {
    return waitFor(() => {
      for (const line of this.lines) {
        const match = line.match(pattern);
        if (match) return match;
      }
      if (!this.running()) throw new Error(`${this.name} exited early:\n${this.output()}`);
      return null;
    }, { timeout, what: () => `${this.name} to log ${pattern}\n--- ${this.name} said:\n${this.output()}` });
  }

  hasLine(pattern) {
    return this.lines.some((line) => pattern.test(line));
  }

  output() {
    return this.lines.join('\n');
  }

  // SIGTERM, then SIGKILL when it does not end in time. `group` reaches every
  // process of a detached child's group.
  async stop({ group = false, signal = 'SIGTERM', grace = 5_000 } = {}) {
    if (this.proc.pid === undefined) return;  // never started
    const target = group ? -this.proc.pid : this.proc.pid;
    const kill = (sig) => {
      try {
        process.kill(target, sig);
      } catch (e) {
        if (e.code !== 'ESRCH') throw e;
      }
    };
    if (this.running()) {
      this.stopSignal ??= signal;
      kill(signal);
    }
    const timer = setTimeout(() => {
      this.forced = true;
      kill('SIGKILL');
    }, grace);
    await this.exited;
    clearTimeout(timer);
    if (group) kill('SIGKILL');  // helpers of a browser that outlived its main process
  }

  // Why the process did not end as a process asked to stop should: null when
  // it ended at the test's own SIGKILL, or exited with status 0 on SIGTERM.
  // A crash, a sanitizer's report, an exit before anyone asked, or a hang at
  // shutdown each name themselves.
  abnormalEnd() {
    const { exitCode, signalCode } = this.proc;
    const how = signalCode === null ? `exit status ${exitCode}` : `signal ${signalCode}`;
    if (this.failed) return 'it could not be started';
    if (this.stopSignal === undefined) return `it ended before it was asked to stop (${how})`;
    if (this.forced) return `it did not stop within the grace after ${this.stopSignal} and was killed`;
    if (this.stopSignal === 'SIGKILL') return null;
    if (signalCode !== null || exitCode !== 0) return `it ended with ${how} after ${this.stopSignal}`;
    return null;
  }

  // Stops the process and fails when it did not end cleanly.
  async stopCleanly() {
    await this.stop();
    const problem = this.abnormalEnd();
    if (problem) throw new Error(`${this.name} ended abnormally: ${problem}\n--- ${this.name} said:\n${this.output()}`);
  }
}

export async function tempDir(t, prefix) {
  const dir = await mkdtemp(join(tmpdir(), prefix));
  defer(t, () => rm(dir, { recursive: true, force: true }));
  return dir;
}

// A relay on a free loopback port that serves the test viewer page, or the
// files of `staticDir`, and answers /ice with `iceServers` when given.
export async function startRelay(t, { staticDir = viewerDir, iceServers } = {}) {
  const args = ['--listen', '127.0.0.1:0', '--static', staticDir];
  if (iceServers !== undefined) args.push('--ice-servers', JSON.stringify(iceServers));
  const relay = new Child('veltora-relay', relayBin, args);
  defer(t, () => relay.stop());
  const [, port] = await relay.waitForLine(/listening on 127\.0\.0\.1:(\d+)/);
  return { child: relay, url: `http://127.0.0.1:${port}/`, ws: `ws://127.0.0.1:${port}/ws` };
}

// An X server of the test's own, as `startHost` takes it. `extra` are further
// server arguments (e.g. "-wr" for a white root window).
export async function startXvfb(t, screen, extra = []) {
  const xvfb = new Child('Xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', ...extra],
    { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
  defer(t, () => xvfb.stop());
  let written = '';
  xvfb.proc.stdio[3]?.on('data', (chunk) => { written += chunk; });
  const number = await waitFor(() => {
    if (!xvfb.running()) throw new Error(`Xvfb did not start:\n${xvfb.output()}`);
    return written.match(/^(\d+)\n/)?.[1];
  }, { what: () => `Xvfb to name its display\n--- Xvfb said:\n${xvfb.output()}` });
  return `:${number}`;
}

// A host registered with `relay`, in a state directory of its own, drawing
// the test pattern, or capturing the X `display` when given. `env` adds to or
// overrides the defaults; `deviceId` and `stateDir` bring back a host that
// ran before.
export async function startHost(t, relay, { env = {}, display, deviceId: id, stateDir: dir } = {}) {
  const stateDir = dir ?? await tempDir(t, 'veltora-e2e-state-');
  const deviceId = id ?? String(randomInt(100_000_000, 1_000_000_000));
  // No display but the test's own: input that a test sends must never reach
  // the desktop of whoever runs the tests.
  const inherited = Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => !name.startsWith('VELTORA_') && name !== 'DISPLAY' && name !== 'WAYLAND_DISPLAY'));
  const host = new Child('veltora-host', hostBin, display === undefined ? ['--test-pattern'] : [], {
    env: {
      ...inherited,
      ...(display === undefined ? {} : { DISPLAY: display }),
      VELTORA_STATE_DIR: stateDir,
      VELTORA_DEVICE_ID: deviceId,
      VELTORA_PASSWORD: PASSWORD,
      VELTORA_SERVER: relay.ws,
      // The relay offers no ICE servers, so the host falls back to this one:
      // a loopback port where nothing answers, so that nothing leaves the machine.
      VELTORA_STUN: 'stun:127.0.0.1:9',
      ...env,
    },
  });
  // A host that crashes, or ends with a sanitizer's report, fails the test
  // even when everything the test looked at went well.
  defer(t, () => host.stopCleanly());
  await host.waitForLine(/registered; waiting for a viewer/);
  return {
    child: host,
    stateDir,
    deviceId,
    // The records so far; a line still being written is left for the next look.
    async activity() {
      const text = await readFile(join(stateDir, 'activity.log'), 'utf8').catch(() => '');
      return text.split('\n').flatMap((line) => {
        try {
          return [JSON.parse(line)];
        } catch {
          return [];
        }
      });
    },
    // The credentials file as the host stores it.
    async writeAgents(agents) {
      await writeFile(join(stateDir, 'agents.json'), JSON.stringify(agents, null, 2), { mode: 0o600 });
    },
    // Enrols an agent through the host's own credential store, as the
    // desktop shell does; resolves with its id, token and name.
    async addAgent(name, scopes) {
      return JSON.parse(await runAgentsTool(stateDir, ['add', name, ...scopes]));
    },
    // The connect string the AI access panel hands out for the agent `id`,
    // naming this host's server and device.
    async connectString(id) {
      return (await runAgentsTool(stateDir, ['connect', id, relay.ws, deviceId])).trim();
    },
    async revokeAgent(key) {
      await runAgentsTool(stateDir, ['revoke', key]);
    },
  };
}

function runAgentsTool(stateDir, args) {
  return new Promise((resolve, reject) => {
    execFile(agentsBin, args, { env: { ...process.env, VELTORA_STATE_DIR: stateDir } }, (error, stdout, stderr) => {
      if (error) reject(new Error(`veltora-test-agents ${args.join(' ')}: ${stderr || error.message}`));
      else resolve(stdout);
    });
  });
}

// A headless Chromium of its own (own process group and profile).
export async function startBrowser(t) {
  const profile = await tempDir(t, 'veltora-e2e-chromium-');
  const child = new Child('chromium', chromiumBin,
    [...chromiumFlags, `--user-data-dir=${profile}`, '--remote-debugging-port=0', 'about:blank'],
    { detached: true });
  defer(t, () => child.stop({ group: true }));
  const [, endpoint] = await child.waitForLine(/DevTools listening on (ws:\/\/\S+)/, 20_000);
  const browser = await chromium.connectOverCDP(endpoint);
  defer(t, () => browser.close().catch(() => {}));
  return {
    browser,
    // Gone without a word, as a crashed or killed viewer is.
    kill: () => child.stop({ group: true, signal: 'SIGKILL' }),
  };
}

// A page of the test viewer, loaded from the relay.
export async function openViewer(browser, relay) {
  const context = browser.contexts()[0] ?? await browser.newContext();
  const page = await context.newPage();
  await page.goto(relay.url);
  await page.waitForFunction(() => window.viewer !== undefined);
  return page;
}

// Puts files of this machine into a page's file input (the test viewer's
// unless `selector` names another). Chromium reads them from disk itself as
// they are sent (playwright would copy them into the page, and only up to
// 50 MB, for a browser it did not start).
export async function pickFiles(page, paths, selector = '#files') {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    await cdp.send('DOM.setFileInputFiles', { nodeId, files: paths });
  } finally {
    await cdp.detach();
  }
}

export async function connectViewer(page, options) {
  await page.evaluate((o) => window.viewer.connect(o), options);
}

export function viewerState(page) {
  return page.evaluate(() => ({
    connectionState: window.viewer.connectionState,
    channels: Object.fromEntries(Object.entries(window.viewer.channels).map(([label, c]) => [label, c.state])),
    signals: window.viewer.signals.map((s) => s.type),
    offerSdp: window.viewer.offerSdp,
    errors: window.viewer.errors,
  }));
}

// Waits until the viewer's peer connection is connected and every channel in
// `labels` is open; returns the viewer's state.
export async function waitConnected(page, host, labels, timeout = 10_000) {
  let last = null;
  return waitFor(async () => {
    last = await viewerState(page);
    const open = labels.every((label) => last.channels[label] === 'open');
    return last.connectionState === 'connected' && open ? last : null;
  }, {
    timeout,
    what: () => `connected with channels ${labels.join(', ')}; `
      + `viewer: ${JSON.stringify({ ...last, offerSdp: undefined })}\n--- host said:\n${host.child.output()}`,
  });
}

export async function sendOn(page, label, text) {
  await page.evaluate(([l, t]) => window.viewer.send(l, t), [label, text]);
}

export async function videoStats(page) {
  return page.evaluate(() => window.viewer.stats());
}

// The video figures once a frame has been decoded. Chromium can count a
// decoded frame a moment before it reports the frame's size, so both are
// waited for.
export async function waitDecoded(page, host, timeout = 10_000) {
  return waitFor(async () => {
    const stats = await videoStats(page);
    return stats?.framesDecoded > 0 && stats.frameWidth > 0 ? stats : null;
  }, { timeout, what: () => `a decoded frame\n--- host said:\n${host.child.output()}` });
}

export function countKind(entries, kind) {
  return entries.filter((entry) => entry.kind === kind).length;
}
