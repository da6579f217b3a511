import { ChangeDetectionStrategy, Component, inject } from '@angular/core';

import { MOD_NAMES, ModName } from '../../core/input-text';
import { ModState } from '../../core/osk';
import { OskService } from '../../services/osk.service';
import { Icon } from '../../ui/icon';

interface BarKey {
  code: string;
  label: string;
  aria: string;
}

/** The keys a software keyboard lacks, in a bar above it. */
@Component({
  selector: 'vx-osk-bar',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Icon],
  templateUrl: './osk-bar.html',
  styleUrl: './osk-bar.scss',
})
export class OskBar {
  protected readonly osk = inject(OskService);
  protected readonly mods = MOD_NAMES;
  protected readonly modLabel: Readonly<Record<ModName, string>> = { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', meta: '⌘' };
  protected readonly modAria: Readonly<Record<ModName, string>> = {
    ctrl: 'Control', alt: 'Alt', shift: 'Shift', meta: 'Command or Windows key',
  };
  protected readonly arrows: readonly BarKey[] = [
    { code: 'ArrowLeft', label: '←', aria: 'Left arrow' },
    { code: 'ArrowUp', label: '↑', aria: 'Up arrow' },
    { code: 'ArrowDown', label: '↓', aria: 'Down arrow' },
    { code: 'ArrowRight', label: '→', aria: 'Right arrow' },
  ];
  protected readonly nav: readonly BarKey[] = [
    { code: 'Home', label: 'Home', aria: 'Home' },
    { code: 'End', label: 'End', aria: 'End' },
    { code: 'PageUp', label: 'PgUp', aria: 'PgUp' },
    { code: 'PageDown', label: 'PgDn', aria: 'PgDn' },
    { code: 'Delete', label: 'Del', aria: 'Del' },
  ];
  protected readonly fkeys = Array.from({ length: 12 }, (_, i) => `F${i + 1}`);

  /** A key of the bar must not take the focus from the hidden field, or the
   *  device's keyboard would close. */
  protected keep(event: Event): void {
    event.preventDefault();
  }

  protected modAriaLabel(name: ModName, state: ModState): string {
    const suffix = state === 'locked' ? ', locked' : state === 'once' ? ', on for next key' : '';
    return this.modAria[name] + suffix;
  }

  protected startRepeat(event: PointerEvent, code: string): void {
    this.keep(event);
    this.osk.startRepeat(code);
  }

  protected pressSpace(event: Event, code: string): void {
    event.preventDefault();
    this.osk.press(code);
  }
}
