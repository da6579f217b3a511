import { ChangeDetectionStrategy, Component, inject } from '@angular/core';

import { percent } from '../../core/updates';
import { UpdateService } from '../../services/update.service';
import { Icon } from '../../ui/icon';

/** The floating card at the top of the connect screen while an update is
 *  offered, downloads, installs or has failed. */
@Component({
  selector: 'vx-update-banner',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Icon],
  templateUrl: './update-banner.html',
  styleUrl: './update-banner.scss',
})
export class UpdateBanner {
  protected readonly u = inject(UpdateService);

  protected pct(): number {
    return percent(this.u.progress());
  }
}
