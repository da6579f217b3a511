import { ChangeDetectionStrategy, Component, input } from '@angular/core';

import { Placeholder } from '../placeholder';

/** The viewer's route; the screen itself is not built yet. */
@Component({
  selector: 'vx-session',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Placeholder],
  template: `<vx-placeholder heading="Remote session" text="Viewing a device from this page is not available in this build yet." />`,
})
export class SessionPage {
  /** The device identifier from the route. */
  readonly id = input.required<string>();
}
