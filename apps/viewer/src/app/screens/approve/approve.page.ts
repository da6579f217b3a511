import {
  ChangeDetectionStrategy, Component, DestroyRef, ElementRef, afterNextRender, computed, inject, signal, viewChild,
} from '@angular/core';

import { ApprovalInfo, countdownLabel, readApprovalId } from '../../desktop/bridge';
import { DesktopService } from '../../services/desktop.service';
import { CLOCK } from '../../services/platform';
import { Icon } from '../../ui/icon';
import { Logo } from '../../ui/logo';

/** The host's own wait, until the request says otherwise. */
const DEFAULT_TIMEOUT_SECS = 45;
const TICK_MS = 250;

/**
 * The approval window's page: who wants to connect, a countdown, and Allow
 * or Deny. It sends exactly one answer; the shell closes the window when the
 * answer arrives or when the host stops waiting. The countdown only informs.
 */
@Component({
  selector: 'vx-approve',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Icon, Logo],
  templateUrl: './approve.page.html',
  styleUrl: './approve.page.scss',
  host: { '(document:keydown.escape)': 'answer(false)' },
})
export class ApprovePage {
  private readonly desktop = inject(DesktopService);
  private readonly clock = inject(CLOCK);
  private readonly denyBtn = viewChild.required<ElementRef<HTMLButtonElement>>('denyBtn');

  protected readonly id = readApprovalId();
  protected readonly info = signal<ApprovalInfo | null>(null);
  protected readonly answered = signal(false);
  protected readonly secsLeft = signal(DEFAULT_TIMEOUT_SECS);
  private total = DEFAULT_TIMEOUT_SECS;

  protected readonly countdown = computed(() => countdownLabel(this.secsLeft()));
  protected readonly progress = computed(() => Math.min(1, Math.max(0, this.secsLeft() / this.total)));
  /** The agent's look needs a name; an empty one reads as a person. */
  protected readonly agent = computed(() => {
    const name = this.info()?.agent;
    return typeof name === 'string' && name !== '' ? name : null;
  });

  constructor() {
    const start = this.clock.now();
    const timer = this.clock.setInterval(() => {
      this.secsLeft.set(this.total - (this.clock.now() - start) / 1000);
    }, TICK_MS);
    inject(DestroyRef).onDestroy(() => this.clock.clearInterval(timer));
    afterNextRender(() => this.focusDeny());
    void this.load();
  }

  protected async load(): Promise<void> {
    if (this.id === null) return;
    const info = await this.desktop.approvalInfo(this.id);
    if (info === null) {
      // Nothing to answer any more: a denial makes the shell close the window.
      await this.desktop.approvalAnswer(this.id, false);
      return;
    }
    this.total = info.timeoutSecs;
    this.info.set(info);
    // The buttons are redrawn with the request; keep the safe answer focused.
    queueMicrotask(() => this.focusDeny());
  }

  protected answer(allow: boolean): void {
    if (this.answered() || this.id === null) return;
    this.answered.set(true);
    void this.desktop.approvalAnswer(this.id, allow);
  }

  private focusDeny(): void {
    this.denyBtn().nativeElement.focus();
  }
}
