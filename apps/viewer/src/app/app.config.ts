import {
  ApplicationConfig, inject, provideAppInitializer, provideBrowserGlobalErrorListeners,
  provideZonelessChangeDetection,
} from '@angular/core';
import { Routes, provideRouter, withComponentInputBinding } from '@angular/router';

import { routes } from './app.routes';
import { SettingsService } from './services/settings.service';

export function appConfig(routeTable: Routes = routes): ApplicationConfig {
  return {
    providers: [
      provideBrowserGlobalErrorListeners(),
      provideZonelessChangeDetection(),
      provideRouter(routeTable, withComponentInputBinding()),
      // The first screen waits for the served configuration (at most about 2 s).
      provideAppInitializer(() => inject(SettingsService).loadRuntimeConfig()),
    ],
  };
}
