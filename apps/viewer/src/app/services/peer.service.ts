import { Injectable, inject, untracked } from '@angular/core';
import { Observable } from 'rxjs';

import { hmacHex } from '../core/hmac';
import { InputMessage } from '../core/input-messages';
import { PeerEngine } from '../core/peer-engine';
import { SyncMessage } from '../core/sync-messages';
import { CLOCK, LOCAL_STORAGE, PEER_CONNECTION_FACTORY, asSignal, signalCell } from './platform';
import { SettingsService } from './settings.service';
import { SignalingService } from './signaling.service';
import { StatsService } from './stats.service';

export const RELAY_ONLY_KEY = 'vx.relay';

/**
 * The connection to one remote device, for the session screen and the
 * services that send on its channels. The engine does the work; operations
 * run untracked so that a screen may call them from its effects.
 */
@Injectable({ providedIn: 'root' })
export class PeerService {
  private readonly storage = inject(LOCAL_STORAGE);
  private readonly engine = new PeerEngine({
    clock: inject(CLOCK),
    cell: signalCell,
    random: Math.random,
    settings: inject(SettingsService),
    signaling: inject(SignalingService),
    hmac: hmacHex,
    stats: inject(StatsService),
    createPeerConnection: inject(PEER_CONNECTION_FACTORY),
    relayOnly: () => this.relayOnly(),
    newStream: (track) => new MediaStream([track]),
    warn: (message, error) => console.warn(message, error),
  });

  readonly phase = asSignal(this.engine.phase);
  readonly step = asSignal(this.engine.step);
  readonly deviceId = asSignal(this.engine.deviceId);
  readonly stream = asSignal(this.engine.stream);
  readonly reason = asSignal(this.engine.reason);
  readonly attempt = asSignal(this.engine.attempt);
  readonly retryInMs = asSignal(this.engine.retryInMs);
  readonly unstable = asSignal(this.engine.unstable);
  readonly hasConnected = asSignal(this.engine.hasConnected);
  readonly inputReady = asSignal(this.engine.inputReady);
  readonly syncReady = asSignal(this.engine.syncReady);
  readonly authError = asSignal(this.engine.authError);
  readonly awaitingApproval = asSignal(this.engine.awaitingApproval);
  readonly syncMessage$: Observable<SyncMessage> = this.engine.syncMessage$;

  connect(id: string): void {
    untracked(() => this.engine.connect(id));
  }

  submitPassword(text: string): Promise<void> {
    return untracked(() => this.engine.submitPassword(text));
  }

  retryNow(): void {
    untracked(() => this.engine.retryNow());
  }

  disconnect(): void {
    untracked(() => this.engine.disconnect());
  }

  sendInput(message: InputMessage): boolean {
    return this.engine.sendInput(message);
  }

  sendSync(message: object): boolean {
    return this.engine.sendSync(message);
  }

  sendSyncBinary(bytes: ArrayBuffer | ArrayBufferView): boolean {
    return this.engine.sendSyncBinary(bytes);
  }

  syncBufferedAmount(): number {
    return this.engine.syncBufferedAmount();
  }

  syncDrained(): Promise<void> {
    return this.engine.syncDrained();
  }

  private relayOnly(): boolean {
    try {
      return this.storage?.getItem(RELAY_ONLY_KEY) === '1';
    } catch {
      return false;
    }
  }
}
