import { ChangeDetectionStrategy, Component, computed, inject } from '@angular/core';

import { ToastService } from '../services/toast.service';
import { Icon } from './icon';

/** The one toast of `ToastService`, at the top centre of the window. The
 *  live region stays in place between toasts, so that each new text is
 *  announced. */
@Component({
  selector: 'vx-toast',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Icon],
  template: `
    <div class="live" role="status" aria-live="polite" data-no-capture [attr.data-kind]="toast()?.kind ?? null">
      @if (toast(); as t) {
        @let kind = t.kind;
        <div class="toast glass" [attr.data-kind]="kind">
          <vx-icon [name]="kind === 'error' ? 'alert' : kind === 'success' ? 'check' : 'clipboard'" [size]="16" />
          <span>{{ t.text }}</span>
        </div>
      }
    </div>
  `,
  styleUrl: './toast-view.scss',
})
export class ToastView {
  private readonly toasts = inject(ToastService);
  protected readonly toast = computed(() => this.toasts.toast());
}
