// The screen video end to end: the host's test pattern, encoded, sent and
// decoded by Chromium.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  PASSWORD, connectViewer, openViewer, startBrowser, startHost, startRelay, videoStats, waitConnected, waitFor,
} from './harness.mjs';

// The test pattern is drawn at this size whatever "VELTORA_RES" says.
const PATTERN = { width: 1280, height: 720 };
const MEASURE_MS = 3_000;

for (const fps of [30, 10]) {
  test(`the test pattern is decoded at ${PATTERN.width}x${PATTERN.height} and about ${fps} fps, key frame first`,
    async (t) => {
      const relay = await startRelay(t);
      const host = await startHost(t, relay, { env: { VELTORA_FPS: String(fps) } });
      const { browser } = await startBrowser(t);
      const page = await openViewer(browser, relay);

      await connectViewer(page, { deviceId: host.deviceId, password: PASSWORD });
      await waitConnected(page, host, ['input', 'sync']);
      const first = await waitFor(async () => {
        const stats = await videoStats(page);
        return stats?.framesDecoded > 0 ? stats : null;
      }, { timeout: 10_000, what: () => `a decoded frame\n--- host said:\n${host.child.output()}` });

      assert.ok(first.keyFramesDecoded >= 1, JSON.stringify(first));
      assert.equal(first.frameWidth, PATTERN.width);
      assert.equal(first.frameHeight, PATTERN.height);

      const started = Date.now();
      await sleep(MEASURE_MS);
      const last = await videoStats(page);
      const rate = (last.framesDecoded - first.framesDecoded) / ((Date.now() - started) / 1000);
      // The pattern sleeps 1000 / fps ms after drawing, so it runs a little
      // slow; a loaded machine may lose a few more.
      assert.ok(rate > fps * 0.6 && rate < fps * 1.15, `decoded ${rate.toFixed(1)} fps, configured ${fps}`);
    });
}
