// The web interface in the end-to-end tests: a copy of its test build (the
// viewer's sources with a test entry that puts the services on `window.vx`)
// served by the relay, with a config.json that points the page at that relay
// and names no public STUN server.
import { cp, writeFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startRelay, tempDir, waitFor } from './harness.mjs';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.VELTORA_BUILD_DIR ?? join(repoRoot, 'build');
export const viewerBuild = process.env.VELTORA_VIEWER_DIR ?? join(buildDir, 'viewer-e2e/browser');

export async function writeViewerConfig(dir, config) {
  await writeFile(join(dir, 'config.json'), JSON.stringify(config));
}

// A relay serving a fresh copy of the test build; `config` adds to the
// test's config.json, `iceServers` is the relay's own /ice answer.
export async function startViewerRelay(t, { iceServers, config = {} } = {}) {
  const files = await tempDir(t, 'veltora-e2e-viewer-');
  await cp(viewerBuild, files, { recursive: true });
  const relay = await startRelay(t, { staticDir: files, iceServers });
  await writeViewerConfig(files, { signalingUrl: relay.ws, iceServers: [], ...config });
  return { ...relay, files };
}

// Installed before the page's scripts: every signalling message in and out,
// and every peer connection with the configuration it was made with.
function instrument() {
  const signals = [];
  const peers = [];
  window.e2e = { signals, peers };
  const NativeWebSocket = window.WebSocket;
  window.WebSocket = class extends NativeWebSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        signals.push({ dir: 'in', text: typeof event.data === 'string' ? event.data : '<binary>', at: performance.now() });
      });
    }

    send(data) {
      signals.push({ dir: 'out', text: data, at: performance.now() });
      return super.send(data);
    }
  };
  const NativePeerConnection = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePeerConnection {
    constructor(config) {
      super(config);
      peers.push({ pc: this, config: JSON.parse(JSON.stringify(config ?? {})) });
    }
  };
}

// A page of the web interface. `storage` goes into local storage before the
// page's scripts run. `problems` collects uncaught errors: the page's own
// error events and the application's "ERROR" console lines. `context` is a
// browser context of the test's own (a window size, touch), else the first.
export async function openApp(browser, relay, { storage = {}, path = '', context } = {}) {
  const ctx = context ?? browser.contexts()[0] ?? await browser.newContext();
  const page = await ctx.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && message.text().startsWith('ERROR')) problems.push(message.text());
  });
  await page.addInitScript((entries) => {
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, storage);
  await page.addInitScript(instrument);
  await page.goto(relay.url + path);
  await page.waitForFunction(() => window.vx !== undefined);
  return { page, problems };
}

// A browser context whose pages keep a clock that stands still from their
// first script on, at the time of this call, and moves only when a test says
// so. The clock is paused while the context has no page: a page that is
// already running may have passed any moment a pause names before the pause
// reaches it, as a loaded machine shows.
export async function pausedContext(browser, options = {}) {
  const context = await browser.newContext(options);
  await context.clock.install();
  await context.clock.pauseAt(Date.now());
  return context;
}

// What the engine shows, as the session screen would read it.
export function peerState(page) {
  return page.evaluate(() => {
    const p = window.vx.peer;
    return {
      phase: p.phase(), step: p.step(), deviceId: p.deviceId(), reason: p.reason(), attempt: p.attempt(),
      retryInMs: p.retryInMs(), authError: p.authError(), inputReady: p.inputReady(), syncReady: p.syncReady(),
      awaitingApproval: p.awaitingApproval(), hasStream: p.stream() !== null,
    };
  });
}

export async function waitPeer(page, predicate, { timeout = 15_000, what = 'the engine', host } = {}) {
  let last = null;
  return waitFor(async () => {
    last = await peerState(page);
    return predicate(last) ? last : null;
  }, {
    timeout,
    what: () => `${typeof what === 'function' ? what() : what}; engine: ${JSON.stringify(last)}${host ? `\n--- host said:\n${host.child.output()}` : ''}`,
  });
}

// The signalling messages the page sent, parsed, by type.
export async function sentSignals(page, type) {
  const log = await page.evaluate(() => window.e2e.signals.filter((s) => s.dir === 'out'));
  return log.map((s) => ({ ...JSON.parse(s.text), at: s.at, text: s.text })).filter((m) => !type || m.type === type);
}

// Shows the engine's stream in a video element and waits for a decoded
// frame with its size.
export async function waitPicture(page, host, timeout = 15_000) {
  await page.evaluate(() => {
    document.getElementById('e2e-video')?.remove();
    const video = document.createElement('video');
    video.id = 'e2e-video';
    video.muted = true;
    video.playsInline = true;
    video.srcObject = window.vx.peer.stream();
    document.body.append(video);
    video.play().catch(() => undefined);
  });
  return waitFor(() => page.evaluate(() => {
    const video = document.getElementById('e2e-video');
    const frames = video.getVideoPlaybackQuality().totalVideoFrames;
    return frames > 0 && video.videoWidth > 0 ? { frames, width: video.videoWidth, height: video.videoHeight } : null;
  }), { timeout, what: () => `a decoded frame\n--- host said:\n${host.child.output()}` });
}

// Goes to a device as a person would: its identifier typed on the connect
// screen, "Connect", the password typed into the session screen's form and
// Enter; returns once the picture shows and input can be sent.
export async function connectThroughScreens(page, host, password) {
  await page.waitForSelector('#device-id');
  await page.click('#device-id');
  await page.keyboard.type(host.deviceId);
  await page.click('vx-connect button[type=submit]');
  await page.waitForSelector('.pw-field');
  await page.type('.pw-field', password);
  await page.keyboard.press('Enter');
  await waitFor(() => page.evaluate(() => document.querySelector('.stage.ready') !== null && window.vx.peer.inputReady()),
    { timeout: 20_000, what: () => `the picture of the session\n--- host said:\n${host.child.output()}` });
}

// A stand-in for the desktop shell, installed before the page's scripts as
// the global object the desktop app places into its pages. Every invocation
// is recorded in `window.shell.calls`. `host_info` and `agent_list` answer
// from `window.shell.hostInfo` and `[]` (give `serverUrl` the relay's
// address, which the viewer adopts once); other commands wait until the test
// settles them with `window.shell.settle(command, { value } | { failure })`,
// oldest first. `window.shell.emit(event, payload)` plays a shell event.
// Without `listen`, the object lacks the event interface.
export function shellStandIn({ hostInfo = {}, listen = true } = {}) {
  const calls = [];
  const waiting = [];
  const listeners = new Map();
  const shell = {
    calls,
    hostInfo: {
      deviceId: '482913775', password: 'K7PQ2MZX', sharing: true, serverUrl: '', autostart: false,
      registered: true, inSession: false, screenPermission: true, requireApproval: false, agentSession: null,
      activity: [], agentActivity: [], receivedDir: '~/Downloads/Veltora', version: '0.1.1', platform: 'linux',
      ...hostInfo,
    },
    commands: () => calls.map((c) => c.command).filter((c) => c !== 'host_info' && c !== 'agent_list'),
    settle(command, answer) {
      const i = waiting.findIndex((w) => w.command === command);
      if (i < 0) throw new Error(`no ${command} is waiting`);
      const [w] = waiting.splice(i, 1);
      if ('failure' in answer) w.reject(answer.failure);
      else w.resolve(answer.value);
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    },
  };
  window.shell = shell;
  const core = {
    invoke(command, args) {
      calls.push({ command, args });
      if (command === 'host_info') return Promise.resolve({ ...shell.hostInfo });
      if (command === 'agent_list') return Promise.resolve([]);
      return new Promise((resolve, reject) => waiting.push({ command, resolve, reject }));
    },
  };
  const event = {
    listen(name, handler) {
      listeners.set(name, [...(listeners.get(name) ?? []), handler]);
      return Promise.resolve(() => undefined);
    },
  };
  window.__VELTORA__ = listen ? { core, event } : { core };
}
