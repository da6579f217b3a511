import { Injectable, inject } from '@angular/core';

import { SignalingClient, SignalingConnection } from '../core/signaling';
import { CLOCK, HTTP_GET, SOCKET_FACTORY } from './platform';

/** Signalling connections, the server's ICE list and the reachability probe. */
@Injectable({ providedIn: 'root' })
export class SignalingService {
  private readonly client = new SignalingClient({
    socket: inject(SOCKET_FACTORY),
    clock: inject(CLOCK),
    http: inject(HTTP_GET),
  });

  open(url: string, timeoutMs?: number): SignalingConnection {
    return this.client.open(url, timeoutMs);
  }

  iceUrl(url: string): string {
    return this.client.iceUrl(url);
  }

  fetchIceServers(url: string, timeoutMs?: number): Promise<RTCIceServer[]> {
    return this.client.fetchIceServers(url, timeoutMs);
  }

  probe(url: string, timeoutMs?: number): Promise<number> {
    return this.client.probe(url, timeoutMs);
  }
}
