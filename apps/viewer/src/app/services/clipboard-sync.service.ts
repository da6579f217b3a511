import { DOCUMENT, DestroyRef, Injectable, effect, inject, untracked } from '@angular/core';
import { filter } from 'rxjs';

import { ClipboardSync, OfferResult } from '../core/clipboard-sync';
import { PeerService } from './peer.service';
import { SettingsService } from './settings.service';
import { ToastService } from './toast.service';

/** The clipboard exchange with the device of the current connection. */
@Injectable({ providedIn: 'root' })
export class ClipboardSyncService {
  private readonly document = inject(DOCUMENT);
  private readonly peer = inject(PeerService);
  private readonly settings = inject(SettingsService);
  private readonly toasts = inject(ToastService);
  private readonly sync: ClipboardSync;

  constructor() {
    // The Clipboard API is looked up at each use, so a page that gains it
    // later (or a test that replaces it) is followed.
    const clipboard = () => (globalThis.navigator as Navigator | undefined)?.clipboard;
    this.sync = new ClipboardSync({
      syncReady: () => this.peer.syncReady(),
      sendSync: (message) => this.peer.sendSync(message),
      syncClipboard: () => this.settings.syncClipboard(),
      readText: () => {
        const api = clipboard();
        return api?.readText ? api.readText() : Promise.reject(new Error('no clipboard reading here'));
      },
      writeText: (text) => {
        const api = clipboard();
        return api?.writeText ? api.writeText(text) : Promise.reject(new Error('no clipboard writing here'));
      },
      toast: (text, kind, ms) => this.toasts.show(text, kind, ms),
    });

    const subscription = this.peer.syncMessage$
      .pipe(filter((m) => m.t === 'clip'))
      .subscribe((m) => this.sync.onRemoteClip(m.text));
    effect(() => {
      const ready = this.peer.syncReady();
      untracked(() => this.sync.onReadyChanged(ready));
    });

    const window = this.document.defaultView;
    const abort = new AbortController();
    if (window !== null) {
      const options = { signal: abort.signal };
      const gesture = { signal: abort.signal, capture: true };
      window.addEventListener('focus', () => void this.sync.onFocus(), options);
      this.document.addEventListener('visibilitychange', () => {
        if (this.document.visibilityState === 'visible') void this.sync.onFocus();
      }, options);
      this.document.addEventListener('pointerdown', () => void this.sync.flushPending(), gesture);
      this.document.addEventListener('keydown', () => void this.sync.flushPending(), gesture);
    }
    inject(DestroyRef).onDestroy(() => {
      subscription.unsubscribe();
      abort.abort();
    });
  }

  /** The paste listener of the session screen's stage. */
  onPaste(event: ClipboardEvent): void {
    this.sync.onPaste(event.clipboardData?.getData('text/plain') ?? '');
  }

  send(text: string): OfferResult {
    return this.sync.send(text);
  }

  pushLocal(silent: boolean): Promise<OfferResult> {
    return this.sync.pushLocal(silent);
  }

  flushPending(): Promise<void> {
    return this.sync.flushPending();
  }

  /** The toolbar's "Send clipboard". */
  sendNow(): Promise<void> {
    return this.sync.sendNow();
  }
}
