import { Cell, CellFactory } from './cell';
import { Clock, TimerId } from './clock';

export type ToastKind = 'info' | 'success' | 'error';

export interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
}

export const TOAST_MS = 2600;

/** One short-lived message at a time; a newer one replaces it at once. */
export class Toasts {
  readonly toast: Cell<Toast | null>;
  private seq = 0;
  private timer: TimerId | null = null;

  constructor(private readonly deps: { clock: Clock; cell: CellFactory }) {
    this.toast = deps.cell<Toast | null>(null);
  }

  show(text: string, kind: ToastKind = 'info', durationMs = TOAST_MS): void {
    this.seq += 1;
    const id = this.seq;
    this.toast.set({ id, text, kind });
    this.cancelTimer();
    this.timer = this.deps.clock.setTimeout(() => {
      this.timer = null;
      if (this.toast()?.id === id) this.toast.set(null);
    }, durationMs);
  }

  dismiss(): void {
    this.cancelTimer();
    this.toast.set(null);
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.deps.clock.clearTimeout(this.timer);
    this.timer = null;
  }
}
