import { ChangeDetectionStrategy, Component, computed, input } from '@angular/core';

import { iconPaths } from './icons';

/** One icon of the set by name; a name outside the set draws an empty SVG. */
@Component({
  selector: 'vx-icon',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { 'aria-hidden': 'true' },
  template: `
    <svg [attr.width]="size()" [attr.height]="size()" viewBox="0 0 24 24" fill="none" stroke="currentColor"
      stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round">
      @for (d of paths(); track $index) {
        <path [attr.d]="d" />
      }
    </svg>
  `,
  styles: `:host { display: inline-flex; line-height: 0; }`,
})
export class Icon {
  readonly name = input.required<string>();
  readonly size = input(20);

  protected readonly paths = computed(() => iconPaths(this.name()));
}
