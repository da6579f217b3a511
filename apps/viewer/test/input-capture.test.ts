import { beforeEach, describe, expect, it } from 'vitest';

import { plainCell } from '../src/app/core/cell';
import { CaptureView, InputCapture, KeyLike, PointerLike } from '../src/app/core/input-capture';
import { NO_ZOOM } from '../src/app/core/input-geometry';
import { FakeClock } from './support/fake-clock';

// A 1000 x 500 video element at the page's top left showing a stream of the
// same shape, so a page position maps to (x / 1000, y / 500).
class Screen {
  sent: object[] = [];
  frames: Array<() => void> = [];
  mode = 'fit';
  oskOpen = false;
  refocused = 0;
  focused = 0;
  vibrated: number[] = [];
  cleared = 0;
  local = new Set<unknown>();
  viewportRect: { left: number; top: number; width: number; height: number } | null =
    { left: 0, top: 0, width: 1000, height: 500 };
  readonly clock = new FakeClock();
  readonly capture = new InputCapture({
    clock: this.clock,
    cell: plainCell,
    send: (m) => {
      this.sent.push(m);
      return true;
    },
    requestFrame: (cb) => this.frames.push(cb),
    cancelFrame: (h) => {
      this.frames[h - 1] = () => undefined;
    },
    vibrate: (ms) => this.vibrated.push(ms),
    osk: { open: () => this.oskOpen, refocus: () => { this.refocused += 1; } },
    keepsKeysLocal: (target) => this.local.has(target),
  });
  readonly view: CaptureView = {
    video: () => ({ rect: { left: 0, top: 0, width: 1000, height: 500 }, size: { width: 1920, height: 960 } }),
    viewport: () => this.viewportRect,
    mode: () => this.mode,
    focusSurface: () => { this.focused += 1; },
    capturePointer: () => { throw new Error('no capture here'); },
    clearText: () => { this.cleared += 1; },
  };

  constructor() {
    this.capture.attach(this.view);
  }

  /** Runs the animation frames requested so far. */
  frame(): void {
    const due = this.frames;
    this.frames = [];
    for (const cb of due) cb();
  }

  take(): string[] {
    const out = this.sent.map(label);
    this.sent = [];
    return out;
  }
}

function label(m: object): string {
  const r = m as Record<string, unknown>;
  switch (r['t']) {
    case 'mm': return `mm ${Number(r['x']).toFixed(3)},${Number(r['y']).toFixed(3)}`;
    case 'mb': return `mb ${r['b']} ${r['d'] ? 'down' : 'up'}`;
    case 'sc': return `sc ${r['dx']},${r['dy']}`;
    case 'k': return `k ${r['code']} ${r['d'] ? 'down' : 'up'} ${r['mods']}`;
    case 'tx': return `tx ${r['text']}`;
    default: return JSON.stringify(m);
  }
}

let prevented = 0;
const pointer = (type: string, x: number, y: number, extra: Partial<PointerLike> = {}): PointerLike => ({
  pointerId: 1, pointerType: type, button: 0, clientX: x, clientY: y,
  preventDefault: () => { prevented += 1; }, ...extra,
});
const finger = (id: number, x: number, y: number) => pointer('touch', x, y, { pointerId: id });
const key = (code: string, extra: Partial<KeyLike> = {}): KeyLike => ({
  code, key: '', keyCode: 0, isComposing: false, target: null, shiftKey: false, ctrlKey: false, altKey: false, metaKey: false,
  preventDefault: () => { prevented += 1; }, stopPropagation: () => undefined, ...extra,
});

let s: Screen;
beforeEach(() => {
  s = new Screen();
  prevented = 0;
});

describe('mouse and pen', () => {
  it('moves once per frame with the newest position, and flushes before a button', () => {
    s.capture.pointerMove(pointer('mouse', 100, 100));
    s.capture.pointerMove(pointer('mouse', 200, 250));
    expect(s.take()).toEqual([]);
    s.frame();
    expect(s.take()).toEqual(['mm 0.200,0.500']);
    s.capture.pointerDown(pointer('mouse', 500, 250));
    s.capture.pointerMove(pointer('mouse', 600, 250));
    s.capture.pointerUp(pointer('mouse', 610, 260));
    s.frame();
    expect(s.take()).toEqual(['mm 0.500,0.500', 'mb 0 down', 'mm 0.610,0.520', 'mb 0 up']);
    expect(s.focused).toBe(1);
  });

  it.each([
    ['main', 0, 0], ['middle', 1, 1], ['right', 2, 2], ['back', 3, 0], ['forward', 4, 0],
  ])('the %s button (DOM %i) is sent as %i', (_, dom, sent) => {
    s.capture.pointerDown(pointer('pen', 10, 10, { button: dom }));
    s.capture.pointerUp(pointer('pen', 10, 10, { button: dom }));
    expect(s.take().filter((m) => m.startsWith('mb'))).toEqual([`mb ${sent} down`, `mb ${sent} up`]);
  });

  it('releases only a button it pressed', () => {
    s.capture.pointerUp(pointer('mouse', 10, 10, { button: 2 }));
    expect(s.take()).toEqual(['mm 0.010,0.020']);
  });

  it('refocuses the on-screen keyboard\'s field instead of the surface while it is open', () => {
    s.oskOpen = true;
    s.capture.pointerDown(pointer('mouse', 1, 1));
    expect([s.refocused, s.focused]).toEqual([1, 0]);
  });

  it('maps a click beside a fitted picture to its nearest edge', () => {
    // A 1920 x 1080 stream in the 1000 x 500 element: 888.9 px wide, centred.
    s.capture.attach({ ...s.view, video: () => ({ rect: { left: 0, top: 0, width: 1000, height: 500 },
      size: { width: 1920, height: 1080 } }) });
    s.capture.pointerDown(pointer('mouse', 20, 250));
    expect(s.take()[0]).toBe('mm 0.000,0.500');
  });
});

describe('wheel', () => {
  // [deltaY, deltaMode, deltaX]; the host scrolls round(d / 100) steps of each
  // message, halves away from zero, and carries nothing itself.
  type Wheel = [number, number, number?];
  const wheel = ([deltaY, deltaMode, deltaX = 0]: Wheel) =>
    ({ deltaX, deltaY, deltaMode, preventDefault: () => { prevented += 1; } });
  const hostSteps = (d: number) => Math.sign(d) * Math.round(Math.abs(d) / 100);
  const times = (n: number, event: Wheel): Wheel[] => Array.from({ length: n }, () => event);

  it.each<[string, Wheel[], [number, number]]>([
    ['one three-line notch is less than a step', [[3, 1]], [0, 0]],
    ['three three-line notches make one step', times(3, [3, 1]), [0, 1]],
    ['seven of them, three steps', times(7, [3, 1]), [0, 3]],
    ['three notches up, one step up', times(3, [-3, 1]), [0, -1]],
    ['a slow pan of 4 px a move, 160 px', times(40, [4, 0]), [0, 1]],
    ['fractions of a pixel add up', times(250, [0.4, 0]), [0, 1]],
    ['one page, eight steps', [[1, 2]], [0, 8]],
    ['three half pages', times(3, [0.5, 2]), [0, 12]],
    ['back and forth, 110 px in all', [[60, 0], [-30, 0], [80, 0]], [0, 1]],
    ['sideways lines, each axis on its own', times(5, [1, 1, -1.5]), [-1, 0]],
  ])('%s', async (_, events, [wantX, wantY]) => {
    for (const event of events) s.capture.wheel(wheel(event));
    // Nothing is sent later for a wheel at rest.
    await s.clock.advance(1000);
    const messages = s.sent as Array<{ dx: number; dy: number }>;
    const totalX = events.reduce((sum, [, mode, dx = 0]) => sum + dx * (mode === 1 ? 16 : mode === 2 ? 800 : 1), 0);
    const totalY = events.reduce((sum, [dy, mode]) => sum + dy * (mode === 1 ? 16 : mode === 2 ? 800 : 1), 0);
    const stepsX = messages.reduce((sum, m) => sum + hostSteps(m.dx), 0);
    const stepsY = messages.reduce((sum, m) => sum + hostSteps(m.dy), 0);
    expect([stepsX, stepsY]).toEqual([wantX, wantY]);
    expect([stepsX, stepsY]).toEqual([Math.trunc(totalX / 100 + 1e-9 * Math.sign(totalX)), Math.trunc(totalY / 100 + 1e-9 * Math.sign(totalY))]);
    expect(messages.every((m) => m.dx % 100 === 0 && m.dy % 100 === 0)).toBe(true);
    expect(prevented).toBe(events.length);

    // The remainder is carried: what the next step lacks completes it exactly.
    s.sent = [];
    const restY = totalY - wantY * 100;
    const way = totalY < 0 ? -1 : 1;
    const lack = way * 100 - restY;
    s.capture.wheel(wheel([lack - way * 0.001, 0]));
    expect(s.take()).toEqual([]);
    s.capture.wheel(wheel([way * 0.001, 0]));
    expect(s.take()).toEqual([`sc 0,${way * 100}`]);
  });
});

describe('text from an input method', () => {
  const input = (inputType: string, data: string | null, isComposing = false) =>
    ({ inputType, data, isComposing, preventDefault: () => { prevented += 1; } });

  it('a composition goes out once, as text, when it ends; the keys that made it stay with the input method', async () => {
    // Shift, held before the composition began, is released within it.
    s.capture.key(key('ShiftLeft', { key: 'Shift', keyCode: 16, shiftKey: true }), true);
    expect(s.take()).toEqual(['k ShiftLeft down 1']);
    prevented = 0;
    s.capture.key(key('KeyN', { key: 'Process', keyCode: 229 }), true);
    s.capture.beforeInput(input('insertCompositionText', 'n', true));
    s.capture.key(key('KeyN', { key: 'n', keyCode: 78, isComposing: true }), false);
    s.capture.key(key('KeyI', { key: 'i', keyCode: 229, isComposing: true }), true);
    s.capture.beforeInput(input('insertCompositionText', 'にほん', true));
    expect([s.take(), prevented]).toEqual([[], 0]);
    s.capture.key(key('ShiftLeft', { key: 'Shift', keyCode: 16, isComposing: true }), false);
    expect(s.take()).toEqual(['k ShiftLeft up 0']);

    s.capture.compositionEnd('日本');
    expect([s.take(), s.cleared]).toEqual([['tx 日本'], 1]);
    // Some input methods insert the committed text once more: not typed twice.
    s.capture.beforeInput(input('insertText', '日本'));
    expect(s.take()).toEqual([]);
    // The same text later is new text.
    await s.clock.advance(60);
    s.capture.beforeInput(input('insertText', '日本'));
    expect(s.take()).toEqual(['tx 日本']);
  });

  it('text inserted without a key goes filtered and split; other edits are only prevented', () => {
    s.capture.beforeInput(input('insertText', 'é€\u0007😀'));
    s.capture.beforeInput(input('insertReplacementText', 'x'.repeat(300)));
    s.capture.beforeInput(input('deleteContentBackward', null));
    s.capture.beforeInput(input('insertFromPaste', null));
    expect(s.take()).toEqual(['tx é€😀', `tx ${'x'.repeat(256)}`, `tx ${'x'.repeat(44)}`]);
    expect(prevented).toBe(4);
  });

  it('with the keyboard kept local, nothing is typed and the surface keeps nothing', () => {
    s.capture.keyboardCapture.set(false);
    s.capture.beforeInput(input('insertText', 'a'));
    s.capture.compositionEnd('日本');
    expect([s.take(), prevented, s.cleared]).toEqual([[], 1, 1]);
  });
});

describe('physical keyboard', () => {
  it('sends keys with their modifier bits, auto-repeats included, and a key-up without its down', () => {
    s.capture.key(key('ShiftLeft', { shiftKey: true }), true);
    s.capture.key(key('KeyA', { shiftKey: true }), true);
    s.capture.key(key('KeyA', { shiftKey: true }), true);
    s.capture.key(key('KeyA', { shiftKey: true }), false);
    s.capture.key(key('KeyB'), false);
    expect(s.take()).toEqual(['k ShiftLeft down 1', 'k KeyA down 1', 'k KeyA down 1', 'k KeyA up 1', 'k KeyB up 0']);
    expect(prevented).toBe(5);
  });

  it.each([
    ['capture switched off', () => s.capture.keyboardCapture.set(false), key('KeyA')],
    ['a key without a code', () => undefined, key('')],
    ['a key aimed at a field of the page', () => s.local.add('password field'), key('KeyA', { target: 'password field' })],
  ])('leaves the browser its key: %s', (_, arrange, event) => {
    arrange();
    s.capture.key(event, true);
    expect(s.take()).toEqual([]);
    expect(prevented).toBe(0);
  });

  it('lets go of held keys and buttons on blur, with mods 0', () => {
    s.capture.key(key('ShiftLeft', { shiftKey: true }), true);
    s.capture.pointerDown(pointer('mouse', 0, 0));
    s.take();
    s.capture.releaseAll();
    expect(s.take()).toEqual(['k ShiftLeft up 0', 'mb 0 up']);
    s.capture.releaseAll();
    expect(s.take()).toEqual([]);
  });

  it('detaching releases everything, drops a pending move and resets the zoom', () => {
    s.capture.key(key('KeyQ'), true);
    s.capture.pointerMove(pointer('mouse', 5, 5));
    s.capture.zoom.set({ scale: 2, tx: -1, ty: -1 });
    s.take();
    s.capture.detach();
    s.frame();
    expect(s.take()).toEqual(['k KeyQ up 0']);
    expect(s.capture.zoom()).toEqual(NO_ZOOM);
  });
});

describe('one finger', () => {
  it.each([
    ['lifted after 250 ms, 5 px away: a left click where it came down', 250, 5, ['mm 0.100,0.200', 'mb 0 down', 'mb 0 up'], 1],
    ['lifted after 350 ms without moving: nothing', 350, 0, [], 0],
  ])('%s', async (_, ms, moved, expected, ripples) => {
    s.capture.pointerDown(finger(1, 100, 100));
    await s.clock.advance(ms);
    s.capture.pointerUp(finger(1, 100 + moved, 100));
    expect(s.take()).toEqual(expected);
    expect(s.capture.ripples().length).toBe(ripples);
  });

  it('a long press right-clicks where it came down, vibrates, and nothing follows it', async () => {
    s.capture.pointerDown(finger(1, 300, 100));
    await s.clock.advance(500);
    expect(s.take()).toEqual(['mm 0.300,0.200', 'mb 2 down', 'mb 2 up']);
    expect(s.vibrated).toEqual([12]);
    expect(s.capture.ripples()).toEqual([{ id: 1, x: 300, y: 100, long: true }]);
    s.capture.pointerMove(finger(1, 400, 200));
    s.capture.pointerUp(finger(1, 400, 200));
    s.frame();
    expect(s.take()).toEqual([]);
    await s.clock.advance(800);
    expect(s.capture.ripples()).toEqual([]);
  });

  it('a move of 9 px drags from where it came down to where it lifts', async () => {
    s.capture.pointerDown(finger(1, 100, 100));
    s.capture.pointerMove(finger(1, 104, 104));
    expect(s.take()).toEqual([]);
    s.capture.pointerMove(finger(1, 109, 100));
    s.frame();
    s.capture.pointerMove(finger(1, 200, 150));
    s.frame();
    await s.clock.advance(600);
    s.capture.pointerUp(finger(1, 250, 150));
    expect(s.take()).toEqual([
      'mm 0.100,0.200', 'mb 0 down', 'mm 0.109,0.200', 'mm 0.200,0.300', 'mm 0.250,0.300', 'mb 0 up',
    ]);
  });

  it('losing the focus during a drag lets go of the button', () => {
    s.capture.pointerDown(finger(1, 100, 100));
    s.capture.pointerMove(finger(1, 150, 100));
    s.take();
    s.capture.releaseAll();
    s.capture.pointerUp(finger(1, 150, 100));
    expect(s.take()).toEqual(['mm 0.150,0.200', 'mb 0 up']);
  });

  it('five quick taps show at most four ripples', async () => {
    for (let i = 0; i < 5; i += 1) {
      s.capture.pointerDown(finger(i + 1, 10 * i, 10));
      s.capture.pointerUp(finger(i + 1, 10 * i, 10));
      await s.clock.advance(50);
    }
    expect(s.capture.ripples().map((r) => r.id)).toEqual([2, 3, 4, 5]);
  });
});

describe('two fingers', () => {
  it('a second finger ends a drag first, and the sequence is no tap', () => {
    s.capture.pointerDown(finger(1, 100, 100));
    s.capture.pointerMove(finger(1, 120, 100));
    s.capture.pointerMove(finger(1, 130, 100));
    s.capture.pointerDown(finger(2, 300, 100));
    expect(s.take()).toEqual(['mm 0.100,0.200', 'mb 0 down', 'mm 0.130,0.200', 'mb 0 up']);
    s.capture.pointerUp(finger(2, 300, 100));
    s.capture.pointerUp(finger(1, 130, 100));
    expect(s.take()).toEqual([]);
  });

  it('a pan scrolls the remote screen the other way, small moves added up', async () => {
    s.capture.pointerDown(finger(1, 100, 300));
    s.capture.pointerDown(finger(2, 200, 300));
    // 4 px a move upward: undecided until 12 px, then every further move.
    for (let y = 296; y >= 196; y -= 4) {
      s.capture.pointerMove(finger(1, 100, y));
      s.capture.pointerMove(finger(2, 200, y));
    }
    await s.clock.advance(100);
    s.capture.pointerUp(finger(1, 100, 196));
    s.capture.pointerUp(finger(2, 200, 196));
    const scrolled = s.take().map((m) => Number(m.split(',')[1]));
    expect(scrolled.every((dy) => dy > 0)).toBe(true);
    expect(scrolled.reduce((a, b) => a + b, 0)).toBeGreaterThanOrEqual(100);
    expect(s.capture.zoom()).toEqual(NO_ZOOM);
  });

  it('a pinch zooms locally and sends nothing; pinching back past 1.01× ends the zoom', () => {
    s.capture.pointerDown(finger(1, 400, 250));
    s.capture.pointerDown(finger(2, 600, 250));
    s.capture.pointerMove(finger(1, 300, 250));
    s.capture.pointerMove(finger(2, 700, 250));
    expect(s.capture.zoom().scale).toBeCloseTo(2, 9);
    s.capture.pointerMove(finger(1, 400, 250));
    s.capture.pointerMove(finger(2, 600, 250));
    expect(s.capture.zoom()).toEqual(NO_ZOOM);
    expect(s.take()).toEqual([]);
  });

  it('pinching in "actual" mode scrolls by the fingers\' movement instead of zooming', async () => {
    s.mode = 'actual';
    s.capture.pointerDown(finger(1, 400, 250));
    s.capture.pointerDown(finger(2, 600, 250));
    s.capture.pointerMove(finger(1, 300, 100));
    s.capture.pointerMove(finger(2, 700, 100));
    await s.clock.advance(100);
    expect(s.capture.zoom()).toEqual(NO_ZOOM);
    // The centroid went 150 px up and nowhere sideways: one step, 50 px carried.
    expect(s.take()).toEqual(['sc 0,100']);
  });

  it('a quick two-finger tap resets the zoom', async () => {
    s.capture.zoom.set({ scale: 2, tx: -100, ty: -50 });
    s.capture.pointerDown(finger(1, 400, 250));
    s.capture.pointerDown(finger(2, 600, 250));
    await s.clock.advance(200);
    s.capture.pointerUp(finger(2, 602, 251));
    s.capture.pointerUp(finger(1, 400, 250));
    expect(s.capture.zoom()).toEqual(NO_ZOOM);
    expect(s.take()).toEqual([]);
  });

  it('pans a zoomed picture instead of scrolling, within its edges', () => {
    s.capture.zoom.set({ scale: 2, tx: -500, ty: -250 });
    s.capture.pointerDown(finger(1, 400, 250));
    s.capture.pointerDown(finger(2, 600, 250));
    s.capture.pointerMove(finger(1, 400, 220));
    s.capture.pointerMove(finger(2, 600, 220));
    expect(s.capture.zoom()).toEqual({ scale: 2, tx: -500, ty: -280 });
    s.capture.pointerMove(finger(1, 400, -2000));
    expect(s.capture.zoom()).toEqual({ scale: 2, tx: -500, ty: -500 });
    expect(s.take()).toEqual([]);
  });
});
