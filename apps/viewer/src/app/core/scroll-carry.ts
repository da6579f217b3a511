// The host scrolls round(amount / 100) steps per message and carries nothing
// from one message to the next, so any message under 50 px scrolls nothing
// there: a three-line wheel notch (48 px), a trackpad or a two-finger pan
// that moves a few pixels per event would never scroll the remote screen.
// Movement is therefore added up here, per axis, and sent once it reaches
// one step; a remainder of at least one line left when the movement pauses
// is sent as one step in its direction.

import { Clock, TimerId } from './clock';

/** The smallest amount the host turns into one step. */
export const ONE_STEP_PX = 50;
/** A remainder smaller than this (one wheel line) is dropped at a pause. */
export const LEAST_FLUSHED_PX = 16;
export const SCROLL_PAUSE_MS = 60;

export class ScrollCarry {
  private x = 0;
  private y = 0;
  private timer: TimerId | null = null;

  constructor(private readonly deps: { clock: Clock; send(dx: number, dy: number): void }) {}

  add(dx: number, dy: number): void {
    this.x = accumulate(this.x, dx);
    this.y = accumulate(this.y, dy);
    const outX = Math.abs(this.x) >= ONE_STEP_PX ? this.x : 0;
    const outY = Math.abs(this.y) >= ONE_STEP_PX ? this.y : 0;
    if (outX !== 0 || outY !== 0) {
      if (outX !== 0) this.x = 0;
      if (outY !== 0) this.y = 0;
      this.deps.send(outX, outY);
    }
    this.cancelTimer();
    if (this.x !== 0 || this.y !== 0) {
      this.timer = this.deps.clock.setTimeout(() => this.flush(), SCROLL_PAUSE_MS);
    }
  }

  /** Drops whatever is held, unsent. */
  reset(): void {
    this.cancelTimer();
    this.x = 0;
    this.y = 0;
  }

  private flush(): void {
    this.timer = null;
    const outX = Math.abs(this.x) >= LEAST_FLUSHED_PX ? Math.sign(this.x) * ONE_STEP_PX : 0;
    const outY = Math.abs(this.y) >= LEAST_FLUSHED_PX ? Math.sign(this.y) * ONE_STEP_PX : 0;
    this.x = 0;
    this.y = 0;
    if (outX !== 0 || outY !== 0) this.deps.send(outX, outY);
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.deps.clock.clearTimeout(this.timer);
    this.timer = null;
  }
}

/** A turn of direction starts the axis afresh. */
function accumulate(held: number, delta: number): number {
  if (delta === 0) return held;
  return Math.sign(held) === -Math.sign(delta) ? delta : held + delta;
}
