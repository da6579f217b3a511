import { DOCUMENT, Injectable, computed, inject } from '@angular/core';

import { InputCapture } from '../core/input-capture';
import { isZoomed, zoomTransform } from '../core/input-geometry';
import { CLOCK, asSignal, signalCell } from './platform';
import { OskService } from './osk.service';
import { PeerService } from './peer.service';

// Keys aimed at these stay with the page. The surface, editable as
// "plaintext-only" so that input methods can give it text, is not one of them.
const LOCAL_KEY_TARGETS = 'input, textarea, select, [contenteditable="true"], [data-no-capture]';

/**
 * Input capture for the session screen: the DOM events of its surface, the
 * window and the document, handed to the engine while a screen is attached.
 */
@Injectable({ providedIn: 'root' })
export class InputService {
  private readonly document = inject(DOCUMENT);
  private readonly peer = inject(PeerService);
  private readonly osk = inject(OskService);
  private readonly engine = new InputCapture({
    clock: inject(CLOCK),
    cell: signalCell,
    send: (message) => this.peer.sendInput(message),
    requestFrame: (callback) => requestAnimationFrame(callback),
    cancelFrame: (handle) => cancelAnimationFrame(handle),
    vibrate: (ms) => {
      try {
        navigator.vibrate?.(ms);
      } catch {
        // Not offered here.
      }
    },
    osk: { open: () => this.osk.open(), refocus: () => this.osk.refocus() },
    keepsKeysLocal: (target) => target instanceof Element && target.closest(LOCAL_KEY_TARGETS) !== null,
  });
  private abort: AbortController | null = null;

  readonly keyboardCapture = this.engine.keyboardCapture;
  readonly zoom = asSignal(this.engine.zoom);
  readonly zoomed = computed(() => isZoomed(this.zoom()));
  readonly zoomTransform = computed(() => zoomTransform(this.zoom()));
  readonly ripples = asSignal(this.engine.ripples);

  /** Starts capturing over `surface`, mapping positions onto `video`;
   *  returns the function that stops it. */
  attach(surface: HTMLElement, video: HTMLVideoElement, getMode: () => string): () => void {
    this.detach();
    const abort = new AbortController();
    this.abort = abort;
    this.engine.attach({
      video: () => ({
        rect: video.getBoundingClientRect(),
        size: { width: video.videoWidth, height: video.videoHeight },
      }),
      viewport: () => {
        const rect = surface.closest('.viewport')?.getBoundingClientRect();
        return rect && rect.width > 0 && rect.height > 0 ? rect : null;
      },
      mode: getMode,
      focusSurface: () => surface.focus({ preventScroll: true }),
      capturePointer: (id) => surface.setPointerCapture(id),
      clearText: () => surface.replaceChildren(),
    });

    const options = { signal: abort.signal };
    const window = this.document.defaultView!;
    surface.addEventListener('pointerdown', (e) => this.engine.pointerDown(e), options);
    surface.addEventListener('pointermove', (e) => this.engine.pointerMove(e), options);
    surface.addEventListener('pointerup', (e) => this.engine.pointerUp(e), options);
    surface.addEventListener('pointercancel', (e) => this.engine.pointerUp(e), options);
    surface.addEventListener('contextmenu', (e) => e.preventDefault(), options);
    surface.addEventListener('wheel', (e) => this.engine.wheel(e), { signal: abort.signal, passive: false });
    surface.addEventListener('beforeinput', (e) => this.engine.beforeInput(e), options);
    surface.addEventListener('compositionend', (e) => this.engine.compositionEnd(e.data), options);
    this.showFocusRing(surface, window, options);
    window.addEventListener('keydown', (e) => this.engine.key(e, true), { signal: abort.signal, capture: true });
    window.addEventListener('keyup', (e) => this.engine.key(e, false), { signal: abort.signal, capture: true });
    window.addEventListener('blur', () => this.engine.releaseAll(), options);
    this.document.addEventListener('visibilitychange', () => {
      if (this.document.visibilityState === 'hidden') this.engine.releaseAll();
    }, options);
    return () => {
      if (this.abort === abort) this.detach();
    };
  }

  // An editable element always counts as showing keyboard focus, so the
  // surface's ring is its own: shown when it takes the focus after a key
  // (Tab to it, Enter on a button that hands it the focus), gone at a press.
  private showFocusRing(surface: HTMLElement, window: Window, options: AddEventListenerOptions): void {
    let byKey = false;
    const capture = { ...options, capture: true };
    window.addEventListener('keydown', () => { byKey = true; }, capture);
    window.addEventListener('pointerdown', () => {
      byKey = false;
      surface.classList.remove('focus-ring');
    }, capture);
    surface.addEventListener('focus', () => surface.classList.toggle('focus-ring', byKey), options);
    surface.addEventListener('blur', () => surface.classList.remove('focus-ring'), options);
  }

  detach(): void {
    this.engine.detach();
    this.abort?.abort();
    this.abort = null;
  }

  resetZoom(): void {
    this.engine.resetZoom();
  }
}
