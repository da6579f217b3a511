// The screen video end to end: the host's test pattern, or the screen of an
// X server, encoded, sent and decoded by Chromium.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  PASSWORD, connectViewer, openViewer, startBrowser, startHost, startRelay, startXvfb, videoStats, waitConnected,
  waitDecoded,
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
      const first = await waitDecoded(page, host);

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

// Xvfb paints its root window white with "-wr": a capture that delivers
// nothing, or the test pattern in its place, shows something else.
test('the X screen is captured: frames of the screen\'s size, as white as its root window', async (t) => {
  const display = await startXvfb(t, '1280x720x24', ['-wr', '-noreset']);
  const relay = await startRelay(t);
  const host = await startHost(t, relay, { display });
  const { browser } = await startBrowser(t);
  const page = await openViewer(browser, relay);

  await connectViewer(page, { deviceId: host.deviceId, password: PASSWORD });
  await waitConnected(page, host, ['input', 'sync']);
  const stats = await waitDecoded(page, host);
  assert.equal(stats.frameWidth, 1280);
  assert.equal(stats.frameHeight, 720);

  // A corner, away from the cursor that Xvfb puts in the middle, of a frame
  // that came over RTP: before the first one the element may show a black
  // frame of the track's own.
  const pixel = await page.evaluate(() => new Promise((resolve, reject) => {
    const video = document.getElementById('video');
    const timer = setTimeout(() => reject(new Error('no frame from the stream within 5 s')), 5_000);
    const look = (now, metadata) => {
      if (metadata.rtpTimestamp === undefined || video.videoWidth === 0) {
        video.requestVideoFrameCallback(look);
        return;
      }
      clearTimeout(timer);
      const canvas = document.createElement('canvas');
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      const context = canvas.getContext('2d');
      context.drawImage(video, 0, 0);
      resolve(Array.from(context.getImageData(100, 100, 1, 1).data.slice(0, 3)));
    };
    video.requestVideoFrameCallback(look);
  }));
  assert.ok(pixel.every((channel) => channel >= 235), `pixel (100, 100) is rgb(${pixel.join(', ')}), not white`);
});
