// Signalling servers that misbehave: whatever they send or fail to send, the
// engine drops what it cannot use or ends the attempt with its reason, and
// the page raises no uncaught error. Time-outs run on the page's fake clock.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startBrowser, waitFor } from './harness.mjs';
import { startMisbehavingServer } from './misbehaving-server.mjs';
import { openApp, pausedContext, startViewerRelay, waitPeer } from './viewer-app.mjs';

const UNUSABLE = [
  'not json', '[{"type":"offer","sdp":"v=0"}]', 'null', '42', '{"type":"OFFER","sdp":"v=0"}',
  '{"type":"offer"}', '{"type":"offer","sdp":7}', '{"type":"auth_required"}', '{"type":"ice","candidate":{}}',
  '{"type":"registered"}', '{"type":"register_challenge","nonce":"n"}', '{"type":"bye"}', '{"sdp":"v=0"}',
  '{"type":"ice","candidate":"{not json"}', '{"type":"ice","candidate":""}', '{"type":"answer","sdp":"v=0"}',
  '{"type":"connect","device_id":"123456789"}',
];

const onConnect = (act) => ({
  onText(page, text) {
    if (JSON.parse(text).type === 'connect') act(page);
  },
});

const cases = [
  {
    name: 'unreadable, unknown and incomplete messages are dropped, and silence ends in the offer time-out',
    behaviour: onConnect((page) => {
      for (const text of UNUSABLE) page.sendText(text);
      page.sendBinary([0x7b, 0x7d]);
    }),
    // Everything was dropped: the engine still waits for the device.
    before: (s) => s.phase === 'connecting' && s.step === 'device',
    received: UNUSABLE.length + 1,
    advance: 15_000,
    reason: 'The device did not respond',
  },
  {
    name: 'a server that accepts the connection and never answers the handshake',
    behaviour: 'silent',
    before: (s) => s.phase === 'connecting' && s.step === 'server',
    advance: 8_000,
    reason: 'Cannot reach the Veltora server',
  },
  {
    name: 'a server that drops the connection in the middle of the handshake',
    behaviour: 'drop',
    reason: 'Cannot reach the Veltora server',
  },
  {
    name: 'a server that closes the socket after the request',
    behaviour: onConnect((page) => page.close(1011, 'going away')),
    reason: 'Lost connection to the server',
  },
  {
    name: 'an error without a text',
    behaviour: onConnect((page) => page.sendText('{"type":"error","message":5}')),
    reason: 'Unknown error',
  },
];

for (const { name, behaviour, before, received, advance, reason } of cases) {
  test(name, async (t) => {
    const relay = await startViewerRelay(t);
    const server = await startMisbehavingServer(t, behaviour);
    const { browser } = await startBrowser(t);
    const { page, problems } = await openApp(browser, relay, { context: await pausedContext(browser) });
    await page.evaluate((url) => window.vx.settings.setServerUrl(url), server.url);
    await page.evaluate(() => window.vx.peer.connect('123456789'));

    if (before) {
      // The server's part is done once the page has every message it sent,
      // or, when it sends none, once it holds the page's request.
      if (received !== undefined) {
        const arrived = () => page.evaluate(() => window.e2e.signals.filter((s) => s.dir === 'in').length);
        await waitFor(async () => (await arrived()) >= received, { what: 'every message the server sent' });
        assert.equal(await arrived(), received, 'nothing but what the server sent reached the page');
      } else {
        await waitFor(() => server.requests() > 0, { what: 'the server to hold the request' });
      }
      await waitPeer(page, before, { what: 'the engine still waiting' });
      await page.clock.runFor(advance - 1);
      await waitPeer(page, (s) => s.attempt === 0, { what: 'no failure before the time-out' });
      await page.clock.runFor(1);
    }
    const ended = await waitPeer(page, (s) => s.attempt === 1, { what: `a failed attempt with "${reason}"` });
    assert.equal(ended.reason, reason);
    assert.equal(ended.phase, 'connecting');
    assert.ok(ended.retryInMs >= 400 && ended.retryInMs <= 600, `retry in ${ended.retryInMs}`);
    assert.deepEqual(problems, []);
  });
}
