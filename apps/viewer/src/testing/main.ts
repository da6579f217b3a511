// A test entry built from the same sources as the viewer: the same
// application with one extra route that shows the theme, and the services
// put on `window.vx` so that end-to-end tests and benchmarks can drive the
// engines directly. Never shipped: only the "e2e" build
// configuration uses it.
import { bootstrapApplication } from '@angular/platform-browser';
import { Router } from '@angular/router';

import { App } from '../app/app';
import { appConfig } from '../app/app.config';
import { routes } from '../app/app.routes';
import { ClipboardSyncService } from '../app/services/clipboard-sync.service';
import { InputService } from '../app/services/input.service';
import { OskService } from '../app/services/osk.service';
import { PeerService } from '../app/services/peer.service';
import { SettingsService } from '../app/services/settings.service';
import { SignalingService } from '../app/services/signaling.service';
import { StatsService } from '../app/services/stats.service';
import { ToastService } from '../app/services/toast.service';
import { TransferService } from '../app/services/transfer.service';

const testRoutes = [
  { path: 'theme', loadComponent: () => import('./theme-showcase').then((m) => m.ThemeShowcase) },
  ...routes,
];

bootstrapApplication(App, appConfig(testRoutes))
  .then((app) => {
    const get = app.injector.get.bind(app.injector);
    Object.assign(window, {
      vx: {
        router: get(Router),
        peer: get(PeerService),
        settings: get(SettingsService),
        signaling: get(SignalingService),
        stats: get(StatsService),
        toast: get(ToastService),
        input: get(InputService),
        osk: get(OskService),
        clipboard: get(ClipboardSyncService),
        transfers: get(TransferService),
      },
    });
  })
  .catch((error: unknown) => console.error(error));
