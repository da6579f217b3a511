import { Injectable, Signal, computed, inject } from '@angular/core';

import { UpdateBridge, UpdateInfo, UpdateStatus, Updates } from '../core/updates';
import { DesktopService } from './desktop.service';
import { CLOCK, asSignal, signalCell } from './platform';
import { ToastService } from './toast.service';

/**
 * Updates of the desktop app: checks 4 s after it is created and every 6
 * hours, follows the shell's download and install, installs on request. In
 * a plain browser, or a page without the shell's event listening, it stays
 * idle for good and invokes nothing.
 */
@Injectable({ providedIn: 'root' })
export class UpdateService {
  private readonly desktop = inject(DesktopService);
  private readonly toasts = inject(ToastService);
  private readonly engine: Updates;

  /** The shell offers its update commands and events to this page. */
  readonly available: boolean;
  readonly status: Signal<UpdateStatus>;
  readonly info: Signal<UpdateInfo | null>;
  readonly progress: Signal<number | null>;
  readonly error: Signal<string | null>;
  readonly dismissed: Signal<boolean>;
  readonly checkFailed: Signal<boolean>;
  readonly visible: Signal<boolean>;
  /** The running version from the last host status, or "" before one arrives. */
  readonly currentVersion = computed(() => this.desktop.info()?.version ?? '');

  constructor() {
    const { invoke, listen } = this.desktop;
    const bridge: UpdateBridge | null = this.desktop.isDesktop && invoke !== null && listen !== null
      ? { invoke, listen }
      : null;
    this.available = bridge !== null;
    this.engine = new Updates({
      clock: inject(CLOCK),
      cell: signalCell,
      bridge,
      toast: (text, kind) => this.toasts.show(text, kind),
    });
    this.status = asSignal(this.engine.status);
    this.info = asSignal(this.engine.info);
    this.progress = asSignal(this.engine.progress);
    this.error = asSignal(this.engine.error);
    this.dismissed = asSignal(this.engine.dismissed);
    this.checkFailed = asSignal(this.engine.checkFailed);
    this.visible = computed(() => this.engine.visible());
    this.engine.start();
  }

  check(interactive = false): Promise<void> {
    return this.engine.check(interactive);
  }

  install(): Promise<void> {
    return this.engine.install();
  }

  dismiss(): void {
    this.engine.dismiss();
  }
}
