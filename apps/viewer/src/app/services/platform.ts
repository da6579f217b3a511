// The browser facilities the engines are built with, as injection tokens so that
// a test entry can replace any of them.

import { InjectionToken, Signal, WritableSignal, inject, signal } from '@angular/core';

import { Cell, CellFactory } from '../core/cell';
import { Clock, browserClock } from '../core/clock';
import { HttpGet, xhrGet } from '../core/http';
import { PeerConnectionLike } from '../core/peer-engine';
import { SocketFactory, browserSocket } from '../core/signaling';

export const CLOCK = new InjectionToken<Clock>('veltor clock', { factory: () => browserClock });

export const SOCKET_FACTORY = new InjectionToken<SocketFactory>('veltor socket factory', {
  factory: () => browserSocket,
});

export const HTTP_GET = new InjectionToken<HttpGet>('veltor http get', { factory: () => xhrGet(inject(CLOCK)) });

export const PEER_CONNECTION_FACTORY = new InjectionToken<(config: RTCConfiguration) => PeerConnectionLike>(
  'veltor peer connection factory',
  { factory: () => (config) => new RTCPeerConnection(config) as unknown as PeerConnectionLike },
);

/** The page's local storage, or null where reading it throws. */
export const LOCAL_STORAGE = new InjectionToken<Storage | null>('veltor local storage', {
  factory: () => {
    try {
      return globalThis.localStorage ?? null;
    } catch {
      return null;
    }
  },
});

/** Engines keep their state in Angular signals, so screens read it directly. */
export const signalCell: CellFactory = signal as CellFactory;

/** The read-only view of an engine cell made by `signalCell`. */
export function asSignal<T>(cell: Cell<T>): Signal<T> {
  return (cell as unknown as WritableSignal<T>).asReadonly();
}
