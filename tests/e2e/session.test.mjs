// A person's way in and out: admission over the relay, the answer's MAC, the
// end of a session when the viewer closes or vanishes, the next viewer, and
// the relay-only policy.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  PASSWORD, connectViewer, countKind, openViewer, startBrowser, startHost, startRelay, viewerState, waitConnected,
  waitFor,
} from './harness.mjs';

// Long enough for a loopback connection to have formed many times over: an
// admitted viewer connects in well under a second.
const NEVER_CONNECTS_WITHIN = 4_000;

async function waitForRecord(host, kind, count, timeout) {
  return waitFor(async () => countKind(await host.activity(), kind) >= count, {
    timeout,
    what: () => `${count} "${kind}" record(s) in the activity log\n--- host said:\n${host.child.output()}`,
  });
}

test('a person who proves the password is admitted with the channels "input" and "sync" open', async (t) => {
  const relay = await startRelay(t);
  const host = await startHost(t, relay);
  const { browser } = await startBrowser(t);
  const page = await openViewer(browser, relay);

  await connectViewer(page, { deviceId: host.deviceId, password: PASSWORD });
  const state = await waitConnected(page, host, ['input', 'sync']);

  assert.deepEqual(Object.keys(state.channels).sort(), ['input', 'sync'], 'a person gets no "ctl"');
  assert.match(state.offerSdp, /^m=video /m);
  assert.deepEqual(state.signals.slice(0, 2), ['auth_required', 'offer']);
  assert.deepEqual(state.errors, []);
  const connected = (await host.activity()).filter((entry) => entry.kind === 'connected');
  assert.equal(connected.length, 1);
  assert.equal(connected[0].detail, '');
});

test('an answer whose MAC does not prove the SDP is rejected and never connects', async (t) => {
  const relay = await startRelay(t);
  const host = await startHost(t, relay);
  const { browser } = await startBrowser(t);
  const page = await openViewer(browser, relay);

  // Well formed, 32 bytes in hexadecimal, but proving nothing.
  await connectViewer(page, { deviceId: host.deviceId, password: PASSWORD, mac: 'ab'.repeat(32) });
  await host.child.waitForLine(/rejected answer: missing or invalid authentication/);
  await sleep(NEVER_CONNECTS_WITHIN);

  const state = await viewerState(page);
  assert.notEqual(state.connectionState, 'connected');
  assert.equal(Object.values(state.channels).filter((s) => s === 'open').length, 0);
  assert.ok(!host.child.hasLine(/peer connection: connected/), host.child.output());
});

test('a viewer that closes ends the session with "ended" recorded, and the next viewer is admitted', async (t) => {
  const relay = await startRelay(t);
  const host = await startHost(t, relay);
  const { browser } = await startBrowser(t);

  const first = await openViewer(browser, relay);
  await connectViewer(first, { deviceId: host.deviceId, password: PASSWORD });
  await waitConnected(first, host, ['input', 'sync']);
  await first.evaluate(() => window.viewer.close());
  // The viewer's SCTP abort reaches the host at once; no liveness timer is needed.
  await waitForRecord(host, 'ended', 1, 5_000);

  const second = await openViewer(browser, relay);
  await connectViewer(second, { deviceId: host.deviceId, password: PASSWORD });
  await waitConnected(second, host, ['input', 'sync']);
  const kinds = (await host.activity()).map((entry) => entry.kind);
  assert.deepEqual(kinds, ['connected', 'ended', 'connected']);
});

test('a viewer replaced by the next is told why, and its channels close as its session ends', async (t) => {
  const relay = await startRelay(t);
  const host = await startHost(t, relay);
  const { browser } = await startBrowser(t);

  const first = await openViewer(browser, relay);
  await connectViewer(first, { deviceId: host.deviceId, password: PASSWORD });
  await waitConnected(first, host, ['input', 'sync']);
  const second = await openViewer(browser, relay);
  await connectViewer(second, { deviceId: host.deviceId, password: PASSWORD });
  await waitConnected(second, host, ['input', 'sync']);

  // Without being closed by the host, they would stay open until the first
  // viewer's connectivity checks failed, and close only after its connection.
  const closedWhile = await waitFor(() => first.evaluate(() => {
    const channels = Object.values(window.viewer.channels);
    return channels.every((c) => c.closedAt) ? channels.map((c) => c.closedWhile) : null;
  }), { timeout: 30_000, what: "the first viewer's channels closed" });
  assert.deepEqual(closedWhile, closedWhile.map(() => 'connected'), 'closed while the connection still stood');
  assert.deepEqual((await viewerState(first)).errors, ['host: another viewer took over this device']);
  assert.deepEqual((await viewerState(second)).errors, []);
});

test('a viewer that is killed ends the session within 15 s, and the next viewer is admitted', async (t) => {
  const relay = await startRelay(t);
  const host = await startHost(t, relay);

  const doomed = await startBrowser(t);
  const page = await openViewer(doomed.browser, relay);
  await connectViewer(page, { deviceId: host.deviceId, password: PASSWORD });
  await waitConnected(page, host, ['input', 'sync']);
  await doomed.kill();
  await waitForRecord(host, 'ended', 1, 15_000);

  const { browser } = await startBrowser(t);
  const next = await openViewer(browser, relay);
  await connectViewer(next, { deviceId: host.deviceId, password: PASSWORD });
  await waitConnected(next, host, ['input', 'sync']);
  assert.equal(countKind(await host.activity(), 'connected'), 2);
});

test('with the relay policy and no TURN server the viewer never connects', async (t) => {
  const relay = await startRelay(t);
  const host = await startHost(t, relay, { env: { VELTORA_ICE_POLICY: 'relay' } });
  const { browser } = await startBrowser(t);
  const page = await openViewer(browser, relay);

  await connectViewer(page, { deviceId: host.deviceId, password: PASSWORD });
  await host.child.waitForLine(/answer received/);
  await sleep(NEVER_CONNECTS_WITHIN);

  const state = await viewerState(page);
  assert.notEqual(state.connectionState, 'connected');
  assert.ok(!host.child.hasLine(/peer connection: connected/), host.child.output());
  assert.equal(countKind(await host.activity(), 'connected'), 1, 'admitted, only the connection cannot form');
});
