import { Injectable, inject, untracked } from '@angular/core';

import { ToastKind, Toasts } from '../core/toasts';
import { CLOCK, asSignal, signalCell } from './platform';

/** One short-lived message at a time, drawn by the session screen. */
@Injectable({ providedIn: 'root' })
export class ToastService {
  private readonly toasts = new Toasts({ clock: inject(CLOCK), cell: signalCell });

  readonly toast = asSignal(this.toasts.toast);

  show(text: string, kind: ToastKind = 'info', durationMs?: number): void {
    untracked(() => this.toasts.show(text, kind, durationMs));
  }

  dismiss(): void {
    this.toasts.dismiss();
  }
}
