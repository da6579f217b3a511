import { ChangeDetectionStrategy, Component, DestroyRef, computed, inject } from '@angular/core';

import { formatDeviceId, formatPassword } from '../../core/text';
import { Flash, TwoPress } from '../../core/two-press';
import { activityLabel, activitySubject, activityTone, formatWhen, hostStatus } from '../../desktop/host-texts';
import { DesktopService } from '../../services/desktop.service';
import { CLOCK, asSignal, signalCell } from '../../services/platform';
import { Icon } from '../../ui/icon';
import { Switch } from '../../ui/switch';

const COPIED_MS = 1600;

type CopyWhat = 'id' | 'pw';

/** This device as a host: its identifier and password, the hosting switches,
 *  the received files, recent activity and the permissions hosting needs.
 *  Drawn only in the desktop app, from the first host status on. */
@Component({
  selector: 'vx-this-device',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Icon, Switch],
  templateUrl: './this-device.html',
  styleUrls: ['./device-cards.scss', './this-device.scss'],
})
export class ThisDeviceCard {
  protected readonly desktop = inject(DesktopService);
  private readonly clock = inject(CLOCK);
  private readonly copiedFlash = new Flash<CopyWhat>(this.clock, signalCell, COPIED_MS);
  private readonly newPassword = new TwoPress<'new'>(this.clock, signalCell);

  protected readonly info = this.desktop.info;
  protected readonly shown = signalCell(false);
  protected readonly copied = asSignal(this.copiedFlash.value);
  protected readonly confirming = computed(() => asSignal(this.newPassword.pending)() !== null);

  protected readonly status = computed(() => {
    const info = this.info();
    return info === null ? null : hostStatus(info);
  });
  protected readonly deviceId = computed(() => formatDeviceId(this.info()?.deviceId ?? ''));
  protected readonly password = computed(() => formatPassword(this.info()?.password ?? ''));
  protected readonly activity = computed(() => {
    const info = this.info();
    if (info === null) return [];
    const now = this.clock.now();
    return info.activity.map((entry) => ({
      label: activityLabel(entry.kind),
      tone: activityTone(entry.kind),
      subject: activitySubject(entry),
      when: formatWhen(entry.ts, now),
    }));
  });

  constructor() {
    inject(DestroyRef).onDestroy(() => {
      this.copiedFlash.dispose();
      this.newPassword.dispose();
    });
  }

  protected async copy(what: CopyWhat): Promise<void> {
    const info = this.info();
    if (info === null) return;
    const text = what === 'id' ? info.deviceId : formatPassword(info.password);
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    this.copiedFlash.show(what);
  }

  protected pressNew(): void {
    if (this.newPassword.press('new')) void this.desktop.regeneratePassword();
  }
}
