// Timed states of buttons: the second press that confirms an action that
// cannot be undone, and the short "Copied" after a copy.

import { Cell, CellFactory } from './cell';
import { Clock, TimerId } from './clock';

/** How long a button waits for its confirming second press. */
export const CONFIRM_WINDOW_MS = 3500;

/**
 * Two presses for one action. The first press on a key arms it for the
 * confirmation window; a second press on the same key within that window
 * acts. Only one key waits at a time: arming another key disarms the first.
 */
export class TwoPress<K> {
  readonly pending: Cell<K | null>;
  private timer: TimerId | null = null;

  constructor(private readonly clock: Clock, cell: CellFactory, private readonly windowMs = CONFIRM_WINDOW_MS) {
    this.pending = cell<K | null>(null);
  }

  /** True when this press confirms and the action should run now. */
  press(key: K): boolean {
    this.stopTimer();
    if (this.pending() === key) {
      this.pending.set(null);
      return true;
    }
    this.pending.set(key);
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      this.pending.set(null);
    }, this.windowMs);
    return false;
  }

  /** Forgets a waiting press, for a screen that goes away. */
  dispose(): void {
    this.stopTimer();
  }

  private stopTimer(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }
}

/** A value shown for a while, then cleared; showing another restarts the time. */
export class Flash<T> {
  readonly value: Cell<T | null>;
  private timer: TimerId | null = null;

  constructor(private readonly clock: Clock, cell: CellFactory, private readonly ms: number) {
    this.value = cell<T | null>(null);
  }

  show(value: T): void {
    this.dispose();
    this.value.set(value);
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      this.value.set(null);
    }, this.ms);
  }

  dispose(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }
}
