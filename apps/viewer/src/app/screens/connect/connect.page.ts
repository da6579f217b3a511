import {
  ChangeDetectionStrategy, Component, DestroyRef, ElementRef, afterNextRender, computed, effect, inject, signal,
  untracked, viewChild,
} from '@angular/core';
import { Router } from '@angular/router';

import { reformatIdField } from '../../core/id-field';
import { formatAgo, formatDeviceId, isValidDeviceId, normalizeDeviceId } from '../../core/text';
import { CLOCK } from '../../services/platform';
import { SettingsService } from '../../services/settings.service';
import { SignalingService } from '../../services/signaling.service';
import { Icon } from '../../ui/icon';
import { Logo } from '../../ui/logo';
import { SettingsSheet } from './settings-sheet';
import { UpdateBanner } from './update-banner';

export const PROBE_EVERY_MS = 8000;

export type ServerState = { kind: 'checking' } | { kind: 'online'; latencyMs: number } | { kind: 'offline' };

/** The home screen: a device identifier to connect to, the recent devices
 *  and whether the signalling server answers. */
@Component({
  selector: 'vx-connect',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Icon, Logo, SettingsSheet, UpdateBanner],
  templateUrl: './connect.page.html',
  styleUrls: ['./connect.page.scss', './connect-recents.scss'],
})
export class ConnectPage {
  protected readonly settings = inject(SettingsService);
  private readonly signaling = inject(SignalingService);
  private readonly router = inject(Router);
  private readonly clock = inject(CLOCK);
  private readonly idField = viewChild.required<ElementRef<HTMLInputElement>>('idField');

  protected readonly idText = signal('');
  protected readonly canConnect = computed(() => isValidDeviceId(this.idText()));
  protected readonly server = signal<ServerState>({ kind: 'checking' });
  protected readonly sheetOpen = signal(false);
  protected readonly now = signal(this.clock.now());
  protected readonly recents = computed(() => {
    const now = this.now();
    return this.settings.recents().map((r) => ({ id: r.id, shown: formatDeviceId(r.id), ago: formatAgo(r.lastUsed, now) }));
  });
  protected readonly serverLabel = computed(() => {
    const state = this.server();
    return state.kind === 'checking' ? 'Checking server…' : state.kind === 'online' ? 'Server online' : 'Server unreachable';
  });

  constructor() {
    // Each URL gets its own cycle; a probe answered after its cycle ended changes nothing.
    let cycle = 0;
    let timer: unknown = null;
    const stop = () => {
      cycle += 1;
      if (timer !== null) this.clock.clearInterval(timer);
      timer = null;
    };
    effect(() => {
      const url = this.settings.serverUrl();
      untracked(() => {
        stop();
        const mine = cycle;
        this.server.set({ kind: 'checking' });
        const tick = () => {
          this.now.set(this.clock.now());
          this.signaling.probe(url).then(
            (latencyMs) => mine === cycle && this.server.set({ kind: 'online', latencyMs }),
            () => mine === cycle && this.server.set({ kind: 'offline' }),
          );
        };
        tick();
        timer = this.clock.setInterval(tick, PROBE_EVERY_MS);
      });
    });
    inject(DestroyRef).onDestroy(stop);
    afterNextRender(() => this.idField().nativeElement.focus());
  }

  protected onInput(event: Event): void {
    const field = event.target as HTMLInputElement;
    const { text, caret } = reformatIdField(field.value, field.selectionStart, this.idText());
    this.idText.set(text);
    field.value = text;
    field.setSelectionRange(caret, caret);
  }

  /** A recent device, the form's submit, or Enter in the field (taken on the
   *  key, as the button may still be drawn disabled right after typing). */
  protected connect(id: string = this.idText(), event?: Event): void {
    event?.preventDefault();
    if (!isValidDeviceId(id)) return;
    void this.router.navigate(['/session', normalizeDeviceId(id)]);
  }

  protected openSheet(): void {
    this.sheetOpen.set(true);
  }
}
