import { ChangeDetectionStrategy, Component } from '@angular/core';

import { Placeholder } from '../placeholder';

/** The home screen's route; the screen itself is not built yet. */
@Component({
  selector: 'vx-connect',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Placeholder],
  template: `<vx-placeholder heading="Veltora" text="Connecting to a device from this page is not available in this build yet." />`,
})
export class ConnectPage {}
