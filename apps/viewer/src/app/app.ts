import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { RouterOutlet } from '@angular/router';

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
}
