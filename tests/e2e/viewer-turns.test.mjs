// The relay's turns at a host's one challenge under clients that connect and
// never answer: the web interface reaches its password form before its own
// timer gives up, and an address that keeps letting its challenges run out
// is turned away.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PASSWORD, defer, startBrowser, startHost, waitFor } from './harness.mjs';
import { openSignalSocket } from './signal-socket.mjs';
import { openApp, startViewerRelay, waitPeer } from './viewer-app.mjs';

// Two of them share the viewer's /24 (it connects from 127.0.0.1).
const ADDRESSES = Array.from({ length: 10 }, (_, i) => `127.0.${i >> 1}.${2 + (i & 1)}`);
const REFUSAL = /^too many unanswered challenges from this address, try again in \d+s$/;

// A client from `address` that sends connect every 0.5 s, over a new
// connection when the relay ended the last one, and never answers. `heard`
// gets each message the relay sends it.
function neverAnswering(t, relay, deviceId, address, heard) {
  const connect = { type: 'connect', device_id: deviceId };
  let socket = null;
  let opening = null;
  let failure = null;
  const tick = () => {
    if (socket !== null) {
      socket.send(connect);
      return;
    }
    if (opening !== null) return;
    opening = openSignalSocket(relay.ws, address, (message) => heard(address, message)).then((opened) => {
      opening = null;
      socket = opened;
      opened.closed.then(() => {
        if (socket === opened) socket = null;
      });
      opened.send(connect);
    }, (e) => {
      opening = null;
      failure ??= e;
    });
  };
  const timer = setInterval(tick, 500);
  tick();
  defer(t, async () => {
    clearInterval(timer);
    await opening;
    await socket?.close();
    if (failure) throw failure;
  });
}

test('ten addresses that connect every 0.5 s and never answer keep no viewer from its password form', async (t) => {
  const relay = await startViewerRelay(t);
  const host = await startHost(t, relay);
  const { browser } = await startBrowser(t);
  const { page, problems } = await openApp(browser, relay);

  // The addresses in the order their turns began, and the errors each was sent.
  const turns = [];
  const errors = new Map(ADDRESSES.map((address) => [address, []]));
  for (const address of ADDRESSES) {
    neverAnswering(t, relay, host.deviceId, address, (from, message) => {
      if (message.type === 'auth_required' && turns.at(-1) !== from) turns.push(from);
      if (message.type === 'error') errors.get(from).push(message.message);
    });
  }
  // Every one of them has had a turn and let it run out: a further turn began
  // after the last of them had its first.
  await waitFor(() => new Set(turns).size === ADDRESSES.length && turns.length > ADDRESSES.length, {
    timeout: 90_000, what: () => `a turn for each address and one more; turns so far: ${turns.join(' ')}`,
  });

  await page.evaluate((id) => window.vx.peer.connect(id), host.deviceId);
  const form = await waitPeer(page, (s) => s.phase === 'auth' || s.attempt > 0,
    { timeout: 60_000, what: 'the password form', host });
  assert.equal(form.attempt, 0, `the viewer gave up waiting for its challenge: ${JSON.stringify(form)}`);
  assert.equal(form.phase, 'auth');
  await page.evaluate((pw) => window.vx.peer.submitPassword(pw), PASSWORD);
  await waitPeer(page, (s) => s.phase === 'connected' && s.inputReady,
    { timeout: 60_000, what: 'the session', host });

  // The addresses let their challenges run out again as their turns come,
  // until the relay turns them away with a text that says why, and again
  // over the next connection.
  await waitFor(() => [...errors.values()].some((texts) => texts.filter((text) => REFUSAL.test(text)).length >= 2), {
    timeout: 120_000,
    what: () => `an address turned away twice; errors: ${JSON.stringify(Object.fromEntries(errors))}`,
  });
  for (const [address, texts] of errors) {
    assert.deepEqual(texts.filter((text) => !REFUSAL.test(text)), [], `${address} was sent other errors`);
  }
  assert.equal(await page.evaluate(() => window.vx.peer.phase()), 'connected');
  assert.deepEqual(problems, []);
});
