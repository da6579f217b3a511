import {
  ChangeDetectionStrategy, Component, ElementRef, Injector, afterNextRender, computed, effect, inject, input, output,
  signal, untracked, viewChild,
} from '@angular/core';

import { SERVER_ADDRESS_ERROR, editableIce, isServerAddress, updateStateLine } from '../../core/settings-form';
import { IceServerConfig, Theme } from '../../core/settings-record';
import { SettingsService } from '../../services/settings.service';
import { UpdateService } from '../../services/update.service';
import { Icon } from '../../ui/icon';
import { Switch } from '../../ui/switch';

type IceField = keyof IceServerConfig;

const THEMES: ReadonlyArray<{ id: Theme; label: string; icon: string }> = [
  { id: 'system', label: 'System', icon: 'system' },
  { id: 'light', label: 'Light', icon: 'sun' },
  { id: 'dark', label: 'Dark', icon: 'moon' },
];

/**
 * The settings dialog of the connect screen. The theme and the clipboard
 * switch write through at once; the server address and the ICE servers are
 * edited in copies and stored only by "Save".
 */
@Component({
  selector: 'vx-settings-sheet',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Icon, Switch],
  templateUrl: './settings-sheet.html',
  styleUrl: './settings-sheet.scss',
})
export class SettingsSheet {
  readonly open = input(false);
  readonly closed = output<void>();

  protected readonly settings = inject(SettingsService);
  protected readonly updates = inject(UpdateService);
  private readonly dialog = viewChild.required<ElementRef<HTMLDialogElement>>('dialog');
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly injector = inject(Injector);

  protected readonly themes = THEMES;
  protected readonly server = signal('');
  protected readonly ice = signal<IceServerConfig[]>([]);
  protected readonly serverError = signal<string | null>(null);

  protected readonly versionText = computed(() => this.updates.currentVersion() || '—');
  protected readonly updateLine = computed(() => updateStateLine(
    this.updates.status(), this.updates.info()?.version, this.updates.checkFailed()));

  constructor() {
    effect(() => {
      const open = this.open();
      untracked(() => {
        const dialog = this.dialog().nativeElement;
        if (open && !dialog.open) {
          this.loadNetwork();
          dialog.showModal();
        } else if (!open && dialog.open) {
          dialog.close();
        }
      });
    });
  }

  /** The dialog closed itself (Esc) or was closed. */
  protected onNativeClose(): void {
    this.closed.emit();
  }

  /** Only a click on the dialog element itself, which the form covers
   *  everywhere but the backdrop, closes the sheet. */
  protected onBackdrop(event: MouseEvent): void {
    if (event.target === this.dialog().nativeElement) this.closed.emit();
  }

  protected setTheme(theme: Theme): void {
    this.settings.theme.set(theme);
  }

  /** Arrow keys move the choice within the theme group, as in any radio group. */
  protected onThemeKey(event: KeyboardEvent): void {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    if (step === undefined) return;
    event.preventDefault();
    const index = THEMES.findIndex((t) => t.id === this.settings.theme());
    const next = THEMES[(index + step + THEMES.length) % THEMES.length];
    this.setTheme(next.id);
    this.host.nativeElement.querySelector<HTMLElement>(`[data-theme-choice="${next.id}"]`)?.focus();
  }

  protected onServerInput(event: Event): void {
    this.server.set((event.target as HTMLInputElement).value);
    this.serverError.set(null);
  }

  protected setIce(index: number, field: IceField, value: string): void {
    this.ice.update((list) => list.map((entry, i) => (i === index ? { ...entry, [field]: value } : entry)));
  }

  protected addIce(): void {
    this.ice.update((list) => [...list, { urls: '' }]);
    // The new row's address field takes the focus, where the next key goes.
    const index = this.ice().length - 1;
    afterNextRender(
      () => this.host.nativeElement.querySelector<HTMLInputElement>(`[data-ice-row="${index}"] input`)?.focus(),
      { injector: this.injector },
    );
  }

  protected removeIce(index: number): void {
    this.ice.update((list) => list.filter((_, i) => i !== index));
  }

  protected save(event: Event): void {
    event.preventDefault();
    const address = this.server().trim();
    if (!isServerAddress(address)) {
      this.serverError.set(SERVER_ADDRESS_ERROR);
      return;
    }
    this.settings.setServerUrl(address);
    this.settings.setIceServers(this.ice());
    this.closed.emit();
  }

  protected reset(): void {
    this.settings.resetNetwork();
    this.loadNetwork();
  }

  private loadNetwork(): void {
    this.server.set(this.settings.serverUrl());
    this.ice.set(this.settings.iceServerConfigs().map(editableIce));
    this.serverError.set(null);
  }
}
