import { Clock, TimerId } from '../../src/app/core/clock';

interface Timer {
  due: number;
  callback: () => void;
  every?: number;
}

/** Lets every pending promise chain run, including WebCrypto-free async
 *  steps that hop through a few microtasks. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) await new Promise<void>((resolve) => setImmediate(resolve));
}

/** A clock whose time moves only when a test advances it; timers fire in
 *  due order, with pending promise work settled after each. */
export class FakeClock implements Clock {
  private elapsed = 0;
  private nextId = 0;
  private readonly timers = new Map<number, Timer>();

  constructor(private readonly epochMs = 1_700_000_000_000) {}

  now(): number {
    return this.epochMs + this.elapsed;
  }

  monotonic(): number {
    return this.elapsed;
  }

  setTimeout(callback: () => void, ms: number): TimerId {
    this.nextId += 1;
    this.timers.set(this.nextId, { due: this.elapsed + Math.max(0, ms), callback });
    return this.nextId;
  }

  clearTimeout(id: TimerId): void {
    this.timers.delete(id as number);
  }

  setInterval(callback: () => void, ms: number): TimerId {
    this.nextId += 1;
    this.timers.set(this.nextId, { due: this.elapsed + ms, callback, every: ms });
    return this.nextId;
  }

  clearInterval(id: TimerId): void {
    this.timers.delete(id as number);
  }

  /** Number of timers that have not fired or been cleared. */
  pending(): number {
    return this.timers.size;
  }

  /** Due time of the earliest pending one-shot timer, relative to now. */
  nextTimeoutIn(): number | null {
    let earliest: number | null = null;
    for (const timer of this.timers.values()) {
      if (timer.every === undefined && (earliest === null || timer.due < earliest)) earliest = timer.due;
    }
    return earliest === null ? null : earliest - this.elapsed;
  }

  async advance(ms: number): Promise<void> {
    const end = this.elapsed + ms;
    await settle();
    for (;;) {
      let nextId: number | null = null;
      let next: Timer | null = null;
      for (const [id, timer] of this.timers) {
        if (timer.due <= end && (next === null || timer.due < next.due)) {
          nextId = id;
          next = timer;
        }
      }
      if (next === null || nextId === null) break;
      this.elapsed = next.due;
      if (next.every === undefined) this.timers.delete(nextId);
      else next.due += next.every;
      next.callback();
      await settle();
    }
    this.elapsed = end;
    await settle();
  }
}
