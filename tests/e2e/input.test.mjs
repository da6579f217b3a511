// Viewer input end to end: messages on the "input" channel of a person's
// session, injected by the host into an X server of the test's own, and read
// back from that server with xdotool (the pointer) and xev (key and button
// events of a window under the pointer).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  PASSWORD, connectViewer, openViewer, sendOn, startBrowser, startHost, startRelay, startXvfb, waitConnected, waitFor,
} from './harness.mjs';
import { pointer, startXev } from './x-tools.mjs';

const SCREEN = '1280x720x24';

// A session of a person's viewer on the host of a fresh X server.
async function session(t) {
  const display = await startXvfb(t, SCREEN, ['-noreset']);
  const relay = await startRelay(t);
  const host = await startHost(t, relay, { display });
  const { browser } = await startBrowser(t);
  const page = await openViewer(browser, relay);
  await connectViewer(page, { deviceId: host.deviceId, password: PASSWORD });
  await waitConnected(page, host, ['input']);
  return { display, host, send: (message) => sendOn(page, 'input', JSON.stringify(message)) };
}

// The pixel of a fraction is fraction × (size − 1), truncated, on 1280 × 720.
const moves = [
  { message: { t: 'mm', x: 0.5, y: 0.25 }, at: { x: 639, y: 179 } },
  { message: { y: 0.5, x: 0.5, t: 'mm' }, at: { x: 639, y: 359 } },
  { message: ['mm', 0.25, 0.75], at: { x: 319, y: 539 } },
  { message: { t: 'mm', x: -0.2, y: 1.7 }, at: { x: 0, y: 719 } },
  { message: { t: 'mm', x: 1, y: 0 }, at: { x: 1279, y: 0 } },
];

test('pointer moves land on the pixel their fractions name, clamped to the screen', async (t) => {
  const { display, host, send } = await session(t);
  for (const { message, at } of moves) {
    await send(message);
    let last = null;
    await waitFor(async () => {
      last = await pointer(display);
      return last.x === at.x && last.y === at.y;
    }, {
      timeout: 5_000,
      what: () => `${JSON.stringify(message)} to move the pointer to ${JSON.stringify(at)}, `
        + `it is at ${JSON.stringify(last)}\n--- host said:\n${host.child.output()}`,
    });
  }
});

test('text, keys and buttons reach the window under the pointer in order; invalid messages are dropped',
  async (t) => {
    const { display, host, send } = await session(t);
    const xev = await startXev(t, display);

    // Inside xev's window: 0.04 × 1279 and 0.07 × 719.
    await send({ t: 'mm', x: 0.04, y: 0.07 });
    await waitFor(async () => {
      const at = await pointer(display);
      return at.x === 51 && at.y === 50;
    }, { timeout: 5_000, what: () => `the pointer in xev's window\n--- host said:\n${host.child.output()}` });

    const messages = [
      // Either would take the pointer out of the window, and the keys after it elsewhere.
      { t: 'mm', x: 0.5 },
      { t: 'MM', x: 0.5, y: 0.5 },
      // BEL, U+0085 and CR are dropped; TAB and LF are typed.
      { t: 'tx', text: 'h\u0007i\u0085\t\r\n' },
      { t: 'tx', text: '\u0001\u0002' },
      { t: 'k', code: 'KeyA', d: true, mods: 1 },
      { t: 'k', code: 'KeyA', d: false, mods: 1 },
      { t: 'k', code: 'F13', d: true },
      { t: 'k', code: 'F13', d: false },
      ...[0, 2, 1, 3].flatMap((b) => [{ t: 'mb', b, d: true }, { t: 'mb', b, d: false }]),
      { t: 'mb', b: 256, d: true },
      { t: 'mb', b: 0, d: 1 },
      { t: 'tx', text: 'z' },
    ];
    for (const message of messages) await send(message);

    await waitFor(() => xev.presses().some((p) => p.startsWith('key z ')), {
      timeout: 5_000, what: () => `the last key in xev\n--- xev said:\n${xev.output()}\n--- host said:\n${host.child.output()}`,
    });
    const expected = ['key h', 'key i', 'key Tab', 'key Return', 'key a', 'button 1', 'button 3', 'button 2',
      'button 1', 'key z'].map((p) => `${p} @51,50`);
    assert.deepEqual(xev.presses(), expected, xev.output());
  });
