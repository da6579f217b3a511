// The desktop application under test: `veltora` (its test build) on an Xvfb
// of the test's own, with a private session bus that a small StatusNotifierWatcher
// (tray-watcher.py) serves, temporary home, config and runtime folders, and
// its web engine's DevTools port for reaching its pages with playwright.
import { execFile } from 'node:child_process';
import { randomInt } from 'node:crypto';
import { mkdir, readdir, readFile, readlink } from 'node:fs/promises';
import { once } from 'node:events';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

import { Child, defer, tempDir, waitFor } from './harness.mjs';

const run = promisify(execFile);
// playwright's own WebSocket client and server.
const { ws: WebSocket, wsServer: WebSocketServer } = createRequire(import.meta.url)('playwright-core/lib/utilsBundle');
const here = dirname(fileURLToPath(import.meta.url));
const repoRoot = resolve(here, '../..');
const buildDir = process.env.VELTORA_BUILD_DIR ?? join(repoRoot, 'build');
// The test build, which keeps the DevTools port that the shipped program
// never opens.
export const desktopBin = process.env.VELTORA_DESKTOP_BIN ?? join(buildDir, 'tests/veltora-test-devtools');
export const shippedDesktopBin = process.env.VELTORA_SHIPPED_DESKTOP_BIN ?? join(buildDir, 'apps/desktop/veltora');

// A private session bus with the test's tray watcher on it (Debian's own
// python3, which has the D-Bus and GLib bindings).
export async function startBus(t) {
  const child = new Child('tray-watcher', 'dbus-run-session', ['--', '/usr/bin/python3', join(here, 'tray-watcher.py')],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  defer(t, () => child.stop());
  const messages = [];
  const waiting = new Map();
  let nextId = 1;
  // The harness's Child reads stdout by lines too; this reader keeps the JSON.
  createInterface({ input: child.proc.stdout }).on('line', (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    messages.push(message);
    if (message.id !== undefined && waiting.has(message.id)) {
      waiting.get(message.id)(message);
      waiting.delete(message.id);
    }
  });
  const { bus } = await waitFor(() => messages.find((m) => m.bus), { what: () => `the bus:\n${child.output()}` });
  const request = (op, extra = {}) => new Promise((resolveAnswer, reject) => {
    const id = nextId++;
    const timer = setTimeout(() => reject(new Error(`tray watcher did not answer ${op}`)), 10_000);
    waiting.set(id, (m) => {
      clearTimeout(timer);
      if (m.error) reject(new Error(`tray watcher: ${m.error}`));
      else resolveAnswer(m);
    });
    child.proc.stdin.write(`${JSON.stringify({ id, op, ...extra })}\n`);
  });
  // Qt may register its item more than once while the tray comes up (each
  // time under a new name); a request that reached a name already gone is
  // asked again of the newest.
  const ask = (op, extra) => waitFor(() => request(op, extra).catch((e) => {
    if (/NoReply|ServiceUnknown|UnknownObject|no tray item/.test(e.message)) return null;
    throw e;
  }), { timeout: 10_000, what: `the tray watcher's answer to ${op}` });
  return {
    address: bus,
    registered: () => messages.some((m) => m.registered),
    registrations: () => messages.filter((m) => m.registered).map((m) => m.registered),
    layout: async () => (await ask('layout')).layout,
    item: async () => (await ask('item')).item,
    // The item's properties and how long the item took to answer the one
    // D-Bus call that asked for them; no properties when it gave no answer
    // within `limit` ms.
    timedItem: async (limit = 2_000) => {
      const { item, ms } = await ask('timed-item', { limit: limit / 1000 });
      return { item, ms };
    },
    // Never asked twice: a repeated click would act twice. The item may
    // leave the bus before it answers (Quit), which counts as clicked.
    click: async (label) => {
      await ask('layout');
      return request('click', { label }).catch((e) => {
        if (!/NoReply/.test(e.message)) throw e;
      });
    },
  };
}

export async function freePort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// The calls playwright makes on connecting that Qt WebEngine's DevTools
// server refuses ("Browser context management is not supported"); they set
// up what these tests never use, so they are answered here as done.
const UNSUPPORTED = new Set(['Browser.setDownloadBehavior']);

// A DevTools relay in front of the web engine's own, passing everything
// else through unchanged. Resolves with the relay's WebSocket address.
async function devtoolsRelay(t, port) {
  const { webSocketDebuggerUrl } = await (await fetch(`http://127.0.0.1:${port}/json/version`)).json();
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await once(server, 'listening');
  defer(t, () => new Promise((r) => server.close(r)));
  server.on('connection', (client) => {
    const upstream = new WebSocket(webSocketDebuggerUrl, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
    const early = [];
    upstream.on('open', () => early.splice(0).forEach((m) => upstream.send(m)));
    upstream.on('message', (data) => client.send(data.toString()));
    upstream.on('close', () => client.close());
    upstream.on('error', () => client.close());
    client.on('close', () => upstream.close());
    client.on('message', (data) => {
      const text = data.toString();
      const message = JSON.parse(text);
      if (UNSUPPORTED.has(message.method)) {
        client.send(JSON.stringify({ id: message.id, ...(message.sessionId ? { sessionId: message.sessionId } : {}), result: {} }));
      } else if (upstream.readyState === WebSocket.OPEN) {
        upstream.send(text);
      } else {
        early.push(text);
      }
    });
  });
  return `ws://127.0.0.1:${server.address().port}/`;
}

// Folders of one user of the application: home (with the state directory
// ".veltor" in it), config, data, cache and runtime.
export async function makeHome(t) {
  const home = await tempDir(t, 'veltora-e2e-home-');
  const dirs = { home, config: join(home, 'config'), data: join(home, 'data'), cache: join(home, 'cache'),
    runtime: join(home, 'run') };
  for (const d of [dirs.config, dirs.data, dirs.cache]) await mkdir(d, { recursive: true });
  await mkdir(dirs.runtime, { recursive: true, mode: 0o700 });
  return { ...dirs, stateDir: join(home, '.veltor') };
}

const withoutUnset = (env) => Object.fromEntries(Object.entries(env).filter(([, value]) => value !== undefined));

// Starts `veltora` with `args`. Resolves once it said it runs (unless
// `waitRunning` is false), with its process, its folders and a way to
// reach its pages.
export async function startDesktop(t, { display, bus, home, relay, args = [], env = {}, waitRunning = true,
  bin = desktopBin } = {}) {
  const port = await freePort();
  const inherited = Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => !name.startsWith('VELTORA_') && !name.startsWith('XDG_') && !name.startsWith('DBUS_') &&
      name !== 'DISPLAY' && name !== 'WAYLAND_DISPLAY'));
  // A variable given as undefined is left unset.
  const child = new Child('veltora', bin, args, {
    env: withoutUnset({
      ...inherited,
      DISPLAY: display,
      QT_QPA_PLATFORM: 'xcb',
      DBUS_SESSION_BUS_ADDRESS: bus.address,
      HOME: home.home,
      XDG_CONFIG_HOME: home.config,
      XDG_DATA_HOME: home.data,
      XDG_CACHE_HOME: home.cache,
      XDG_RUNTIME_DIR: home.runtime,
      // The tests run as root on CI machines, where Chromium's sandbox
      // refuses to start.
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      ...(relay ? { VELTORA_SERVER: relay.ws } : { VELTORA_SERVER: 'ws://127.0.0.1:9/ws' }),
      VELTORA_STUN: 'stun:127.0.0.1:9',
      ...env,
    }),
  });
  defer(t, () => child.stop({ grace: 3_000 }));
  const app = {
    child,
    home,
    port,
    stateDir: env.VELTORA_STATE_DIR ?? home.stateDir,
    exitCode: () => child.exited.then(() => child.proc.exitCode),
    log: () => readFile(join(env.VELTORA_STATE_DIR ?? home.stateDir, 'desktop.log'), 'utf8').catch(() => ''),
    // The page of window "main" over the web engine's DevTools port.
    async mainPage() {
      await waitFor(() => fetch(`http://127.0.0.1:${port}/json/version`).then((r) => r.ok, () => false),
        { timeout: 20_000, what: () => `the DevTools port of veltora:\n${child.output()}` });
      const browser = await chromium.connectOverCDP(await devtoolsRelay(t, port));
      defer(t, () => browser.close().catch(() => {}));
      const page = await waitFor(() => browser.contexts().flatMap((c) => c.pages())
        .find((p) => p.url().startsWith('veltora://localhost')), { timeout: 20_000, what: 'the main page' });
      await page.waitForFunction(() => window.__VELTORA__ !== undefined, null, { timeout: 20_000 });
      return page;
    },
  };
  if (waitRunning) {
    await waitFor(async () => {
      if (!child.running()) throw new Error(`veltora exited early (${child.proc.exitCode}):\n${child.output()}`);
      return /Veltora is running/.test(await app.log()) || child.hasLine(/Veltora is running/);
    }, { timeout: 30_000, what: () => `veltora to run:\n${child.output()}` });
  }
  return app;
}

// Whether a window titled exactly "Veltora" is mapped on `display`.
export async function mainWindowMapped(display) {
  return (await mappedWindows(display, '--name', '^Veltora$')).length > 0;
}

// The ids of the mapped windows on `display` that `xdotool search` finds
// with `criteria`.
export async function mappedWindows(display, ...criteria) {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', ...criteria],
      { env: { ...process.env, DISPLAY: display } });
    return stdout.trim().split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool exits 1 when nothing matches
  }
}

// The geometry of the window titled "Veltora", from xwininfo.
export async function mainWindowGeometry(display) {
  const { stdout } = await run('xwininfo', ['-name', 'Veltora'], { env: { ...process.env, DISPLAY: display } });
  const field = (name) => Number(stdout.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'),
    height: field('Height'), mapState: stdout.match(/Map State:\s+(\w+)/)[1] };
}

export const randomDeviceId = () => String(randomInt(100_000_000, 1_000_000_000));

const closeWindowBin = process.env.VELTORA_CLOSE_WINDOW_BIN ?? join(buildDir, 'tests/veltora-test-close-window');

// Asks the X window `id` to close as a window manager would (WM_DELETE_WINDOW).
export async function closeWindow(display, id) {
  await run(closeWindowBin, [id], { env: { ...process.env, DISPLAY: display } });
}

// Gives window "main" the keyboard focus, as a window manager would on a
// click; the page's document has the focus from then on.
export async function focusMainWindow(display) {
  const [id] = await mappedWindows(display, '--name', '^Veltora$');
  await run('xdotool', ['windowfocus', '--sync', id], { env: { ...process.env, DISPLAY: display } });
}

// Asks window "main" to close as a window manager would.
export async function closeMainWindow(display) {
  const env = { ...process.env, DISPLAY: display };
  const { stdout } = await run('xdotool', ['search', '--name', '^Veltora$'], { env });
  for (const id of stdout.trim().split('\n').filter(Boolean)) await closeWindow(display, id);
}

// `pid` and every process below it (the web engine's zygote and renderers).
export async function processTree(pid) {
  const parents = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => null);
    // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
    if (stat) parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) {
    for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  }
  return tree;
}

// Whether a renderer of the web engine runs below `pid`: the engine is up
// and a page is loading.
export async function rendererRuns(pid) {
  for (const p of await processTree(pid)) {
    // A renderer forked from the zygote writes its own title over the
    // zygote's arguments, blank-separated.
    const cmdline = await readFile(`/proc/${p}/cmdline`, 'utf8').catch(() => '');
    if (/(^|[\s\0])--type=renderer([\s\0]|$)/.test(cmdline)) return true;
  }
  return false;
}

// The TCP ports on which `pids` listen, from the sockets they hold.
export async function listeningPorts(pids) {
  const inodes = new Set();
  for (const pid of pids) {
    const fds = await readdir(`/proc/${pid}/fd`).catch(() => []);
    for (const fd of fds) {
      const link = await readlink(`/proc/${pid}/fd/${fd}`).catch(() => '');
      const match = link.match(/^socket:\[(\d+)\]$/);
      if (match) inodes.add(match[1]);
    }
  }
  const ports = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of (await readFile(table, 'utf8').catch(() => '')).split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      // local address, state (0A: listening), inode
      if (fields.length > 9 && fields[3] === '0A' && inodes.has(fields[9])) {
        ports.push(parseInt(fields[1].split(':')[1], 16));
      }
    }
  }
  return ports;
}
