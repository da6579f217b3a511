import { ChangeDetectionStrategy, Component } from '@angular/core';

import { Placeholder } from '../placeholder';

/** The approval window's route; the screen itself is not built yet. */
@Component({
  selector: 'vx-approve',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Placeholder],
  template: `<vx-placeholder heading="Connection request" text="Answering connection requests from this page is not available in this build yet." />`,
})
export class ApprovePage {}
