// Input capture: what the user does over the remote picture (mouse, pen,
// wheel, touch gestures, the physical keyboard) turned into messages for the
// "input" channel, plus the local pinch zoom of touch devices. The engine
// takes event-like records; the Angular service wires the DOM to it.

import { Cell, CellFactory } from './cell';
import { Clock, TimerId } from './clock';
import {
  ModifierState, NO_ZOOM, Point, Rect, Size, Zoom, isTap, isZoomed, modifierBits, normalizePoint,
  panBy, pictureRect, wheelDelta, WheelLike, zoomAt,
} from './input-geometry';
import { InputMessage, buttonMessage, keyMessage, moveMessage, scrollMessage } from './input-messages';
import { CompositionEcho, textMessages } from './input-text';
import type { BeforeInputLike } from './osk';
import { ScrollCarry } from './scroll-carry';

export const LONG_PRESS_MS = 500;
export const DRAG_START_PX = 8;
export const GESTURE_DECIDE_PX = 10;
export const TWO_FINGER_TAP_MS = 300;
export const LONG_PRESS_VIBRATE_MS = 12;
export const MAX_RIPPLES = 4;
export const RIPPLE_MS = 600;
export const LONG_RIPPLE_MS = 800;

export const BUTTON_LEFT = 0;
export const BUTTON_MIDDLE = 1;
export const BUTTON_RIGHT = 2;

export interface Ripple {
  id: number;
  x: number;
  y: number;
  long: boolean;
}

/** What the engine needs of the attached screen. */
export interface CaptureView {
  /** The video element as displayed and its stream's size; null without one. */
  video(): { rect: Rect; size: Size } | null;
  /** The viewport that clips the zoomed picture; null when missing or empty. */
  viewport(): Rect | null;
  mode(): string;
  focusSurface(): void;
  /** May throw; a failure is ignored. */
  capturePointer(id: number): void;
  /** Empties the surface of what an input method composed in it. */
  clearText(): void;
}

export interface PointerLike {
  pointerId: number;
  pointerType: string;
  button: number;
  clientX: number;
  clientY: number;
  preventDefault(): void;
}

export interface KeyLike extends ModifierState {
  code: string;
  key: string;
  keyCode: number;
  isComposing: boolean;
  target: unknown;
  preventDefault(): void;
  stopPropagation(): void;
}

export type TextInputLike = Pick<BeforeInputLike, 'inputType' | 'data' | 'isComposing' | 'preventDefault'>;

// The key code of a key-down that an input method processes.
const IME_KEY_CODE = 229;

export interface InputCaptureDeps {
  clock: Clock;
  cell: CellFactory;
  send(message: InputMessage): boolean;
  requestFrame(callback: () => void): number;
  cancelFrame(handle: number): void;
  vibrate(ms: number): void;
  osk: { open(): boolean; refocus(): void };
  /** Whether a key event aimed at `target` belongs to the page (fields,
   *  panels and everything marked `data-no-capture`). */
  keepsKeysLocal(target: unknown): boolean;
}

interface Gesture {
  mode: 'undecided' | 'pinch' | 'pan';
  lastDist: number;
  lastC: Point;
  pinchTravel: number;
  panTravel: number;
  startedAt: number;
  held: Point;
}

const distance = (a: Point, b: Point): number => Math.hypot(a.x - b.x, a.y - b.y);

export class InputCapture {
  readonly keyboardCapture: Cell<boolean>;
  readonly zoom: Cell<Zoom>;
  readonly ripples: Cell<Ripple[]>;

  private view: CaptureView | null = null;
  private pendingMove: Point | null = null;
  private raf = 0;
  private readonly pressedKeys = new Set<string>();
  private readonly heldButtons = new Set<number>();
  private readonly touches = new Map<number, Point>();
  private touchStart: { x: number; y: number; at: number } | null = null;
  private touchDragging = false;
  private touchLongFired = false;
  private touchConsumed = false;
  private longTimer: TimerId | null = null;
  private gesture: Gesture | null = null;
  private lastTouchPos: Point = { x: 0, y: 0 };
  private rippleSeq = 0;
  private readonly scroll: ScrollCarry;
  private readonly echo = new CompositionEcho();

  constructor(private readonly deps: InputCaptureDeps) {
    this.keyboardCapture = deps.cell(true);
    this.zoom = deps.cell<Zoom>({ ...NO_ZOOM });
    this.ripples = deps.cell<Ripple[]>([]);
    this.scroll = new ScrollCarry((dx, dy) => this.deps.send(scrollMessage(dx, dy)));
  }

  attach(view: CaptureView): void {
    this.detach();
    this.view = view;
  }

  detach(): void {
    this.releaseAll();
    if (this.raf !== 0) this.deps.cancelFrame(this.raf);
    this.raf = 0;
    this.pendingMove = null;
    this.clearLongTimer();
    this.scroll.reset();
    this.touches.clear();
    this.touchStart = null;
    this.gesture = null;
    this.zoom.set({ ...NO_ZOOM });
    this.view = null;
  }

  resetZoom(): void {
    this.zoom.set({ ...NO_ZOOM });
  }

  // ---- Pointer events of the surface.

  pointerDown(e: PointerLike): void {
    e.preventDefault();
    if (this.deps.osk.open()) this.deps.osk.refocus();
    else this.view?.focusSurface();
    try {
      this.view?.capturePointer(e.pointerId);
    } catch {
      // Capture is a convenience; without it moves outside the surface are missed.
    }
    if (e.pointerType === 'touch') {
      this.touchDown(e);
      return;
    }
    this.moveTo(this.point(e));
    const button = e.button === 1 ? BUTTON_MIDDLE : e.button === 2 ? BUTTON_RIGHT : BUTTON_LEFT;
    this.pressButton(button);
  }

  pointerMove(e: PointerLike): void {
    if (e.pointerType === 'touch') this.touchMove(e);
    else this.queueMove(this.point(e));
  }

  /** Pointer up, and pointer cancel alike. */
  pointerUp(e: PointerLike): void {
    if (e.pointerType === 'touch') {
      this.touchUp(e);
      return;
    }
    this.moveTo(this.point(e));
    const button = e.button === 1 ? BUTTON_MIDDLE : e.button === 2 ? BUTTON_RIGHT : BUTTON_LEFT;
    if (this.heldButtons.has(button)) this.releaseButton(button);
  }

  wheel(e: WheelLike & { preventDefault(): void }): void {
    e.preventDefault();
    const { dx, dy } = wheelDelta(e);
    this.scroll.add(dx, dy);
  }

  // ---- Keys of the physical keyboard, seen on the window before any element.

  key(e: KeyLike, down: boolean): void {
    if (!this.keyboardCapture() || e.code === '' || this.deps.keepsKeysLocal(e.target)) return;
    if (this.inputMethodTakes(e, down)) return;
    e.preventDefault();
    e.stopPropagation();
    if (down) this.pressedKeys.add(e.code);
    else this.pressedKeys.delete(e.code);
    this.deps.send(keyMessage(e.code, down, modifierBits(e)));
  }

  /** A key an input method takes is its own, and what it makes of it comes
   *  as text; sent as well, the key would type its letter a second time.
   *  The key-up of a key that went out as down still goes, so that nothing
   *  stays held. */
  private inputMethodTakes(e: KeyLike, down: boolean): boolean {
    if (down) return e.isComposing || e.keyCode === IME_KEY_CODE || e.key === 'Process';
    return e.isComposing && !this.pressedKeys.has(e.code);
  }

  // ---- Text that no key event carries: an input method's, an emoji
  // picker's, dictation. The surface is editable only to be given it, and
  // keeps none of it.

  beforeInput(e: TextInputLike): void {
    // The input method's composition in progress; it ends in compositionEnd.
    if (e.isComposing || e.inputType === 'insertCompositionText') return;
    e.preventDefault();
    if (!this.keyboardCapture()) return;
    if (e.inputType !== 'insertText' && e.inputType !== 'insertReplacementText') return;
    const text = e.data ?? '';
    if (!this.echo.echoes(text, this.deps.clock.monotonic())) this.typeText(text);
  }

  compositionEnd(data: string | null): void {
    this.view?.clearText();
    const text = data ?? '';
    if (!this.keyboardCapture() || text === '') return;
    this.echo.composed(text, this.deps.clock.monotonic());
    this.typeText(text);
  }

  private typeText(text: string): void {
    for (const message of textMessages(text)) this.deps.send(message);
  }

  /** Lets go of every key and button the remote device holds for us: on
   *  blur, when the page is hidden and when detaching. */
  releaseAll(): void {
    for (const code of this.pressedKeys) this.deps.send(keyMessage(code, false, 0));
    this.pressedKeys.clear();
    for (const button of [...this.heldButtons]) this.releaseButton(button);
    this.touchDragging = false;
  }

  // ---- Moves, one per display frame.

  private point(p: { clientX: number; clientY: number }): Point {
    const video = this.view?.video() ?? null;
    if (video === null) return { x: 0, y: 0 };
    return normalizePoint(p.clientX, p.clientY, pictureRect(video.rect, video.size, this.view!.mode()));
  }

  private queueMove(position: Point): void {
    this.pendingMove = position;
    if (this.raf !== 0) return;
    this.raf = this.deps.requestFrame(() => {
      this.raf = 0;
      this.flushMove();
    });
  }

  private flushMove(): void {
    const move = this.pendingMove;
    if (move === null) return;
    this.pendingMove = null;
    this.deps.send(moveMessage(move.x, move.y));
  }

  private moveTo(position: Point): void {
    this.pendingMove = position;
    this.flushMove();
  }

  private pressButton(b: number): void {
    this.flushMove();
    this.heldButtons.add(b);
    this.deps.send(buttonMessage(b, true));
  }

  private releaseButton(b: number): void {
    this.flushMove();
    this.heldButtons.delete(b);
    this.deps.send(buttonMessage(b, false));
  }

  private click(b: number, at: Point): void {
    this.moveTo(this.point({ clientX: at.x, clientY: at.y }));
    this.deps.send(buttonMessage(b, true));
    this.deps.send(buttonMessage(b, false));
  }

  // ---- Touch: one finger taps, long-presses and drags; two scroll or zoom.

  private touchDown(e: PointerLike): void {
    const at = { x: e.clientX, y: e.clientY };
    this.touches.set(e.pointerId, at);
    this.lastTouchPos = at;
    if (this.touches.size === 1) {
      this.touchStart = { ...at, at: this.deps.clock.monotonic() };
      this.touchDragging = false;
      this.touchLongFired = false;
      this.touchConsumed = false;
      this.clearLongTimer();
      this.longTimer = this.deps.clock.setTimeout(() => this.longPress(), LONG_PRESS_MS);
      return;
    }
    this.clearLongTimer();
    if (this.touchDragging) {
      this.touchDragging = false;
      this.releaseButton(BUTTON_LEFT);
    }
    this.touchConsumed = true;
    this.beginGesture();
  }

  private longPress(): void {
    this.longTimer = null;
    const start = this.touchStart;
    if (start === null || this.touchDragging || this.touches.size !== 1) return;
    this.touchLongFired = true;
    this.deps.vibrate(LONG_PRESS_VIBRATE_MS);
    this.addRipple(start, true);
    this.click(BUTTON_RIGHT, start);
  }

  private touchMove(e: PointerLike): void {
    if (!this.touches.has(e.pointerId)) return;
    const at = { x: e.clientX, y: e.clientY };
    this.touches.set(e.pointerId, at);
    this.lastTouchPos = at;
    if (this.touches.size >= 2) {
      this.moveGesture();
      return;
    }
    const start = this.touchStart;
    if (this.touchConsumed || this.touchLongFired || start === null) return;
    if (!this.touchDragging) {
      if (distance(start, at) <= DRAG_START_PX) return;
      this.clearLongTimer();
      this.moveTo(this.point({ clientX: start.x, clientY: start.y }));
      // Held like a mouse button, so that losing the focus mid-drag lets go of it.
      this.pressButton(BUTTON_LEFT);
      this.touchDragging = true;
    }
    this.queueMove(this.point(e));
  }

  private touchUp(e: PointerLike): void {
    if (!this.touches.has(e.pointerId)) return;
    const at = { x: e.clientX, y: e.clientY };
    this.touches.delete(e.pointerId);
    this.lastTouchPos = at;
    if (this.touches.size >= 2) {
      this.rebaseGesture();
      return;
    }
    if (this.gesture !== null) this.endGesture();
    if (this.touches.size > 0) return;

    this.clearLongTimer();
    const start = this.touchStart;
    this.touchStart = null;
    if (this.touchDragging) {
      this.touchDragging = false;
      this.moveTo(this.point({ clientX: this.lastTouchPos.x, clientY: this.lastTouchPos.y }));
      if (this.heldButtons.has(BUTTON_LEFT)) this.releaseButton(BUTTON_LEFT);
      return;
    }
    if (start === null || this.touchConsumed || this.touchLongFired) return;
    if (isTap(distance(start, this.lastTouchPos), this.deps.clock.monotonic() - start.at)) {
      this.addRipple(start, false);
      this.click(BUTTON_LEFT, start);
    }
  }

  private pairAndCentroid(): { dist: number; centroid: Point } {
    const points = [...this.touches.values()];
    const centroid = {
      x: points.reduce((sum, p) => sum + p.x, 0) / points.length,
      y: points.reduce((sum, p) => sum + p.y, 0) / points.length,
    };
    return { dist: distance(points[0], points[1]), centroid };
  }

  private beginGesture(): void {
    if (this.gesture !== null) {
      this.rebaseGesture();
      return;
    }
    const { dist, centroid } = this.pairAndCentroid();
    this.gesture = {
      mode: 'undecided', lastDist: dist, lastC: centroid, pinchTravel: 0, panTravel: 0,
      startedAt: this.deps.clock.monotonic(), held: { x: 0, y: 0 },
    };
  }

  private rebaseGesture(): void {
    if (this.gesture === null) return;
    const { dist, centroid } = this.pairAndCentroid();
    this.gesture.lastDist = dist;
    this.gesture.lastC = centroid;
  }

  private moveGesture(): void {
    const g = this.gesture;
    if (g === null) return;
    const { dist: d, centroid: c } = this.pairAndCentroid();
    const mx = c.x - g.lastC.x;
    const my = c.y - g.lastC.y;
    g.pinchTravel += Math.abs(d - g.lastDist);
    g.panTravel += Math.hypot(mx, my);
    const zoomed = isZoomed(this.zoom());
    if (g.mode === 'undecided' && (g.pinchTravel > GESTURE_DECIDE_PX || g.panTravel > GESTURE_DECIDE_PX)) {
      const mayZoom = this.view?.mode() !== 'actual';
      g.mode = mayZoom && g.pinchTravel > g.panTravel ? 'pinch' : 'pan';
      if (g.mode === 'pan' && !zoomed) this.scroll.add(g.held.x, g.held.y);
      g.held = { x: 0, y: 0 };
    }

    const viewport = this.view?.viewport() ?? null;
    if (g.mode === 'pinch' && viewport !== null && g.lastDist > 0) {
      const anchor = { x: g.lastC.x - viewport.left, y: g.lastC.y - viewport.top };
      const zoom = this.zoom();
      const zoomedIn = zoomAt(zoom, (zoom.scale * d) / g.lastDist, anchor, viewport);
      this.zoom.set(panBy(zoomedIn, mx, my, viewport));
    } else if (g.mode === 'pan' && zoomed && viewport !== null) {
      this.zoom.set(panBy(this.zoom(), mx, my, viewport));
    } else if (g.mode === 'undecided') {
      // The content follows the fingers: the scroll is the movement reversed.
      g.held = { x: g.held.x - mx, y: g.held.y - my };
    } else {
      this.scroll.add(-mx, -my);
    }
    g.lastDist = d;
    g.lastC = c;
  }

  private endGesture(): void {
    const g = this.gesture!;
    this.gesture = null;
    if (g.mode !== 'undecided') return;
    const quick = this.deps.clock.monotonic() - g.startedAt <= TWO_FINGER_TAP_MS;
    if (quick && g.pinchTravel + g.panTravel <= GESTURE_DECIDE_PX) this.resetZoom();
    else if (!isZoomed(this.zoom())) this.scroll.add(g.held.x, g.held.y);
  }

  private addRipple(at: Point, long: boolean): void {
    this.rippleSeq += 1;
    const ripple: Ripple = { id: this.rippleSeq, x: at.x, y: at.y, long };
    this.ripples.set([...this.ripples().slice(-(MAX_RIPPLES - 1)), ripple]);
    this.deps.clock.setTimeout(() => {
      this.ripples.set(this.ripples().filter((r) => r.id !== ripple.id));
    }, long ? LONG_RIPPLE_MS : RIPPLE_MS);
  }

  private clearLongTimer(): void {
    if (this.longTimer !== null) this.deps.clock.clearTimeout(this.longTimer);
    this.longTimer = null;
  }
}

