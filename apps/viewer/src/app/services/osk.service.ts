import { DOCUMENT, Injectable, inject } from '@angular/core';

import { ModName } from '../core/input-text';
import { BeforeInputLike, FieldKeyLike, OskEngine } from '../core/osk';
import { CLOCK, asSignal, signalCell } from './platform';
import { PeerService } from './peer.service';
import { ToastService } from './toast.service';

/** The on-screen keyboard of the session screen: its hidden field, the
 *  special-keys bar and the room the device's own keyboard takes. */
@Injectable({ providedIn: 'root' })
export class OskService {
  private readonly document = inject(DOCUMENT);
  private readonly session = inject(PeerService);
  private readonly toasts = inject(ToastService);
  private readonly engine = new OskEngine({
    clock: inject(CLOCK),
    cell: signalCell,
    send: (message) => this.session.sendInput(message),
    now: () => performance.now(),
    vibrate: (ms) => {
      try {
        navigator.vibrate?.(ms);
      } catch {
        // Not offered here.
      }
    },
    toast: (text, kind) => this.toasts.show(text, kind),
    readClipboard: () => {
      const clipboard = navigator.clipboard;
      if (clipboard?.readText === undefined) return Promise.reject(new Error('no clipboard reading here'));
      return clipboard.readText();
    },
  });

  readonly open = asSignal(this.engine.open);
  readonly showFKeys = this.engine.showFKeys;
  readonly mods = asSignal(this.engine.mods);
  readonly inset = asSignal(this.engine.inset);

  /** Takes the session screen's hidden field; the returned function gives it back. */
  register(field: HTMLTextAreaElement): () => void {
    this.engine.setField({
      focus: () => field.focus({ preventScroll: true }),
      blur: () => field.blur(),
      clear: () => {
        field.value = '';
      },
    });
    const window = this.document.defaultView!;
    const viewport = window.visualViewport;
    const follow = () => {
      if (viewport === null) return;
      this.engine.inset.set(Math.max(0, Math.round(window.innerHeight - viewport.height - viewport.offsetTop)));
      // The page must not scroll away under the bar while typing.
      if (this.open() && (window.scrollX !== 0 || window.scrollY !== 0)) window.scrollTo(0, 0);
    };
    viewport?.addEventListener('resize', follow);
    viewport?.addEventListener('scroll', follow);
    follow();
    return () => {
      viewport?.removeEventListener('resize', follow);
      viewport?.removeEventListener('scroll', follow);
      this.close();
      this.engine.setField(null);
    };
  }

  toggle(): void {
    this.engine.toggle();
  }

  focusField(): void {
    this.engine.focusField();
  }

  refocus(): void {
    this.engine.refocus();
  }

  close(): void {
    this.engine.close();
  }

  press(code: string): void {
    this.engine.press(code);
  }

  startRepeat(code: string): void {
    this.engine.startRepeat(code);
  }

  stopRepeat(): void {
    this.engine.stopRepeat();
  }

  tapMod(name: ModName): void {
    this.engine.tapMod(name);
  }

  pasteFromClipboard(): Promise<void> {
    return this.engine.pasteFromClipboard();
  }

  onBeforeInput(event: Event): void {
    this.engine.onBeforeInput(event as InputEvent as unknown as BeforeInputLike);
  }

  onCompositionEnd(event: CompositionEvent): void {
    this.engine.onCompositionEnd(event);
  }

  onKeyDown(event: KeyboardEvent): void {
    this.engine.onKeyDown(event as FieldKeyLike);
  }

  onKeyUp(event: KeyboardEvent): void {
    this.engine.onKeyUp(event as FieldKeyLike);
  }

  onBlur(): void {
    this.engine.onBlur();
  }
}
