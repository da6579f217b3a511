import { DestroyRef, Injectable, computed, effect, inject, signal, untracked } from '@angular/core';

import { FileSource, TransferEngine, TransferItem, isFinished } from '../core/transfers';
import { CLOCK } from './platform';
import { PeerService } from './peer.service';

/** A done item stays in the list this long. */
export const LINGER_MS = 20_000;

/** A file of the browser as the engine reads it, a slice at a time. */
export function browserFile(file: File): FileSource {
  return {
    name: file.name,
    size: file.size,
    read: async (start, end) => new Uint8Array(await file.slice(start, end).arrayBuffer()),
  };
}

/** Files sent to the device of the current connection, and their list. */
@Injectable({ providedIn: 'root' })
export class TransferService {
  private readonly peer = inject(PeerService);
  private readonly clock = inject(CLOCK);
  private readonly engine: TransferEngine;
  private readonly lingering = new Set<number>();

  readonly items = signal<TransferItem[]>([]);
  readonly hasItems = computed(() => this.items().length > 0);
  readonly active = computed(() => this.items().filter((i) => i.status === 'queued' || i.status === 'sending'));
  readonly finished = computed(() => this.items().some((i) => isFinished(i.status)));

  constructor() {
    this.engine = new TransferEngine({
      isOpen: () => this.peer.syncReady(),
      sendJson: (message) => this.peer.sendSync(message),
      sendBinary: (bytes) => this.peer.sendSyncBinary(bytes),
      buffered: () => this.peer.syncBufferedAmount(),
      drained: () => this.peer.syncDrained(),
    }, (items) => this.publish(items), this.clock);

    const subscription = this.peer.syncMessage$.subscribe((message) => this.engine.handleHostMessage(message));
    effect(() => {
      if (!this.peer.syncReady()) untracked(() => this.engine.onChannelClosed());
    });
    let device: string | null = null;
    effect(() => {
      const id = this.peer.deviceId();
      if (device !== null && id !== device) untracked(() => this.engine.reset());
      device = id;
    });
    inject(DestroyRef).onDestroy(() => subscription.unsubscribe());
  }

  addFiles(files: Iterable<File>): void {
    const sources = [...files].filter((file) => file.name !== '').map(browserFile);
    if (sources.length > 0) this.engine.add(sources);
  }

  /** Cancels a running or queued item; dismisses a finished one. */
  cancel(id: number): void {
    this.engine.cancel(id);
  }

  clearFinished(): void {
    this.engine.clearFinished();
  }

  private publish(items: TransferItem[]): void {
    this.items.set(items);
    for (const item of items) {
      if (item.status !== 'done' || this.lingering.has(item.id)) continue;
      this.lingering.add(item.id);
      this.clock.setTimeout(() => {
        this.lingering.delete(item.id);
        this.engine.dismiss(item.id);
      }, LINGER_MS);
    }
  }
}
