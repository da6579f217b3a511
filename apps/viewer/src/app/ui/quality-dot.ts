import { ChangeDetectionStrategy, Component, input } from '@angular/core';

import { QualityGrade } from '../core/stats';

/** The connection's grade as a coloured dot: green for excellent and good,
 *  amber for fair, red for poor, grey while unknown. */
@Component({
  selector: 'vx-quality-dot',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { 'aria-hidden': 'true', '[attr.data-quality]': 'quality()' },
  template: '',
  styles: `
    :host {
      display: inline-block;
      flex: none;
      width: 9px;
      height: 9px;
      border-radius: 50%;
      background: var(--text-3);
      box-shadow: 0 0 0 3px rgb(var(--text-rgb) / .08);
      transition: background var(--dur-2) var(--ease), box-shadow var(--dur-2) var(--ease);
    }
    :host([data-quality='excellent']), :host([data-quality='good']) {
      background: var(--success);
      box-shadow: 0 0 0 3px rgb(var(--success-rgb) / .22);
    }
    :host([data-quality='fair']) {
      background: var(--warning);
      box-shadow: 0 0 0 3px rgb(var(--warning-rgb) / .22);
    }
    :host([data-quality='poor']) {
      background: var(--danger);
      box-shadow: 0 0 0 3px rgb(var(--danger-rgb) / .22);
    }
  `,
})
export class QualityDot {
  readonly quality = input.required<QualityGrade>();
}
