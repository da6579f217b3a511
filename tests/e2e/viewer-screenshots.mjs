// Not a test: screenshots of every screen and state of the web interface, at
// a 380-pixel phone width and a 1280-pixel desktop width, light and dark,
// against a real relay and host, for people to look at. States that a host
// cannot be asked for on cue (waiting for approval, failed, reconnecting,
// unstable, a first frame that does not come, transfers in every state) are
// set on the engine and the services directly.
//
//   node tests/e2e/viewer-screenshots.mjs OUTDIR [name filter]
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { PASSWORD, startBrowser, startHost, waitFor } from './harness.mjs';
import { shellStandIn, startViewerRelay } from './viewer-app.mjs';

const out = process.argv[2] ?? '/tmp/veltora-screens';
const only = process.argv[3] ?? '';
await mkdir(out, { recursive: true });

const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
const sizes = [['phone', 380, 760], ['desktop', 1280, 800]];
const themes = ['light', 'dark'];

try {
  const relay = await startViewerRelay(t);
  const host = await startHost(t, relay);
  const { browser } = await startBrowser(t);

  async function shot(name, setup) {
    if (only && !name.includes(only)) return;
    for (const [size, width, height] of sizes) {
      for (const theme of themes) {
        const context = await browser.newContext({ viewport: { width, height }, colorScheme: theme,
          reducedMotion: 'reduce' });
        const page = await context.newPage();
        await page.addInitScript((th) => localStorage.setItem('veltora.settings.v1', JSON.stringify({ theme: th,
          recents: [{ id: '482913775', lastUsed: Date.now() - 120_000 }, { id: '100200300', lastUsed: Date.now() - 86_400_000 * 3 }],
        })), theme);
        try {
          await setup(page, { relay, host, width });
          await sleep(400);
          await page.screenshot({ path: join(out, `${name}-${size}-${theme}.png`) });
        } catch (e) {
          console.error(`${name} ${size} ${theme}: ${e.message}`);
        }
        await context.close();
      }
    }
  }

  const home = async (page, { relay }) => {
    await page.goto(relay.url);
    await page.waitForSelector('vx-connect .recents');
  };
  const connectTo = async (page, id) => {
    await page.fill('#device-id', id);
    await page.click('button[type=submit]');
  };
  const engine = (page, fn) => page.evaluate(fn);

  await shot('connect', async (page, ctx) => {
    await home(page, ctx);
    await page.fill('#device-id', '48291');
    await waitFor(() => page.evaluate(() => document.querySelector('.server')?.dataset.kind === 'online'));
  });
  await shot('connect-empty', async (page, ctx) => {
    await page.addInitScript(() => localStorage.setItem('veltora.settings.v1', JSON.stringify({ recents: [] })));
    await home(page, ctx);
  });
  const openSettings = async (page) => {
    await page.click('button[aria-label="Settings"]');
    await page.waitForSelector('vx-settings-sheet dialog[open]');
  };
  // The connect screen in the desktop app (a stand-in shell), with the
  // automatic update check answered by `answer`.
  const inApp = async (page, ctx, answer) => {
    await page.addInitScript(shellStandIn, { hostInfo: { serverUrl: ctx.relay.ws } });
    await home(page, ctx);
    await waitFor(() => page.evaluate(() => window.shell.commands().includes('update_check')), { timeout: 15_000 });
    await page.evaluate((a) => window.shell.settle('update_check', a), answer);
  };
  const offer = { value: { version: '0.2.0', currentVersion: '0.1.1', notes: 'Sharper text, faster file sending and a new on-screen keyboard layout for tablets.' } };
  const progress = (page, payload) => page.evaluate((p) => window.shell.emit('update://progress', p), payload);

  await shot('settings', async (page, ctx) => {
    await home(page, ctx);
    await openSettings(page);
  });
  await shot('settings-rows', async (page, ctx) => {
    await home(page, ctx);
    await openSettings(page);
    await page.fill('#settings-server-url', 'relay.example.com');
    await page.click('button:has-text("Add server")');
    await page.keyboard.type('turn:turn.example.com:3478');
    await page.fill('[data-ice-row="1"] input[aria-label="Username"]', 'alice');
    await page.fill('[data-ice-row="1"] input[aria-label="Credential"]', 'secret');
    await page.click('button[type="submit"]');
    await page.evaluate(() => document.querySelector('vx-settings-sheet .body').scrollTo(0, 10_000));
  });
  await shot('settings-app', async (page, ctx) => {
    await inApp(page, ctx, offer);
    await openSettings(page);
    await page.evaluate(() => document.querySelector('vx-settings-sheet .body').scrollTo(0, 10_000));
  });
  await shot('update-available', async (page, ctx) => {
    await inApp(page, ctx, offer);
  });
  await shot('update-downloading', async (page, ctx) => {
    await inApp(page, ctx, offer);
    await page.click('vx-update-banner button:has-text("Install & restart")');
    await progress(page, { phase: 'download', downloaded: 4_200_000, total: 10_000_000 });
  });
  await shot('update-installing', async (page, ctx) => {
    await inApp(page, ctx, offer);
    await progress(page, { phase: 'installing', downloaded: 10_000_000, total: null });
  });
  await shot('update-failed', async (page, ctx) => {
    await inApp(page, ctx, offer);
    await page.click('vx-update-banner button:has-text("Install & restart")');
    await page.evaluate(() => window.shell.settle('update_install', { failure: 'signature verification failed: the package was not signed by the key this app trusts' }));
  });
  await shot('password', async (page, ctx) => {
    await home(page, ctx);
    await connectTo(page, ctx.host.deviceId);
    await page.waitForSelector('.pw-field');
  });
  await shot('password-wrong', async (page, ctx) => {
    await home(page, ctx);
    await connectTo(page, ctx.host.deviceId);
    await page.waitForSelector('.pw-field');
    await page.type('.pw-field', 'abcd1234');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.field-error');
  });
  await shot('progress-device', async (page, ctx) => {
    await home(page, ctx);
    await connectTo(page, '999888777');
    await page.waitForSelector('.steps li.active');
    await sleep(200);
  });
  await shot('progress-retry', async (page, ctx) => {
    await home(page, ctx);
    await connectTo(page, '999888777');
    await page.waitForSelector('.card p');
    await waitFor(() => page.evaluate(() => window.vx.peer.retryInMs() !== null), { timeout: 20_000 });
  });
  await shot('approval', async (page, ctx) => {
    await home(page, ctx);
    await connectTo(page, '999888777');
    await page.waitForSelector('.steps');
    await engine(page, () => {
      const e = window.vx.peer.engine;
      e.gen += 1;
      e.clearRetry();
      e.retryInMs.set(null);
      e.phase.set('connecting');
      e.step.set('device');
      e.awaitingApproval.set(true);
    });
  });
  await shot('failed', async (page, ctx) => {
    await home(page, ctx);
    await connectTo(page, '999888777');
    await page.waitForSelector('.steps');
    await engine(page, () => {
      const e = window.vx.peer.engine;
      e.gen += 1;
      e.clearRetry();
      e.retryInMs.set(null);
      e.reason.set('The device is offline');
      e.phase.set('failed');
    });
  });
  const session = async (page, ctx) => {
    await home(page, ctx);
    await connectTo(page, ctx.host.deviceId);
    await page.waitForSelector('.pw-field');
    await page.type('.pw-field', PASSWORD);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.stage.ready', { timeout: 20_000 });
    await waitFor(() => page.evaluate(() => window.vx.peer.syncReady()));
  };
  await shot('session', async (page, ctx) => {
    await session(page, ctx);
    await page.mouse.move(ctx.width / 2, 300);
  });
  await shot('session-first-frame', async (page, ctx) => {
    await session(page, ctx);
    await engine(page, () => {
      document.querySelector('video').pause();
      const e = window.vx.peer.engine;
      e.stream.set(new MediaStream());
    });
  });
  await shot('session-stats', async (page, ctx) => {
    await session(page, ctx);
    await page.click('button[aria-label="Toggle connection statistics"]');
    await sleep(2500);
  });
  await shot('session-osk', async (page, ctx) => {
    await session(page, ctx);
    await page.click('button[aria-label="Show on-screen keyboard"]');
    await page.click('button[aria-label="Control"]');
    await page.click('button[aria-label="Shift"]');
    await page.click('button[aria-label="Shift, on for next key"]');
    await page.click('button[aria-label="Function keys"]');
  });
  await shot('session-transfers', async (page, ctx) => {
    await session(page, ctx);
    await engine(page, () => {
      const items = [
        { id: 1, name: 'quarterly-report-final-v3.pdf', size: 4_194_304, sentBytes: 1_572_864, status: 'sending', speedBps: 832_512, etaSec: 3 },
        { id: 2, name: 'holiday photos.zip', size: 52_428_800, sentBytes: 0, status: 'queued', speedBps: 0, etaSec: null },
        { id: 3, name: 'notes.txt', size: 2048, sentBytes: 2048, status: 'done', speedBps: 0, etaSec: null, savedDir: '~/Downloads/Veltora' },
        { id: 4, name: 'movie.mkv', size: 8_000_000_000, sentBytes: 0, status: 'error', speedBps: 0, etaSec: null, error: 'file too large' },
      ];
      window.vx.transfers.items.set(items);
      window.vx.toast.show('Clipboard sent to remote device', 'success', 60_000);
    });
  });
  await shot('session-banners', async (page, ctx) => {
    await session(page, ctx);
    await engine(page, () => {
      window.vx.peer.engine.unstable.set(true);
    });
  });
  await shot('session-toast-error', async (page, ctx) => {
    await session(page, ctx);
    await engine(page, () => window.vx.toast.show('Allow clipboard access in your browser to send it', 'error', 60_000));
  });
  await shot('session-reconnect', async (page, ctx) => {
    await session(page, ctx);
    await engine(page, () => {
      const e = window.vx.peer.engine;
      e.reason.set('Connection interrupted');
      e.attempt.set(2);
      e.retryInMs.set(2400);
      e.phase.set('reconnecting');
    });
  });
  await shot('session-zoom', async (page, ctx) => {
    await session(page, ctx);
    await engine(page, () => window.vx.input.engine.zoom.set({ scale: 2, tx: -200, ty: -120 }));
  });
  await shot('session-view-only', async (page, ctx) => {
    await session(page, ctx);
    await engine(page, () => window.vx.peer.engine.inputReady.set(false));
  });
  await shot('session-focus', async (page, ctx) => {
    await session(page, ctx);
    for (let i = 0; i < 4; i += 1) await page.keyboard.press('Tab');
  });
  await shot('session-drop', async (page, ctx) => {
    await session(page, ctx);
    await engine(page, () => {
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'a.txt'));
      document.querySelector('.stage').dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
  });
} finally {
  while (cleanups.length > 0) await cleanups.pop()();
}
