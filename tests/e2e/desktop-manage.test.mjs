// Managing this device in the real desktop application on an X server: the
// dashboard's switches change the running host, as the relay sees; with
// approval on a viewer's connect opens the approval window, whose answer
// admits or refuses the viewer, which sharing off or the host's deadline
// withdraw, and which moves when dragged by its page's drag regions; the AI
// access panel enrols an agent that then works over "ctl" until the panel
// revokes it; a switch never makes the window or the tray wait for the host
// task it ends.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { constants, open, readFile, rm, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { makeHome, mappedWindows, startBus, startDesktop } from './desktop-app.mjs';
import { appPage } from './devtools-page.mjs';
import {
  connectViewer, defer, openViewer, startBrowser, startRelay, startXvfb, tempDir, viewerState, waitConnected, waitFor,
} from './harness.mjs';
import { openApp, startViewerRelay, waitPeer } from './viewer-app.mjs';

const run = promisify(execFile);
const TITLE = 'Veltora connection request';

// The approval windows mapped on the display, with what xwininfo and xprop say of them.
async function approvalWindows(display) {
  const env = { ...process.env, DISPLAY: display };
  const windows = [];
  for (const id of await mappedWindows(display, '--name', `^${TITLE}$`)) {
    let info;
    let props;
    try {
      info = (await run('xwininfo', ['-id', id], { env })).stdout;
      props = (await run('xprop', ['-id', id], { env })).stdout;
    } catch {
      continue;  // closed since the search
    }
    const field = (name) => Number(info.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
    const motif = props.match(/_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = ([\d, x]+)/)?.[1].split(',').map((v) => Number(v.trim()));
    windows.push({
      id, width: field('Width'), height: field('Height'), x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'),
      above: /_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE/.test(props),
      // The flags say decorations are given, and they are none.
      undecorated: motif !== undefined && (motif[0] & 2) !== 0 && motif[2] === 0,
      role: props.match(/WM_WINDOW_ROLE\(STRING\) = "([^"]*)"/)?.[1] ?? null,
    });
  }
  return windows;
}

// The application on a display of its own, registered with `relay`, and the
// page of its main window once the dashboard shows. `env` adds to the
// application's environment.
async function desktopWorld(t, relay, env = {}) {
  const display = await startXvfb(t, '1920x1080x24');
  const bus = await startBus(t);
  const home = await makeHome(t);
  const app = await startDesktop(t, { display, bus, home, relay, env });
  const deviceId = (await readFile(join(app.stateDir, 'device_id'), 'utf8')).trim();
  await relay.child.waitForLine(new RegExp(`device ${deviceId} registered`), 20_000);
  const main = await appPage(app, null, 'vx-this-device section');
  defer(t, () => main.close());
  return { display, bus, home, app, deviceId, main };
}

// Clicks the switch row titled `title` on the main page.
function flip(main, title) {
  return main.evaluate(`[...document.querySelectorAll('vx-switch')]
    .find((s) => s.textContent.includes(${JSON.stringify(title)})).querySelector('input').click()`);
}

// How many lines of `relay`'s log match `pattern`.
const seen = (relay, pattern) => relay.child.lines.filter((line) => pattern.test(line)).length;

test('with approval on, a connect opens the approval window; Allow admits, sharing off withdraws, Deny refuses',
  async (t) => {
    const display = await startXvfb(t, '1920x1080x24');
    const bus = await startBus(t);
    const home = await makeHome(t);
    const relay = await startViewerRelay(t);
    const app = await startDesktop(t, { display, bus, home, relay });
    const deviceId = (await readFile(join(app.stateDir, 'device_id'), 'utf8')).trim();
    await relay.child.waitForLine(new RegExp(`device ${deviceId} registered`), 20_000);

    // The dashboard's switch turns approval on; the host follows without a restart.
    const main = await appPage(app, null, 'vx-this-device section');
    t.after(() => main.close());
    assert.equal(await main.text('vx-this-device .value'), `${deviceId.slice(0, 3)} ${deviceId.slice(3, 6)} ${deviceId.slice(6)}`);
    await flip(main, 'Ask me before each connection');
    await waitFor(async () => (await main.invoke('host_info')).requireApproval === true, { what: 'approval on' });
    const settings = JSON.parse(await readFile(join(app.stateDir, 'desktop.json'), 'utf8'));
    assert.equal(settings.require_approval, true);
    const info = await main.invoke('host_info');
    assert.deepEqual(Object.keys(info), ['deviceId', 'password', 'sharing', 'serverUrl', 'autostart', 'registered',
      'inSession', 'screenPermission', 'requireApproval', 'agentSession', 'activity', 'agentActivity', 'receivedDir',
      'version', 'platform']);
    assert.equal(info.platform, 'linux');

    const { browser } = await startBrowser(t);
    const connect = async () => {
      const { page } = await openApp(browser, relay);
      await page.evaluate((id) => window.vx.peer.connect(id), deviceId);
      await waitPeer(page, (s) => s.phase === 'auth', { what: 'the password form' });
      await page.evaluate((pw) => window.vx.peer.submitPassword(pw), info.password);
      return page;
    };

    // 1: Allow admits the viewer.
    const first = await connect();
    await waitFor(async () => (await approvalWindows(display)).length === 1, { timeout: 20_000, what: 'the approval window' });
    const [win] = await approvalWindows(display);
    assert.deepEqual([win.width, win.height, win.above, win.undecorated], [440, 348, true, true]);
    assert.deepEqual([win.x, win.y], [(1920 - 440) / 2, (1080 - 348) / 2]);
    const one = await appPage(app, 1, 'vx-approve .badge');
    assert.equal(await one.evaluate('document.title'), TITLE);
    assert.equal(await one.text('vx-approve h1'), 'Someone wants to control this device');
    await one.click('vx-approve .foot .primary');
    await waitPeer(first, (s) => s.phase === 'connected', { timeout: 20_000, what: 'the allowed viewer' });
    await waitFor(async () => (await approvalWindows(display)).length === 0, { what: 'the window closed after the answer' });
    one.close();
    await first.close();

    // 2: sharing off while the prompt is open withdraws it at once.
    const second = await connect();
    await waitFor(async () => (await approvalWindows(display)).length === 1, { timeout: 20_000, what: 'the second window' });
    const two = await appPage(app, 2, 'vx-approve .badge');
    two.close();
    await flip(main, 'Allow remote access');
    await waitFor(async () => (await approvalWindows(display)).length === 0, { what: 'the window withdrawn' });
    assert.equal(await main.invoke('approval_info', { id: 2 }), null);
    await second.close();
    await flip(main, 'Allow remote access');
    await relay.child.waitForLine(new RegExp(`device ${deviceId} registered`), 20_000);

    // 3: Deny refuses with the host's text.
    const third = await connect();
    await waitFor(async () => (await approvalWindows(display)).length === 1, { timeout: 20_000, what: 'the third window' });
    const three = await appPage(app, 3, 'vx-approve .badge');
    await three.click('vx-approve .foot .btn:not(.primary)');
    await waitPeer(third, (s) => s.phase === 'failed', { timeout: 20_000, what: 'the refusal' });
    const heard = await third.evaluate(() => window.e2e.signals.filter((m) => m.dir === 'in').map((m) => m.text));
    assert.ok(heard.some((text) => JSON.parse(text).message === 'connection was not approved on the device'),
      heard.join('\n'));
    await waitFor(async () => (await approvalWindows(display)).length === 0, { what: 'the third window closed' });
    three.close();
    await third.close();
    const activity = (await main.invoke('host_info')).activity.map((e) => e.kind);
    assert.deepEqual(activity.filter((k) => ['approved', 'denied'].includes(k)), ['denied', 'approved']);
  });

test('a requester that leaves while asked takes its window with it, and the next viewer is served at once',
  async (t) => {
    const relay = await startViewerRelay(t);
    const { display, deviceId, main } = await desktopWorld(t, relay);
    await flip(main, 'Ask me before each connection');
    await waitFor(async () => (await main.invoke('host_info')).requireApproval === true, { what: 'approval on' });
    const { password } = await main.invoke('host_info');
    const { browser } = await startBrowser(t);
    const { page: leaving } = await openApp(browser, relay);
    const { page: next } = await openApp(browser, relay);
    await leaving.evaluate((id) => window.vx.peer.connect(id), deviceId);
    await waitPeer(leaving, (s) => s.phase === 'auth', { what: 'the password form' });
    await leaving.evaluate((pw) => window.vx.peer.submitPassword(pw), password);
    await waitFor(async () => (await approvalWindows(display)).length === 1, { timeout: 20_000, what: 'the approval window' });

    await leaving.evaluate(() => window.vx.peer.disconnect());
    const left = Date.now();
    await next.evaluate((id) => window.vx.peer.connect(id), deviceId);
    // Well before the host's 45 s would have ended the question.
    await waitPeer(next, (s) => s.phase === 'auth', { timeout: 20_000, what: 'the password form of the next viewer' });
    t.diagnostic(`the next viewer had its password form ${Date.now() - left} ms after the first left`);
    await waitFor(async () => (await approvalWindows(display)).length === 0, { what: 'the window withdrawn' });
    assert.equal(await main.invoke('approval_info', { id: 1 }), null);
    const records = (await main.invoke('host_info')).activity.map((e) => `${e.kind}: ${e.detail}`);
    assert.ok(records.includes('denied: the requester left before an answer'), records.join('\n'));
    assert.ok(!records.some((r) => r.startsWith('approval_timeout')), records.join('\n'));
  });

test("the window moves when dragged by its drag regions only, and the host's deadline refuses the viewer and closes it",
  async (t) => {
    const relay = await startRelay(t);
    const { display, app, deviceId, main } = await desktopWorld(t, relay);
    await flip(main, 'Ask me before each connection');
    await waitFor(async () => (await main.invoke('host_info')).requireApproval === true, { what: 'approval on' });
    const { password } = await main.invoke('host_info');
    const { browser } = await startBrowser(t);
    const viewer = await openViewer(browser, relay);
    await connectViewer(viewer, { deviceId, password });
    await waitFor(async () => (await approvalWindows(display)).length === 1, { timeout: 20_000, what: 'the approval window' });
    const page = await appPage(app, 1, 'vx-approve .badge');

    // The page counts what reaches it, so that each step waits until the
    // shell has passed the pointer on.
    await page.evaluate(`window.seen = { down: 0, move: 0 };
      addEventListener('mousedown', () => seen.down++, true);
      addEventListener('mousemove', () => seen.move++, true);`);
    const env = { ...process.env, DISPLAY: display };
    const xdotool = (...args) => run('xdotool', args.map(String), { env });
    const counts = () => page.evaluate('({ ...window.seen })');
    const where = async () => {
      const [win] = await approvalWindows(display);
      return [win.x, win.y];
    };
    const cases = [
      { grab: 'vx-approve [role=timer]', moves: false, why: 'the countdown is no drag region' },
      { grab: 'vx-approve .bar .close', moves: false, why: 'a button inside a drag region is not one' },
      { grab: 'vx-approve h1', moves: true, why: 'text inside the body drags it' },
      { grab: 'vx-approve .bar .device', moves: true, why: 'a marked element drags it' },
    ];
    // Presses at the pointer's place; resolves once the shell has handled
    // whatever the press asked of it (the page's answers come in order).
    const press = async () => {
      const before = await counts();
      await xdotool('mousedown', 1);
      await waitFor(async () => (await counts()).down > before.down, { what: 'the press to reach the page' });
      await page.invoke('approval_info', { id: 1 });
      return counts();
    };
    for (const { grab, moves, why } of cases) {
      const [x, y] = await where();
      const [cx, cy] = await page.evaluate(`(() => {
        const r = document.querySelector(${JSON.stringify(grab)}).getBoundingClientRect();
        return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
      })()`);
      const hover = await counts();
      await xdotool('mousemove', x + cx, y + cy);
      await waitFor(async () => (await counts()).move > hover.move, { what: `the pointer over ${grab}` });
      const pressed = await press();
      const [dx, dy] = [100 - x, 80 - y];
      await xdotool('mousemove', x + cx + dx, y + cy + dy);
      if (moves) {
        await waitFor(async () => (await where()).join() === [x + dx, y + dy].join(),
          { what: `the window dragged by ${grab} (${why})` });
        await xdotool('mouseup', 1);
        // Back where it was, for the next case.
        await press();
        await xdotool('mousemove', x + cx, y + cy);
        await waitFor(async () => (await where()).join() === [x, y].join(), { what: 'the window dragged back' });
      } else {
        await waitFor(async () => (await counts()).move > pressed.move, { what: `the move after pressing ${grab}` });
        assert.deepEqual(await where(), [x, y], why);
      }
      await xdotool('mouseup', 1);
    }
    assert.equal(await main.invoke('approval_info', { id: 1 }) !== null, true, 'dragging answered nothing');

    // Nobody answers: the host gives up after its 45 seconds, refuses the
    // viewer and the window goes with the request.
    await waitFor(async () => (await viewerState(viewer)).errors.includes('host: connection was not approved on the device'),
      { timeout: 70_000, what: () => `the refusal\n${app.child.output()}` });
    await waitFor(async () => (await approvalWindows(display)).length === 0, { what: 'the window closed' });
    assert.equal(await main.invoke('approval_info', { id: 1 }), null);
    const kinds = (await main.invoke('host_info')).activity.map((e) => e.kind);
    assert.equal(kinds[0], 'approval_timeout', kinds.join());
  });

test('the AI access panel enrols an agent whose code admits it over "ctl", lists what it did and revokes it mid-session',
  async (t) => {
    const relay = await startRelay(t);
    const { app, deviceId, main } = await desktopWorld(t, relay);
    await main.click('vx-ai-access .add');
    await waitFor(() => main.evaluate(`document.querySelector('#agent-name')?.value === 'claude'`),
      { what: 'the form with its suggested name' });
    await main.click('vx-ai-access form button[type=submit]');
    const command = await waitFor(() => main.text('vx-ai-access .command'), { what: 'the connect command' });
    assert.match(command, /^veltor add vxk1\.[A-Za-z0-9_-]+$/);
    const encoded = command.slice('veltor add vxk1.'.length);
    const code = JSON.parse(Buffer.from(encoded, 'base64url').toString('utf8'));
    const [stored, ...others] = JSON.parse(await readFile(join(app.stateDir, 'agents.json'), 'utf8'));
    assert.equal(others.length, 0);
    assert.deepEqual(Object.keys(code), ['cred', 'device', 'name', 'server', 'token', 'v']);
    assert.deepEqual(code, { cred: stored.id, device: deviceId, name: 'claude', server: relay.ws, token: stored.token, v: 1 });
    assert.deepEqual(stored.scopes, ['exec', 'files', 'view', 'input']);
    assert.equal(stored.expires - stored.created, 24 * 3600);

    // The agent's side, from nothing but the code.
    const { browser } = await startBrowser(t);
    const agent = await openViewer(browser, relay);
    await connectViewer(agent, { deviceId: code.device, cred: code.cred, token: code.token, headless: true });
    await waitConnected(agent, app, ['ctl'], 20_000);
    const ctl = (request) => agent.evaluate((r) => window.viewer.ctl(r), request);
    const { reply: hello } = await ctl({ op: 'hello' });
    assert.deepEqual([hello.agent, hello.device_id, [...hello.scopes].sort()], ['claude', deviceId, [...stored.scopes].sort()]);
    assert.equal((await ctl({ op: 'exec', command: 'true', shell: 'sh' })).reply.exit_code, 0);
    await waitFor(async () => (await main.text('vx-ai-access .chip')) === 'claude is connected', { what: 'the chip' });

    // "What agents did", from the activity log.
    const didList = () => main.evaluate(`[...document.querySelectorAll('vx-ai-access details.log li .what')]
      .map((e) => e.textContent.replace(/\\s+/g, ' ').trim())`);
    await waitFor(async () => (await didList()).includes('claude exec: true'), { what: 'the exec in the list' });

    // Revoking takes two presses and ends the live session.
    const revoke = 'vx-ai-access .agent button';
    await main.click(revoke);
    await waitFor(async () => (await main.text(revoke)) === 'Confirm', { what: 'the confirmation' });
    assert.equal(JSON.parse(await readFile(join(app.stateDir, 'agents.json'), 'utf8')).length, 1, 'one press revokes nothing');
    await main.click(revoke);
    await waitFor(async () => (await didList()).includes('claude session ended: credential revoked or expired'),
      { what: 'the end in the list' });
    // The host closes the session without a word; the agent's side sees its
    // connection go.
    await waitFor(async () => (await viewerState(agent)).connectionState !== 'connected',
      { timeout: 30_000, what: () => `the agent's connection to go\n${app.child.output()}` });
    assert.deepEqual(JSON.parse(await readFile(join(app.stateDir, 'agents.json'), 'utf8')), []);
    assert.equal(await main.evaluate(`document.querySelectorAll('vx-ai-access .agent').length`), 0);
    const info = await main.invoke('host_info');
    assert.equal(info.agentSession, null);
    const records = info.activity.filter((e) => e.kind.startsWith('agent_')).map((e) => [e.kind, e.origin, e.detail]);
    assert.deepEqual(records, [['agent_revoked', 'claude', ''], ['agent_enrolled', 'claude', 'scopes: exec,files,view,input']]);
  });

test('each switch of the dashboard changes the running host, as the relay and the next viewer see', async (t) => {
  const relay = await startRelay(t);
  const other = await startRelay(t);
  const { home, app, deviceId, main } = await desktopWorld(t, relay);
  const registered = new RegExp(`device ${deviceId} registered`);
  const offline = new RegExp(`device ${deviceId} went offline`);
  const count = (r, pattern, n, what) => waitFor(() => seen(r, pattern) === n,
    { timeout: 20_000, what: () => `${what}\n--- relay said:\n${r.child.output()}` });

  // Remote access off closes the host's connection; on registers it again.
  await flip(main, 'Allow remote access');
  await count(relay, offline, 1, 'the host gone offline');
  await waitFor(async () => (await main.text('vx-this-device .chip')) === 'Remote access off', { what: 'the chip off' });
  await flip(main, 'Allow remote access');
  await count(relay, registered, 2, 'the host registered again');

  // A new password: the host registers again, and only the new one admits.
  const old = (await main.invoke('host_info')).password;
  const renew = 'vx-this-device button[aria-label="Generate a new password"]';
  await main.click(renew);
  await waitFor(async () => (await main.text(renew)) === 'Confirm', { what: 'the confirmation' });
  await main.click(renew);
  await count(relay, registered, 3, 'the host registered with the new password');
  const { password } = await main.invoke('host_info');
  assert.notEqual(password, old);
  assert.equal((await readFile(join(app.stateDir, 'password'), 'utf8')).trim(), password);
  await main.click('vx-this-device .field .btn.ghost');
  await waitFor(async () => (await main.text('vx-this-device .field:nth-of-type(2) .value')) ===
    `${password.slice(0, 4)}-${password.slice(4)}`.toUpperCase(), { what: 'the new password shown' });
  const { browser } = await startBrowser(t);
  const stale = await openViewer(browser, relay);
  await connectViewer(stale, { deviceId, password: old });
  await waitFor(async () => (await viewerState(stale)).errors.some((e) => e.startsWith('the host asked again')),
    { what: 'the old password refused' });
  await stale.close();

  // Approval needs no restart: the next admission follows the switch.
  await flip(main, 'Ask me before each connection');
  await waitFor(async () => (await main.invoke('host_info')).requireApproval === true, { what: 'approval on' });
  const asked = await openViewer(browser, relay);
  await connectViewer(asked, { deviceId, password });
  await waitFor(() => main.invoke('approval_info', { id: 1 }), { timeout: 20_000, what: 'the request' });
  await main.invoke('approval_answer', { id: 1, allow: false });
  await waitFor(async () => (await viewerState(asked)).errors.includes('host: connection was not approved on the device'),
    { what: 'the refusal' });
  await asked.close();
  await flip(main, 'Ask me before each connection');
  await waitFor(async () => (await main.invoke('host_info')).requireApproval === false, { what: 'approval off' });
  const admitted = await openViewer(browser, relay);
  await connectViewer(admitted, { deviceId, password });
  await waitConnected(admitted, app, ['input'], 20_000);
  assert.equal(await main.invoke('approval_info', { id: 2 }), null, 'nobody was asked');
  assert.equal(seen(relay, registered), 3, 'approval restarted nothing');
  assert.deepEqual(JSON.parse(await readFile(join(app.stateDir, 'desktop.json'), 'utf8')).require_approval, false);

  // Start at login: the autostart entry comes and goes.
  const entry = join(home.config, 'autostart', 'veltora.desktop');
  await flip(main, 'Start at login');
  await waitFor(() => readFile(entry, 'utf8').then((text) => /^Exec=.* --minimized$/m.test(text), () => false),
    { what: 'the autostart entry' });
  await flip(main, 'Start at login');
  await waitFor(() => stat(entry).then(() => false, () => true), { what: 'the autostart entry removed' });

  // A new server address from the settings sheet moves the host there.
  const before = seen(relay, offline);
  await main.click('vx-connect .server');
  await waitFor(() => main.evaluate(`document.querySelector('vx-settings-sheet dialog')?.open === true`),
    { what: 'the settings sheet' });
  await main.evaluate(`{
    const input = document.querySelector('#settings-server-url');
    input.value = ${JSON.stringify(other.ws)};
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }`);
  await main.click('vx-settings-sheet .save');
  await count(other, registered, 1, 'the host registered with the other relay');
  await count(relay, offline, before + 1, 'the host gone from the first relay');
  assert.equal((await main.invoke('host_info')).serverUrl, other.ws);
  assert.equal(JSON.parse(await readFile(join(app.stateDir, 'desktop.json'), 'utf8')).server_url, other.ws);
});

// The test build holds each host task's end, where the task drops its
// signalling connection, until the test releases it: a teardown as slow as
// the test likes. The FIFO it waits on goes with the test, and with it the
// holding.
async function taskEndHold(t) {
  const fifo = join(await tempDir(t, 'veltora-e2e-hold-'), 'task-end');
  await run('mkfifo', [fifo]);
  // Opened for writing and closed: the end held on the other side goes on.
  // Fails when nothing is held.
  const release = async () => (await open(fifo, constants.O_WRONLY | constants.O_NONBLOCK)).close();
  return {
    env: { VELTORA_TEST_HOLD_TASK_END: fifo },
    release,
    async stop() {
      await release().catch(() => {});
      await rm(fifo, { force: true });
    },
  };
}

test('a switch answers while the host task it ends is still ending: the page, its commands, and the tray over D-Bus within 50 ms',
  async (t) => {
    const relay = await startRelay(t);
    const other = await startRelay(t);
    const hold = await taskEndHold(t);
    const { app, bus, deviceId, main } = await desktopWorld(t, relay, hold.env);
    defer(t, () => hold.stop());
    const registered = new RegExp(`device ${deviceId} registered`);
    const logged = async (pattern) => ((await app.log()).match(pattern) ?? []).length;
    const HELD = /holding the host task's end/g;
    const RELEASED = /released the host task's end/g;
    const remoteAccess = (layout) => layout.children.find((c) => c.props.label === 'Allow remote access')
      ?.props['toggle-state'];
    let slowest = { ms: 0, what: 'nothing' };
    const timed = async (what, ask) => {
      const start = performance.now();
      const answer = await ask();
      const ms = performance.now() - start;
      if (ms > slowest.ms) slowest = { ms, what };
      return answer;
    };

    const switches = [
      { name: 'remote access off, then on', commands: [['set_sharing', { on: false }], ['set_sharing', { on: true }]],
        server: relay },
      { name: 'another server', commands: [['set_server_url', { url: other.ws }]], server: other },
      { name: 'a new password', commands: [['regenerate_password']], server: other },
    ];
    for (const s of switches) {
      const held = await logged(HELD);
      const released = await logged(RELEASED);
      const registrations = seen(s.server, registered);
      for (const [command, args] of s.commands) {
        const reply = timed(command, () => main.invoke(command, args));
        reply.catch(() => {});  // awaited below, where a failure counts
        // The old task has begun to end, and stays there.
        await waitFor(async () => (await logged(HELD)) === held + 1,
          { timeout: 20_000, what: () => `the old task's end held after ${command}\n${app.child.output()}` });
        // Asked of the tray while the old task is held: the main thread that
        // switched hosting answers at once, not when the old task has ended.
        const { item, ms } = await bus.timedItem();
        if (ms > slowest.ms) slowest = { ms, what: 'the tray item\'s properties over D-Bus' };
        assert.ok(item && ms <= 50,
          `${s.name} (${command}): the tray answered ${item ? `in ${Math.round(ms)} ms` : 'nothing'} over D-Bus ` +
          'while the old host task was ending; at most 50 ms');
        const sharing = args?.on ?? true;
        await waitFor(async () => remoteAccess(await timed('the tray menu', () => bus.layout())) === (sharing ? 1 : 0),
          { what: `the tray's "Allow remote access" ${sharing ? 'checked' : 'unchecked'} (${s.name})` });
        await reply;
        const info = await timed('host_info', () => main.invoke('host_info'));
        assert.equal(await logged(RELEASED), released, `${s.name}: the old task was still ending`);
        const shownId = `${deviceId.slice(0, 3)} ${deviceId.slice(3, 6)} ${deviceId.slice(6)}`;
        assert.ok(JSON.stringify(item.ToolTip).includes(shownId), JSON.stringify(item.ToolTip));
        assert.equal(info.sharing, sharing);
        assert.equal(info.registered, false, `${s.name}: no new task before the old one has ended`);
      }
      await hold.release();
      await waitFor(() => seen(s.server, registered) === registrations + 1,
        { timeout: 20_000, what: () => `${s.name}: the new task registered\n--- relay said:\n${s.server.child.output()}` });
      await waitFor(async () => (await main.invoke('host_info')).registered, { what: `${s.name}: registered` });
    }
    t.diagnostic(`slowest answer while an old host task was ending: ${Math.round(slowest.ms)} ms (${slowest.what})`);
  });
