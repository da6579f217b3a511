// A viewer restricted to relayed candidates ("vx.relay" = "1") reaches a
// host that is restricted the same way, through a real TURN server.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PASSWORD, startBrowser, startHost, waitFor } from './harness.mjs';
import { startTurn } from './turn-server.mjs';
import { openApp, startViewerRelay, waitPeer, waitPicture } from './viewer-app.mjs';

test('with "vx.relay" set the session runs over a TURN relay, and the statistics say so', async (t) => {
  const turn = await startTurn(t);
  const iceServer = { urls: turn.url, username: turn.username, credential: turn.credential };
  const relay = await startViewerRelay(t, { iceServers: [iceServer] });
  const host = await startHost(t, relay, {
    env: {
      VELTORA_ICE_POLICY: 'relay',
      // Everything runs on loopback, where the host gathers no candidates by itself.
      VELTORA_ICE_LOOPBACK: '1',
      VELTORA_TURN_URL: turn.url,
      VELTORA_TURN_USER: turn.username,
      VELTORA_TURN_PASS: turn.credential,
    },
  });
  const { browser } = await startBrowser(t);
  const { page, problems } = await openApp(browser, relay, { storage: { 'vx.relay': '1' } });

  await page.evaluate((id) => window.vx.peer.connect(id), host.deviceId);
  await waitPeer(page, (s) => s.phase === 'auth', { what: 'the password form', host });
  await page.evaluate((pw) => window.vx.peer.submitPassword(pw), PASSWORD);
  await waitPeer(page, (s) => s.phase === 'connected' && s.inputReady && s.syncReady,
    { timeout: 20_000, what: () => `connected\n--- turnserver said:\n${turn.output()}`, host });
  await waitPicture(page, host);

  const config = await page.evaluate(() => window.e2e.peers.at(-1).config);
  assert.equal(config.iceTransportPolicy, 'relay');
  assert.deepEqual(config.iceServers, [iceServer], 'the server\'s list, and no public STUN server');

  // The pair the browser selected, read independently of the statistics service.
  const pair = await page.evaluate(async () => {
    const report = await window.e2e.peers.at(-1).pc.getStats();
    let selected = null;
    report.forEach((entry) => {
      if (entry.type === 'transport' && entry.selectedCandidatePairId) selected = report.get(entry.selectedCandidatePairId);
    });
    return selected && {
      state: selected.state,
      local: report.get(selected.localCandidateId)?.candidateType,
      remote: report.get(selected.remoteCandidateId)?.candidateType,
    };
  });
  assert.equal(pair?.state, 'succeeded', JSON.stringify(pair));
  assert.equal(pair.local, 'relay');

  const stats = await waitFor(() => page.evaluate(() => {
    const s = window.vx.stats.stats();
    return s.path !== 'unknown' ? s : null;
  }), { what: 'the statistics\' path' });
  assert.equal(stats.path, 'relay');
  // Both peers hold an allocation on the test's TURN server.
  const allocations = turn.output().match(/ALLOCATE processed, success/g) ?? [];
  assert.ok(allocations.length >= 2, turn.output());
  assert.deepEqual(problems, []);
});
