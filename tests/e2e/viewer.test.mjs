// The web interface's connection engine, built from its sources, against the
// real host through the relay in headless Chromium: admission with the
// password, the answer's MAC, the picture, a wrong password, a host that goes
// away and comes back, and a server that cannot be reached.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { PASSWORD, startBrowser, startHost, waitFor } from './harness.mjs';
import {
  openApp, pausedContext, peerState, sentSignals, startViewerRelay, waitPeer, waitPicture,
} from './viewer-app.mjs';

const WRONG_PASSWORD_TEXT = 'Incorrect password. Check it and try again.';

// A loopback port that nothing listens on (just released by us).
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function connectWithPassword(page, host, typedId) {
  await page.evaluate((id) => window.vx.peer.connect(id), typedId);
  await waitPeer(page, (s) => s.phase === 'auth', { what: 'the password form', host });
  await page.evaluate((pw) => window.vx.peer.submitPassword(pw), PASSWORD);
  return waitPeer(page, (s) => s.phase === 'connected' && s.inputReady && s.syncReady,
    { what: 'connected with "input" and "sync" open', host });
}

test('the built page proves the password, answers with its MAC and decodes the picture', async (t) => {
  const relay = await startViewerRelay(t);
  const host = await startHost(t, relay);
  const { browser } = await startBrowser(t);
  const { page, problems } = await openApp(browser, relay);

  const grouped = host.deviceId.replace(/(\d{3})(?=\d)/g, '$1 ');
  const state = await connectWithPassword(page, host, grouped);
  assert.equal(state.deviceId, host.deviceId);
  assert.equal(state.reason, null);
  await host.child.waitForLine(/answer received/);
  assert.ok(!host.child.hasLine(/rejected answer/), host.child.output());

  const picture = await waitPicture(page, host);
  assert.deepEqual([picture.width, picture.height], [1280, 720]);

  const sent = await sentSignals(page);
  assert.deepEqual(sent.slice(0, 3).map((m) => m.type), ['connect', 'auth', 'answer']);
  assert.equal(sent[0].text, `{"type":"connect","device_id":"${host.deviceId}"}`);
  assert.match(sent[1].text, /^\{"type":"auth","proof":"[0-9a-f]{64}"\}$/);
  assert.deepEqual(Object.keys(JSON.parse(sent[2].text)), ['type', 'sdp', 'mac']);
  assert.match(sent[2].mac, /^[0-9a-f]{64}$/);
  const candidates = sent.filter((m) => m.type === 'ice').map((m) => JSON.parse(m.candidate));
  assert.ok(candidates.length > 0, 'local candidates are trickled');
  for (const c of candidates) assert.deepEqual(Object.keys(c), ['candidate', 'sdpMid', 'sdpMLineIndex', 'usernameFragment']);

  const stats = await waitFor(() => page.evaluate(() => {
    const s = window.vx.stats.stats();
    return s.fps !== null && s.bitrateKbps !== null && s.rttMs !== null ? { ...s, quality: window.vx.stats.quality() } : null;
  }), { what: 'statistics with rates' });
  assert.equal(stats.path, 'p2p');
  assert.deepEqual([stats.width, stats.height], [1280, 720]);
  assert.ok(stats.bitrateKbps > 0, JSON.stringify(stats));
  assert.notEqual(stats.quality, 'unknown');
  assert.deepEqual(problems, []);
});

test('a wrong password shows the form\'s text and is not sent again by the next attempt', async (t) => {
  const relay = await startViewerRelay(t);
  const host = await startHost(t, relay);
  const { browser } = await startBrowser(t);
  const { page, problems } = await openApp(browser, relay);

  await page.evaluate((id) => window.vx.peer.connect(id), host.deviceId);
  await waitPeer(page, (s) => s.phase === 'auth', { what: 'the password form', host });
  await page.evaluate(() => window.vx.peer.submitPassword('not-the-password'));
  const refused = await waitPeer(page, (s) => s.authError !== null, { what: 'the password text', host });
  assert.equal(refused.authError, WRONG_PASSWORD_TEXT);
  assert.equal(refused.phase, 'auth');

  // A new attempt meets a new challenge: the rejected password must not answer it.
  const connects = (await sentSignals(page, 'connect')).length;
  await page.evaluate(() => window.vx.peer.retryNow());
  await waitFor(async () => (await sentSignals(page, 'connect')).length > connects, { what: 'a new connect' });
  // The challenge the host made again after the refusal may have gone to the
  // connection the retry closed; the one that counts answers the new connect.
  await waitFor(async () => {
    const log = await page.evaluate(() => window.e2e.signals);
    const lastConnect = log.findLastIndex((s) => s.dir === 'out' && JSON.parse(s.text).type === 'connect');
    return log.slice(lastConnect + 1).some((s) => s.dir === 'in' && JSON.parse(s.text).type === 'auth_required');
  }, { what: 'the next challenge' });
  await sleep(500);  // a remembered password would be proved within this
  const again = await peerState(page);
  assert.equal(again.phase, 'auth');
  assert.equal((await sentSignals(page, 'auth')).length, 1, 'the rejected password was sent again');

  await page.evaluate((pw) => window.vx.peer.submitPassword(pw), PASSWORD);
  await waitPeer(page, (s) => s.phase === 'connected', { what: 'connected', host });
  assert.deepEqual(problems, []);
});

test('a host that stops is retried with growing delays and reconnected when it returns', async (t) => {
  const relay = await startViewerRelay(t);
  const first = await startHost(t, relay);
  const { browser } = await startBrowser(t);
  const { page, problems } = await openApp(browser, relay);
  await connectWithPassword(page, first, first.deviceId);
  await waitPicture(page, first);

  const connectsBefore = (await sentSignals(page, 'connect')).length;
  await first.child.stop();
  const lost = await waitPeer(page, (s) => s.phase === 'reconnecting', { timeout: 20_000, what: 'reconnecting' });
  assert.ok(lost.attempt >= 1);
  const offline = await waitPeer(page, (s) => s.attempt >= 4, { timeout: 30_000, what: 'four failed attempts' });
  assert.equal(offline.reason, 'The device is offline');
  assert.equal(offline.phase, 'reconnecting');

  // Each retry waits about twice as long as the one before (±20 %).
  const retries = (await sentSignals(page, 'connect')).slice(connectsBefore).map((m) => m.at);
  const gaps = retries.slice(1).map((at, i) => at - retries[i]);
  assert.ok(gaps.length >= 2, `retries at ${retries}`);
  for (let i = 1; i < gaps.length; i += 1) assert.ok(gaps[i] > gaps[i - 1] * 1.2, `gaps ${gaps}`);

  const second = await startHost(t, relay, { deviceId: first.deviceId, stateDir: first.stateDir });
  const back = await waitPeer(page, (s) => s.phase === 'connected' && s.inputReady,
    { timeout: 30_000, what: 'connected again', host: second });
  assert.equal(back.attempt, 0);
  assert.equal(back.reason, null);
  // The remembered password answered the new host's challenge: no form, one more proof.
  assert.equal((await sentSignals(page, 'auth')).length, 2);
  await waitPicture(page, second);
  assert.deepEqual(problems, []);
});

test('an unreachable server ends in "failed" after the ninth attempt', async (t) => {
  const relay = await startViewerRelay(t);
  const { browser } = await startBrowser(t);
  const { page, problems } = await openApp(browser, relay, { context: await pausedContext(browser) });
  const port = await closedPort();
  await page.evaluate((url) => window.vx.settings.setServerUrl(url), `ws://127.0.0.1:${port}/ws`);
  await page.evaluate(() => window.vx.peer.connect('123456789'));

  const ranges = [[400, 600], [800, 1200], [1600, 2400], [3200, 4800], [6400, 9600],
    [12000, 15000], [12000, 15000], [12000, 15000]];
  for (const [attempt, [low, high]] of ranges.entries()) {
    const state = await waitPeer(page, (s) => s.retryInMs !== null && s.attempt === attempt + 1,
      { what: `the retry after attempt ${attempt + 1}` });
    assert.equal(state.reason, 'Cannot reach the Veltora server');
    assert.equal(state.phase, 'connecting');
    assert.ok(state.retryInMs >= low && state.retryInMs <= high, `attempt ${attempt + 1} waits ${state.retryInMs}`);
    await page.clock.runFor(state.retryInMs);
  }
  const failed = await waitPeer(page, (s) => s.phase === 'failed', { what: 'failed' });
  assert.equal(failed.attempt, 9);
  assert.equal(failed.reason, 'Cannot reach the Veltora server');
  assert.equal(failed.retryInMs, null);
  assert.equal((await sentSignals(page, 'connect')).length, 0);
  assert.deepEqual(problems, []);
});
