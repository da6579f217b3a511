import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { RouterOutlet } from '@angular/router';

import { DesktopService } from './services/desktop.service';
import { SettingsService } from './services/settings.service';

@Component({
  selector: 'app-root',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [RouterOutlet],
  template: '<router-outlet />',
  styles: `:host { display: block; min-height: 100%; }`,
})
export class App {
  // Created with the application so that the stored theme applies from the start.
  protected readonly settings = inject(SettingsService);
  // Created with the application so that, in the desktop app's main window,
  // the host status is polled from the start.
  protected readonly desktop = inject(DesktopService);
}
