// The viewer's side of the clipboard exchange on the "sync" channel: the
// local text is offered when the channel opens, when the window comes back
// and on a paste onto the remote screen; the remote text is written to the
// local clipboard as soon as the browser allows it. A guard keeps the two
// directions from echoing each other's text.

import { MAX_CLIP_UNITS } from './sync-messages';

/** The host reads every message of the channel into a buffer of this many
 *  bytes and ends the channel (and every transfer on it) on a longer one. */
export const MAX_SYNC_MESSAGE_BYTES = 65_535;

export type OfferResult = 'sent' | 'unchanged' | 'empty' | 'denied' | 'off' | 'too-large' | 'failed';

export const CLIPBOARD_TOASTS: Readonly<Record<Exclude<OfferResult, 'off'>, {
  text: string; kind: 'success' | 'info' | 'error'; ms: number;
}>> = {
  'sent': { text: 'Clipboard sent to remote device', kind: 'success', ms: 2600 },
  'unchanged': { text: 'Remote device already has this clipboard', kind: 'info', ms: 2600 },
  'empty': { text: 'Clipboard is empty', kind: 'info', ms: 2600 },
  'denied': { text: 'Allow clipboard access in your browser to send it', kind: 'error', ms: 4000 },
  'too-large': { text: 'Clipboard is too large to send', kind: 'error', ms: 4000 },
  'failed': { text: 'Clipboard could not be sent. Try again.', kind: 'error', ms: 4000 },
};

export const REMOTE_COPIED = 'Remote clipboard copied';

export class ClipboardGuard {
  last: string | null = null;

  shouldSend(text: string): boolean {
    return text !== '' && text.length <= MAX_CLIP_UNITS && text !== this.last;
  }

  markSent(text: string): void {
    this.last = text;
  }

  markReceived(text: string): void {
    this.last = text;
  }

  reset(): void {
    this.last = null;
  }
}

const encoder = new TextEncoder();

/** The "clip" message of `text`, or null when the host could not take it. */
export function clipMessage(text: string): { t: 'clip'; text: string } | null {
  if (text.length > MAX_CLIP_UNITS) return null;
  const message = { t: 'clip' as const, text };
  // Three bytes per unit at most, so most texts need no encoding to know.
  if (text.length * 3 + 32 > MAX_SYNC_MESSAGE_BYTES
    && encoder.encode(JSON.stringify(message)).length > MAX_SYNC_MESSAGE_BYTES) {
    return null;
  }
  return message;
}

export interface ClipboardSyncDeps {
  syncReady(): boolean;
  sendSync(message: object): boolean;
  syncClipboard(): boolean;
  /** Absent where the platform cannot read or write the clipboard. */
  readText?: () => Promise<string>;
  writeText?: (text: string) => Promise<void>;
  toast(text: string, kind: 'success' | 'info' | 'error', ms: number): void;
}

export class ClipboardSync {
  readonly guard = new ClipboardGuard();
  private pending: string | null = null;

  constructor(private readonly deps: ClipboardSyncDeps) {}

  enabled(): boolean {
    return this.deps.syncClipboard() && this.deps.syncReady();
  }

  /** The channel opened or closed: a new exchange starts. */
  onReadyChanged(ready: boolean): void {
    this.guard.reset();
    this.pending = null;
    if (ready) void this.pushLocal(true);
  }

  /** The window gained the focus or the page became visible. */
  async onFocus(): Promise<void> {
    await this.flushPending();
    // A remote text that could not be written yet must not be replaced on
    // the device by the older local text the read would find.
    if (this.pending !== null || !this.enabled()) return;
    await this.pushLocal(true);
  }

  onRemoteClip(text: string): void {
    if (!this.deps.syncClipboard() || text.length > MAX_CLIP_UNITS) return;
    this.guard.markReceived(text);
    this.pending = text;
    void this.flushPending();
  }

  async flushPending(): Promise<void> {
    const text = this.pending;
    const write = this.deps.writeText;
    if (text === null || write === undefined) return;
    try {
      await write(text);
    } catch {
      // Refused while the page has no focus: kept for the next gesture.
      return;
    }
    if (this.pending === text) this.pending = null;
    this.deps.toast(REMOTE_COPIED, 'success', 2600);
  }

  send(text: string): OfferResult {
    if (text === '') return 'empty';
    if (text === this.guard.last) return 'unchanged';
    const message = this.guard.shouldSend(text) ? clipMessage(text) : null;
    if (message === null) return 'too-large';
    if (!this.deps.sendSync(message)) return 'failed';
    this.guard.markSent(text);
    return 'sent';
  }

  async pushLocal(silent: boolean): Promise<OfferResult> {
    if (silent && !this.enabled()) return 'off';
    const read = this.deps.readText;
    if (read === undefined) return 'denied';
    let text: string;
    try {
      text = await read();
    } catch {
      return 'denied';
    }
    return this.send(text);
  }

  /** A paste onto the remote screen offers the pasted text itself. */
  onPaste(text: string): void {
    if (this.enabled()) this.send(text);
  }

  /** The toolbar's "Send clipboard": sends even with the automatic
   *  exchange switched off, and says how it went. */
  async sendNow(): Promise<void> {
    if (!this.deps.syncReady()) return;
    const result = await this.pushLocal(false);
    if (result === 'off') return;
    const toast = CLIPBOARD_TOASTS[result];
    this.deps.toast(toast.text, toast.kind, toast.ms);
  }
}
