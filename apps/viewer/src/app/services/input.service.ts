import { DOCUMENT, Injectable, computed, inject } from '@angular/core';

import { InputCapture } from '../core/input-capture';
import { isZoomed, zoomTransform } from '../core/input-geometry';
import { CLOCK, asSignal, signalCell } from './platform';
import { OskService } from './osk.service';
import { PeerService } from './peer.service';

// Keys aimed at these stay with the page.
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
    });

    const options = { signal: abort.signal };
    const window = this.document.defaultView!;
    surface.addEventListener('pointerdown', (e) => this.engine.pointerDown(e), options);
    surface.addEventListener('pointermove', (e) => this.engine.pointerMove(e), options);
    surface.addEventListener('pointerup', (e) => this.engine.pointerUp(e), options);
    surface.addEventListener('pointercancel', (e) => this.engine.pointerUp(e), options);
    surface.addEventListener('contextmenu', (e) => e.preventDefault(), options);
    surface.addEventListener('wheel', (e) => this.engine.wheel(e), { signal: abort.signal, passive: false });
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

  detach(): void {
    this.engine.detach();
    this.abort?.abort();
    this.abort = null;
  }

  resetZoom(): void {
    this.engine.resetZoom();
  }
}
