import { Routes } from '@angular/router';

import { readApprovalId } from './desktop/bridge';

export const HOME_TITLE = 'Veltora — Remote Desktop';

/** First match wins. Each screen is loaded the first time its route is used,
 *  so an approval window never loads the viewer and the reverse. */
export const routes: Routes = [
  {
    path: '',
    pathMatch: 'full',
    title: 'Veltora connection request',
    canMatch: [() => readApprovalId() !== null],
    loadComponent: () => import('./screens/approve/approve.page').then((m) => m.ApprovePage),
  },
  {
    path: '',
    pathMatch: 'full',
    title: HOME_TITLE,
    loadComponent: () => import('./screens/connect/connect.page').then((m) => m.ConnectPage),
  },
  {
    // No title: the session screen names the device in the title itself.
    path: 'session/:id',
    loadComponent: () => import('./screens/session/session.page').then((m) => m.SessionPage),
  },
  { path: '**', redirectTo: '' },
];
