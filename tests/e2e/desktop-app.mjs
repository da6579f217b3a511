// The desktop application under test: the real `veltora` on an Xvfb of the
// test's own, with a private session bus that a small StatusNotifierWatcher
// (tray-watcher.py) serves, temporary home, config and runtime folders, and
// its web engine's DevTools port for reaching its pages with playwright.
import { execFile } from 'node:child_process';
import { randomInt } from 'node:crypto';
import { mkdir, readFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

import { Child, defer, tempDir, waitFor } from './harness.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const repoRoot = resolve(here, '../..');
const buildDir = process.env.VELTORA_BUILD_DIR ?? join(repoRoot, 'build');
export const desktopBin = process.env.VELTORA_DESKTOP_BIN ?? join(buildDir, 'apps/desktop/veltora');

// A private session bus with the test's tray watcher on it.
export async function startBus(t) {
  const child = new Child('tray-watcher', 'dbus-run-session', ['--', 'python3', join(here, 'tray-watcher.py')],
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
  return {
    address: bus,
    registered: () => messages.some((m) => m.registered),
    layout: async () => (await request('layout')).layout,
    item: async () => (await request('item')).item,
    click: (label) => request('click', { label }),
  };
}

async function freePort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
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

// Starts `veltora` with `args`. Resolves once it said it runs (unless
// `waitRunning` is false), with its process, its folders and a way to
// reach its pages.
export async function startDesktop(t, { display, bus, home, relay, args = [], env = {}, waitRunning = true } = {}) {
  const port = await freePort();
  const inherited = Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => !name.startsWith('VELTORA_') && !name.startsWith('XDG_') && !name.startsWith('DBUS_') &&
      name !== 'DISPLAY' && name !== 'WAYLAND_DISPLAY'));
  const child = new Child('veltora', desktopBin, args, {
    env: {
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
    },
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
      const browser = await waitFor(() => chromium.connectOverCDP(`http://127.0.0.1:${port}`).catch(() => null),
        { timeout: 20_000, what: () => `the DevTools port of veltora:\n${child.output()}` });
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
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Veltora$'],
      { env: { ...process.env, DISPLAY: display } });
    return stdout.trim().length > 0;
  } catch {
    return false;  // xdotool exits 1 when nothing matches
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

// Asks window "main" to close as a window manager would (WM_DELETE_WINDOW).
export async function closeMainWindow(display) {
  const env = { ...process.env, DISPLAY: display };
  const { stdout } = await run('xdotool', ['search', '--name', '^Veltora$'], { env });
  for (const id of stdout.trim().split('\n').filter(Boolean)) await run(closeWindowBin, [id], { env });
}
