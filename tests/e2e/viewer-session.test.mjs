// The session screen of the built web interface against the real host on an
// X server of the test's own: reached through the connect screen and the
// password form, with mouse, wheel, keys, touch gestures and the on-screen
// keyboard read back from the X server, and a host that goes away and
// comes back.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { PASSWORD, startBrowser, startHost, startXvfb, waitFor } from './harness.mjs';
import { connectThroughScreens, openApp, sentSignals, startViewerRelay } from './viewer-app.mjs';
import { pointer, startXev } from './x-tools.mjs';

const SCREEN = '1280x720x24';
const VIEWPORT = { width: 1000, height: 800 };

// A person's session on a host of a fresh X server, reached through the screens.
async function session(t, { hasTouch = false, env = {} } = {}) {
  const display = await startXvfb(t, SCREEN, ['-noreset']);
  const relay = await startViewerRelay(t);
  const host = await startHost(t, relay, { display, env });
  const { browser } = await startBrowser(t);
  const context = await browser.newContext({ viewport: VIEWPORT, hasTouch });
  const { page, problems } = await openApp(browser, relay, { context });
  await connectThroughScreens(page, host, PASSWORD);
  return { display, relay, host, browser, context, page, problems };
}

async function waitPresses(xev, host, count, what) {
  return waitFor(() => (xev.presses().length >= count ? xev.presses() : null), {
    timeout: 10_000,
    what: () => `${what}: ${count} presses, have ${JSON.stringify(xev.presses())}\n--- host said:\n${host.child.output()}`,
  });
}

// Shows the toolbar (a mouse near the bottom edge) and presses one of its buttons.
async function toolbarButton(page, label) {
  await page.mouse.move(VIEWPORT.width - 20, VIEWPORT.height - 10);
  await page.click(`.toolbar button[aria-label^="${label}"]`);
}

test('typed on the connect screen, the identifier and password lead to the X screen\'s picture', async (t) => {
  const display = await startXvfb(t, SCREEN, ['-noreset']);
  const relay = await startViewerRelay(t);
  const host = await startHost(t, relay, { display });
  const { browser } = await startBrowser(t);
  const context = await browser.newContext({ viewport: VIEWPORT });
  const { page, problems } = await openApp(browser, relay, { context });

  await page.waitForSelector('#device-id');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'device-id', 'the field has the focus');
  // The view follows each change within a frame.
  const disabled = (selector, state) => waitFor(() => page.evaluate(([s, d]) => document.querySelector(s).disabled === d,
    [selector, state]), { what: `${selector} ${state ? 'disabled' : 'enabled'}` });
  await page.keyboard.type(host.deviceId.slice(0, 5));
  await sleep(100);
  await disabled('vx-connect button[type=submit]', true);
  await page.keyboard.type(host.deviceId.slice(5));
  const grouped = host.deviceId.replace(/(\d{3})(?=\d)/g, '$1 ');
  assert.equal(await page.inputValue('#device-id'), `${grouped} `, 'typing shows the next group\'s separator early');
  await disabled('vx-connect button[type=submit]', false);
  await page.keyboard.press('Enter');

  await page.waitForSelector('.pw-field');
  assert.equal(new URL(page.url()).pathname, `/session/${host.deviceId}`);
  assert.equal(await page.title(), `Veltora — ${grouped}`);
  await waitFor(() => page.evaluate(() => document.activeElement?.classList.contains('pw-field')),
    { what: 'the password field to take the focus' });
  assert.match(await page.textContent('.card p'), new RegExp(`^${grouped} is protected\\.`));
  await page.keyboard.type('e2ep');
  assert.equal(await page.inputValue('.pw-field'), 'E2EP-', 'four letters in upper case with the dash');
  await sleep(100);
  await disabled('.pw-form button[type=submit]', true);
  await page.keyboard.type('ass42');
  await disabled('.pw-form button[type=submit]', false);
  await page.keyboard.press('Enter');

  await waitFor(() => page.evaluate(() => document.querySelector('.stage.ready video')?.videoWidth > 0),
    { timeout: 20_000, what: () => `the picture\n--- host said:\n${host.child.output()}` });
  const shown = await page.evaluate(() => {
    const video = document.querySelector('video');
    return {
      ratio: video.videoWidth / video.videoHeight,
      overlay: document.querySelector('.overlay') !== null,
      toolbar: document.querySelector('.toolbar.shown') !== null,
      recents: JSON.parse(localStorage.getItem('veltora.settings.v1')).recents.map((r) => r.id),
      announce: document.querySelector('[aria-live="polite"].sr-only').textContent.trim(),
    };
  });
  assert.ok(Math.abs(shown.ratio - 16 / 9) < 0.01, `the X screen's shape: ${shown.ratio}`);
  assert.deepEqual([shown.overlay, shown.toolbar, shown.recents, shown.announce],
    [false, true, [host.deviceId], 'Connected']);

  // The toolbar hides 4 seconds after connecting; "Disconnect" leaves for the connect screen.
  await waitFor(() => page.evaluate(() => document.querySelector('.toolbar.shown') === null),
    { timeout: 8_000, what: 'the toolbar to hide' });
  await page.mouse.move(500, VIEWPORT.height - 10);
  await page.click('.toolbar button[aria-label="Disconnect"]');
  await page.waitForSelector('vx-connect .recent');
  assert.equal(await page.title(), 'Veltora — Remote Desktop');
  assert.equal(await page.evaluate(() => window.vx.peer.phase()), 'idle');
  assert.deepEqual(problems, []);
});

test('a click lands on the X pixel under it, in fit and in fill mode', async (t) => {
  const { display, host, page, problems } = await session(t);
  const xev = await startXev(t, display, '1280x720+0+0');

  // 1000 x 800 shows the 16:9 picture as 1000 x 562.5 from y 118.75 ("fit"),
  // or as 1422.2 x 800 from x -211.1 ("fill"); X pixels are fraction × 1279 and × 719.
  const clicks = {
    fit: [[250, 400, '319,359'], [900, 150, '1151,39'], [500, 40, '639,0']],
    fill: [[100, 200, '279,179'], [900, 600, '999,539']],
  };
  let expected = [];
  for (const [mode, points] of Object.entries(clicks)) {
    if (mode === 'fill') {
      await toolbarButton(page, 'Scale: Fit to window');
      await waitFor(() => page.evaluate(() => document.querySelector('.stage').dataset.scale === 'fill'));
    }
    for (const [x, y, at] of points) {
      const before = xev.presses().length;
      await page.mouse.click(x, y);
      expected = [...expected, `button 1 @${at}`];
      await waitPresses(xev, host, before + 1, `a click at ${x},${y} in ${mode}`);
    }
  }
  assert.deepEqual(xev.presses(), expected, xev.output());
  const at = await pointer(display);
  assert.deepEqual(at, { x: 999, y: 539 });
  assert.deepEqual(problems, []);
});

// The picture of a 16:9 X screen in a window of `width` x `height`: the
// whole of it, centred ("fit"), or enough to cover the window ("fill").
function expectedPicture(mode, width, height) {
  const scale = (mode === 'fit' ? Math.min : Math.max)(width / 1280, height / 720);
  const w = 1280 * scale;
  const h = 720 * scale;
  return { left: (width - w) / 2, top: (height - h) / 2, width: w, height: h };
}

test('at every window shape, and after each resize, "fit" shows the whole picture, "fill" covers the window, and corners land on the X screen where they show', async (t) => {
  const { display, host, page, problems } = await session(t);
  const xev = await startXev(t, display, '1280x720+0+0');
  // A press and release on the surface where the page shows it; dispatched
  // rather than moved to, so that the toolbar a mouse near the bottom edge
  // calls up never takes the click.
  const click = (x, y) => page.evaluate(([clientX, clientY]) => {
    const surface = document.querySelector('.surface');
    for (const type of ['pointerdown', 'pointerup']) {
      surface.dispatchEvent(new PointerEvent(type, {
        pointerId: 1, pointerType: 'mouse', button: 0, clientX, clientY, bubbles: true, cancelable: true,
      }));
    }
  }, [x, y]);
  const boxes = () => page.evaluate(() => {
    const box = (selector) => {
      const r = document.querySelector(selector).getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    return { video: box('video'), surface: box('.surface'), viewport: box('.viewport') };
  });
  const near = (a, b) => Math.abs(a - b) <= 0.5;

  // 16:9, 21:9, 4:3, a phone held upright, and a wide window shorter than the picture.
  const windows = [[1280, 720], [1680, 720], [1024, 768], [390, 844], [1800, 800]];
  const wrong = [];
  for (const mode of ['fit', 'fill']) {
    await page.evaluate((m) => window.vx.settings.scaleMode.set(m), mode);
    await waitFor(() => page.evaluate((m) => document.querySelector('.stage').dataset.scale === m, mode));
    for (const [width, height] of windows) {
      await page.setViewportSize({ width, height });
      await waitFor(async () => {
        const { viewport } = await boxes();
        return viewport.right === width && viewport.bottom === height;
      }, { what: `the page laid out at ${width}x${height}` });
      const { video, surface } = await boxes();
      // "fit": the video element is the window and shows the whole picture
      // inside it; "fill": it is the window and the picture covers it.
      const inWindow = [video.left, video.top, video.right - width, video.bottom - height].every((v) => near(v, 0));
      const covered = JSON.stringify(video) === JSON.stringify(surface);
      if (!inWindow || !covered) wrong.push(`${mode} ${width}x${height}: video ${JSON.stringify(video)}, surface ${JSON.stringify(surface)}`);

      // The corners of what shows of the picture, and where X should see them.
      const pic = expectedPicture(mode, width, height);
      const left = Math.max(0, pic.left);
      const top = Math.max(0, pic.top);
      const right = Math.min(width, pic.left + pic.width);
      const bottom = Math.min(height, pic.top + pic.height);
      for (const [x, y] of [[left, top], [right, top], [left, bottom], [right, bottom]]) {
        const want = [Math.trunc(((x - pic.left) / pic.width) * 1279), Math.trunc(((y - pic.top) / pic.height) * 719)];
        const before = xev.presses().length;
        await click(x, y);
        const [press] = (await waitPresses(xev, host, before + 1, `a click at ${x},${y}`)).slice(before);
        const [gx, gy] = press.match(/@(\d+),(\d+)/).slice(1).map(Number);
        if (Math.abs(gx - want[0]) > 1 || Math.abs(gy - want[1]) > 1) {
          wrong.push(`${mode} ${width}x${height}: page ${x.toFixed(1)},${y.toFixed(1)} reached X ${gx},${gy}, not ${want}`);
        }
      }
    }
  }
  assert.deepEqual(wrong, []);
  assert.deepEqual(problems, []);
});

test('three wheel notches, "a", Shift+"A" and Ctrl+"c" reach the X window as wheel and key events', async (t) => {
  const { display, host, page, problems } = await session(t);
  const xev = await startXev(t, display);
  // X 51,50 lies inside xev's window: page x = 51 / 1279 × 1000, y = 118.75 + 50 / 719 × 562.5.
  const inside = { x: (51 / 1279) * 1000 + 0.3, y: 118.75 + (50 / 719) * 562.5 + 0.3 };
  await page.mouse.move(inside.x, inside.y);
  await waitFor(async () => {
    const p = await pointer(display);
    return p.x === 51 && p.y === 50;
  }, { what: 'the X pointer in xev\'s window' });

  // Three notches of three lines: 144 px, one step of the host's 100, the rest held.
  await page.evaluate(({ x, y }) => {
    for (let notch = 0; notch < 3; notch += 1) {
      document.querySelector('.surface').dispatchEvent(new WheelEvent('wheel', {
        deltaY: 3, deltaMode: WheelEvent.DOM_DELTA_LINE, clientX: x, clientY: y, bubbles: true, cancelable: true,
      }));
    }
  }, inside);
  await waitPresses(xev, host, 1, 'three notches down');
  await page.keyboard.press('a');
  await page.keyboard.press('Shift+A');
  await page.keyboard.press('Control+c');
  await waitPresses(xev, host, 6, 'the keys');
  assert.deepEqual(xev.presses(),
    ['button 5', 'key a', 'key Shift_L', 'key A', 'key Control_L', 'key c'].map((p) => `${p} @51,50`), xev.output());
  await waitFor(() => xev.releases().length >= 5, { what: 'every key released' });
  assert.deepEqual(xev.releases(), ['a', 'A', 'Shift_L', 'c', 'Control_L']);
  assert.deepEqual(problems, []);
});

test('text from an input method reaches the X window once, as typed text, and its keys stay with it', async (t) => {
  const { display, host, page, context, problems } = await session(t);
  const xev = await startXev(t, display, '1280x720+0+0');
  await page.evaluate(() => {
    const peer = window.vx.peer;
    const original = peer.sendInput.bind(peer);
    window.e2e.inputs = [];
    peer.sendInput = (m) => {
      window.e2e.inputs.push(m.t === 'tx' ? `tx ${m.text}` : `${m.t} ${m.code ?? ''} ${m.d ?? ''}`.trim());
      return original(m);
    };
  });
  // A click on the picture gives it the keyboard, as a person's would.
  await page.mouse.click(500, 300);
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('surface')), true);
  await page.evaluate(() => { window.e2e.inputs = []; });

  // What Chromium sees of a Japanese input method: a key it processes, the
  // text it composes, the key's release, and the committed text.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', windowsVirtualKeyCode: 229, code: 'KeyN', key: 'Process' });
  await cdp.send('Input.imeSetComposition', { text: 'n', selectionStart: 1, selectionEnd: 1 });
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', windowsVirtualKeyCode: 78, code: 'KeyN', key: 'n' });
  await cdp.send('Input.imeSetComposition', { text: 'にほん', selectionStart: 3, selectionEnd: 3 });
  assert.equal(await page.textContent('.surface'), 'にほん', 'the composition shows while it lasts');
  await cdp.send('Input.insertText', { text: '日本' });
  // A plain key, then text from a picker that no key carries.
  await page.keyboard.press('a');
  await cdp.send('Input.insertText', { text: '€' });

  await waitPresses(xev, host, 5, 'the click, the text and the key');
  assert.deepEqual(await page.evaluate(() => window.e2e.inputs), ['tx 日本', 'k KeyA true', 'k KeyA false', 'tx €']);
  assert.deepEqual(xev.presses().map((p) => p.split(' ').slice(0, 2).join(' ')),
    ['button 1', 'key U65E5', 'key U672C', 'key a', 'key U20AC'], xev.output());
  assert.equal(await page.textContent('.surface'), '', 'the surface keeps nothing');
  assert.deepEqual(problems, []);
});

test('in a touch context a two-finger pan scrolls and a long press right-clicks', async (t) => {
  const { display, host, page, context, problems } = await session(t, { hasTouch: true });
  const xev = await startXev(t, display, '1280x720+0+0');
  const cdp = await context.newCDPSession(page);
  const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', {
    type, touchPoints: points.map(([x, y], id) => ({ x, y, id, radiusX: 4, radiusY: 4, force: 1 })),
  });

  // Two fingers side by side move up 120 px in steps of 4 px: the content
  // follows them, so the remote screen scrolls down.
  await touch('touchStart', [[400, 500], [600, 500]]);
  for (let y = 496; y >= 380; y -= 4) await touch('touchMove', [[400, y], [600, y]]);
  await touch('touchEnd', []);
  await waitPresses(xev, host, 1, 'the pan');
  await sleep(500);
  const scrolls = xev.presses();
  assert.ok(scrolls.every((p) => p.startsWith('button 5 ')), JSON.stringify(scrolls));

  // 500 x 400 on the page is X 639,359 in "fit": held for 700 ms, a right click there.
  await touch('touchStart', [[500, 400]]);
  await sleep(700);
  await touch('touchEnd', []);
  await waitPresses(xev, host, scrolls.length + 1, 'the long press');
  await sleep(300);
  assert.deepEqual(xev.presses().slice(scrolls.length), ['button 3 @639,359']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.ripple.long').length), 1, 'its ripple');
  assert.deepEqual(problems, []);
});

test('the on-screen keyboard types text, sticky modifiers and pasted text into the X window', async (t) => {
  const { display, relay, host, page, context, problems } = await session(t);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: relay.url.replace(/\/$/, '') });
  // The whole screen, so that keys reach it wherever the pointer goes.
  const xev = await startXev(t, display, '1280x720+0+0');

  await toolbarButton(page, 'Show on-screen keyboard');
  await page.waitForSelector('vx-osk-bar [role=toolbar][aria-label="Special keys"]');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Type to the remote device');
  await page.keyboard.type('hi there');
  await page.click('vx-osk-bar button[aria-label="Control"]');
  assert.equal(await page.getAttribute('vx-osk-bar button.mod.on', 'aria-label'), 'Control, on for next key');
  await page.keyboard.type('c');
  await waitPresses(xev, host, 10, 'the typed text and the chord');
  assert.deepEqual(xev.presses().map((p) => p.split(' ')[1]),
    ['h', 'i', 'space', 't', 'h', 'e', 'r', 'e', 'Control_L', 'c']);
  await waitFor(() => page.evaluate(() => document.querySelector('vx-osk-bar button.mod.on') === null),
    { what: 'Control off again' });

  // A paste of 2,100 characters goes as messages of at most 256 and arrives whole.
  const text = 'abc'.repeat(700);
  await page.evaluate((s) => navigator.clipboard.writeText(s), text);
  const sent = await page.evaluate(() => {
    const lengths = [];
    const peer = window.vx.peer;
    const original = peer.sendInput.bind(peer);
    peer.sendInput = (m) => {
      if (m.t === 'tx') lengths.push(m.text.length);
      return original(m);
    };
    window.e2e.txLengths = lengths;
    return true;
  });
  assert.ok(sent);
  await page.click('vx-osk-bar button[aria-label="Paste from your clipboard"]');
  await waitPresses(xev, host, 10 + text.length, 'the pasted text');
  assert.equal(xev.presses().slice(10).map((p) => p.split(' ')[1]).join(''), text);
  assert.deepEqual(await page.evaluate(() => window.e2e.txLengths), [256, 256, 256, 256, 256, 256, 256, 256, 52]);
  await page.click('vx-osk-bar button[aria-label="Hide keyboard"]');
  await waitFor(() => page.evaluate(() => document.querySelector('vx-osk-bar') === null), { what: 'the bar gone' });
  assert.deepEqual(problems, []);
});

test('a viewer that another takes over from says so and stays on its card instead of taking the device back', async (t) => {
  const { relay, host, browser, page } = await session(t);
  const { page: other } = await openApp(browser, relay);
  await connectThroughScreens(other, host, PASSWORD);

  await page.waitForSelector('vx-session #fail-title');
  assert.equal(await page.textContent('vx-session #fail-title'), 'Session taken over');
  assert.match(await page.textContent('vx-session .card p'), /^Another viewer took over this device\./);
  const connects = (await sentSignals(page, 'connect')).length;
  // The engine's retries come within seconds; a minute without one shows there are none.
  await sleep(60_000);
  assert.equal(await page.evaluate(() => window.vx.peer.phase()), 'failed');
  assert.equal((await sentSignals(page, 'connect')).length, connects, 'the replaced viewer asked for the device again');
  assert.equal(await other.evaluate(() => window.vx.peer.phase()), 'connected');
});

test('losing the host shows the reconnect banner, and the session resumes when it returns', async (t) => {
  const { display, relay, host, page, problems } = await session(t);
  await host.child.stop({ signal: 'SIGKILL' });

  const banner = await waitFor(() => page.evaluate(() => document.querySelector('.banner.reconnect')?.textContent), {
    timeout: 40_000, what: 'the reconnect banner',
  });
  assert.match(banner, /Reconnect(ing in \d+s|ing…) · attempt \d+|Reconnecting… attempt \d+/);
  assert.ok(await page.evaluate(() => document.querySelector('.toolbar') !== null), 'the toolbar stays');

  const back = await startHost(t, relay, { display, deviceId: host.deviceId, stateDir: host.stateDir });
  await waitFor(() => page.evaluate(() => window.vx.peer.phase() === 'connected'
    && document.querySelector('.stage.ready') !== null && document.querySelector('.banner') === null), {
    timeout: 40_000, what: () => `the session back\n--- host said:\n${back.child.output()}`,
  });
  assert.equal(await page.evaluate(() => document.querySelector('.pw-field')), null, 'the password was remembered');
  assert.deepEqual(problems, []);
});
