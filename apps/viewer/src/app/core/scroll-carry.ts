// The host scrolls round(amount / 100) steps per message and carries nothing
// from one message to the next: a message under 50 px scrolls nothing there,
// one of 50 px a whole step. Sent as they come, a three-line wheel notch
// (48 px) or a trackpad's few pixels per event would never scroll the remote
// screen, and anything rounded up would scroll it too far. Movement is
// therefore added up here, per axis, and sent in whole host steps; the exact
// remainder waits for the next event, so that the remote screen scrolls by
// as many steps as the page was asked to scroll hundreds of pixels.

/** The amount the host turns into one step. */
export const HOST_STEP_PX = 100;

// Added-up fractions (0.1 ten times) fall a hair short of a whole step.
const STEP_TOLERANCE = 1e-9;

export class ScrollCarry {
  private x = 0;
  private y = 0;

  constructor(private readonly send: (dx: number, dy: number) => void) {}

  add(dx: number, dy: number): void {
    this.x += dx;
    this.y += dy;
    const outX = wholeSteps(this.x);
    const outY = wholeSteps(this.y);
    this.x -= outX;
    this.y -= outY;
    if (outX !== 0 || outY !== 0) this.send(outX, outY);
  }

  /** Forgets the remainder, unsent. */
  reset(): void {
    this.x = 0;
    this.y = 0;
  }
}

/** The whole host steps in `px`, toward zero, in pixels; never -0. */
function wholeSteps(px: number): number {
  const steps = Math.trunc(px / HOST_STEP_PX + Math.sign(px) * STEP_TOLERANCE);
  return steps * HOST_STEP_PX + 0;
}
