import { Injectable, computed, inject } from '@angular/core';

import { StatsPoller, StatsSource, gradeQuality } from '../core/stats';
import { CLOCK, asSignal, signalCell } from './platform';

/** The connection's statistics while connected, and their quality grade. */
@Injectable({ providedIn: 'root' })
export class StatsService {
  private readonly poller = new StatsPoller({ clock: inject(CLOCK), cell: signalCell });

  readonly stats = asSignal(this.poller.stats);
  readonly quality = computed(() => gradeQuality(this.stats()));

  start(source: StatsSource): void {
    this.poller.start(source);
  }

  stop(): void {
    this.poller.stop();
  }
}
