import {
  ChangeDetectionStrategy, Component, DOCUMENT, DestroyRef, ElementRef, effect, inject, viewChild,
} from '@angular/core';

import { percent } from '../../core/updates';
import { UpdateService } from '../../services/update.service';
import { Icon } from '../../ui/icon';

/** The room the card takes at the top of the window, for the page beneath
 *  to keep its header clear of it. */
export const BANNER_SPACE = '--vx-banner-space';
const GAP_BELOW_PX = 12;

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
  private readonly card = viewChild<ElementRef<HTMLElement>>('card');

  constructor() {
    // The card floats over the page; on a narrow window it would cover the
    // header's server and settings buttons, so the page moves down by its
    // height while it shows.
    const root = inject(DOCUMENT).documentElement;
    const setSpace = (px: number) => {
      if (px > 0) root.style.setProperty(BANNER_SPACE, `${Math.ceil(px)}px`);
      else root.style.removeProperty(BANNER_SPACE);
    };
    const observer = typeof ResizeObserver === 'function'
      ? new ResizeObserver((entries) => {
        const box = entries[0]?.target.getBoundingClientRect();
        if (box !== undefined) setSpace(box.height + GAP_BELOW_PX);
      })
      : null;
    effect(() => {
      const card = this.card()?.nativeElement;
      observer?.disconnect();
      if (card === undefined) setSpace(0);
      else observer?.observe(card);
    });
    inject(DestroyRef).onDestroy(() => {
      observer?.disconnect();
      setSpace(0);
    });
  }

  protected pct(): number {
    return percent(this.u.progress());
  }
}
