import {
  ChangeDetectionStrategy, Component, DOCUMENT, DestroyRef, ElementRef, afterNextRender, computed, effect, inject,
  input, signal, untracked, viewChild,
} from '@angular/core';
import { Router } from '@angular/router';

import { HOME_TITLE } from '../../app.routes';
import { PeerPhase, TEXTS } from '../../core/peer-engine';
import { SCALE_VIEW, announceText, reconnectLine, retrySeconds } from '../../core/session-view';
import { formatDeviceId, formatPassword, isValidPassword } from '../../core/text';
import { droppedFiles } from '../../core/transfers';
import { CLOCK } from '../../services/platform';
import { ClipboardSyncService } from '../../services/clipboard-sync.service';
import { InputService } from '../../services/input.service';
import { OskService } from '../../services/osk.service';
import { PeerService } from '../../services/peer.service';
import { SettingsService } from '../../services/settings.service';
import { StatsService } from '../../services/stats.service';
import { ToastService } from '../../services/toast.service';
import { TransferService } from '../../services/transfer.service';
import { Icon } from '../../ui/icon';
import { Logo } from '../../ui/logo';
import { QualityDot } from '../../ui/quality-dot';
import { ToastView } from '../../ui/toast-view';
import { OskBar } from './osk-bar';
import { StatsPanel } from './stats-panel';
import { TransfersPanel } from './transfers-panel';

export const STEPS = [
  { id: 'server', label: 'Server' },
  { id: 'device', label: 'Device' },
  { id: 'secure', label: 'Secure link' },
] as const;

// Toolbar timings, in milliseconds.
const SHOW_ON_CONNECT = 4000;
const SHOW_NEAR_BOTTOM = 2500;
const SHOW_ON_FOCUS = 6000;
const SHOW_FROM_HANDLE = 5000;
const HIDE_AFTER_LEAVE = 1500;
const HIDE_AFTER_ACTION = 3000;
const NEAR_BOTTOM_PX = 96;
const PASSWORD_FOCUS_DELAY = 50;

const NO_DEVICE_FILES = 'File transfer isn’t available for this device';

/** The viewer: the remote screen over the whole window, the progress of
 *  the connection and the controls of the session. */
@Component({
  selector: 'vx-session',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Icon, Logo, OskBar, QualityDot, StatsPanel, ToastView, TransfersPanel],
  templateUrl: './session.page.html',
  styleUrls: ['./session.page.scss', './session-cards.scss', './session-toolbar.scss'],
})
export class SessionPage {
  /** The device identifier from the route. */
  readonly id = input.required<string>();

  protected readonly peer = inject(PeerService);
  protected readonly stats = inject(StatsService);
  protected readonly settings = inject(SettingsService);
  protected readonly input = inject(InputService);
  protected readonly osk = inject(OskService);
  protected readonly clipboard = inject(ClipboardSyncService);
  protected readonly transfers = inject(TransferService);
  private readonly toasts = inject(ToastService);
  private readonly router = inject(Router);
  private readonly document = inject(DOCUMENT);
  private readonly clock = inject(CLOCK);

  private readonly stage = viewChild.required<ElementRef<HTMLElement>>('stage');
  private readonly video = viewChild.required<ElementRef<HTMLVideoElement>>('video');
  private readonly surface = viewChild.required<ElementRef<HTMLElement>>('surface');
  private readonly oskField = viewChild.required<ElementRef<HTMLTextAreaElement>>('oskField');
  private readonly fileInput = viewChild.required<ElementRef<HTMLInputElement>>('fileInput');
  private readonly pwField = viewChild<ElementRef<HTMLInputElement>>('pwField');

  protected readonly steps = STEPS;
  protected readonly pwText = signal('');
  protected readonly canSubmitPw = computed(() => isValidPassword(this.pwText()));
  /** Another viewer has this device now: nothing to check, only to take back. */
  protected readonly replaced = computed(() => this.peer.reason() === TEXTS.replaced);
  protected readonly dragActive = signal(false);
  private dragDepth = 0;
  protected readonly videoReady = signal(false);
  protected readonly toolbarVisible = signal(true);
  protected readonly fullscreen = signal(false);
  protected readonly canFullscreen = this.document.fullscreenEnabled === true;

  protected readonly device = computed(() => formatDeviceId(this.peer.deviceId() || this.id()));
  protected readonly phase = this.peer.phase;
  protected readonly stepIndex = computed(() => STEPS.findIndex((s) => s.id === this.peer.step()));
  protected readonly retrySeconds = computed(() => retrySeconds(this.peer.retryInMs()));
  protected readonly reconnectLine = computed(() => reconnectLine(this.retrySeconds(), this.peer.attempt()));
  protected readonly scale = computed(() => SCALE_VIEW[this.settings.scaleMode()]);
  protected readonly themeIcon = computed(() => {
    const theme = this.settings.theme();
    return theme === 'light' ? 'sun' : theme === 'dark' ? 'moon' : 'system';
  });
  protected readonly announce = computed(() => announceText(this.phase()));
  protected readonly connected = computed(() => this.phase() === 'connected');
  protected readonly showOverlay = computed(() => {
    const phase = this.phase();
    return phase === 'connecting' || phase === 'auth' || phase === 'failed' || (phase === 'connected' && !this.videoReady());
  });
  protected readonly quality = computed(() => (this.phase() === 'reconnecting' ? 'poor' : this.stats.quality()));

  private hideTimer: unknown = null;
  private hovering = false;
  private wakeLock: WakeLockSentinel | null = null;

  constructor() {
    effect(() => {
      const id = this.id();
      untracked(() => {
        this.peer.connect(id);
        this.document.title = `Veltora — ${formatDeviceId(id)}`;
      });
    });

    let previous: PeerPhase | null = null;
    effect(() => {
      const phase = this.phase();
      if (phase === previous) return;
      previous = phase;
      untracked(() => this.onPhase(phase));
    });

    effect(() => {
      const stream = this.peer.stream();
      const video = this.video().nativeElement;
      untracked(() => {
        this.videoReady.set(false);
        video.srcObject = stream;
        if (stream !== null) this.resumeVideo();
      });
    });

    effect(() => {
      if (this.settings.scaleMode() === 'actual') untracked(() => this.input.resetZoom());
    });

    const destroyRef = inject(DestroyRef);
    afterNextRender(() => {
      const detachInput = this.input.attach(this.surface().nativeElement, this.video().nativeElement,
        () => this.settings.scaleMode());
      const unregisterOsk = this.osk.register(this.oskField().nativeElement);
      this.surface().nativeElement.focus({ preventScroll: true });
      destroyRef.onDestroy(() => {
        detachInput();
        unregisterOsk();
      });
    });

    const abort = new AbortController();
    this.document.addEventListener('fullscreenchange', () => this.onFullscreenChange(), { signal: abort.signal });
    this.document.addEventListener('visibilitychange', () => this.onVisibility(), { signal: abort.signal });
    destroyRef.onDestroy(() => {
      abort.abort();
      this.leaveScreen();
    });
  }

  // ---- Phases.

  private onPhase(phase: PeerPhase): void {
    if (phase === 'auth') {
      this.clock.setTimeout(() => this.pwField()?.nativeElement.focus(), PASSWORD_FOCUS_DELAY);
    }
    if (phase === 'connected') {
      this.settings.addRecent(this.id());
      this.showToolbar(SHOW_ON_CONNECT);
      void this.acquireWakeLock();
    }
  }

  private leaveScreen(): void {
    this.peer.disconnect();
    this.clearHideTimer();
    void this.wakeLock?.release().catch(() => undefined);
    this.wakeLock = null;
    this.document.title = HOME_TITLE;
    if (this.document.fullscreenElement) void this.document.exitFullscreen().catch(() => undefined);
  }

  // ---- Actions.

  protected disconnect(): void {
    this.peer.disconnect();
    void this.router.navigateByUrl('/');
  }

  protected retry(): void {
    this.peer.retryNow();
  }

  /** The form's submit, and Enter in the field: the latter is handled on the
   *  key itself, because the browser does not submit through a button that is
   *  still drawn disabled when Enter follows the last character at once. */
  protected submitPw(event?: Event): void {
    event?.preventDefault();
    if (!this.canSubmitPw()) return;
    void this.peer.submitPassword(this.pwText());
    this.pwText.set('');
    const field = this.pwField()?.nativeElement;
    if (field) field.value = '';
  }

  protected onPwInput(event: Event): void {
    const field = event.target as HTMLInputElement;
    const value = field.value;
    const shown = formatPassword(value, value.length === this.pwText().length + 1);
    this.pwText.set(shown);
    field.value = shown;
  }

  protected resumeVideo(): void {
    this.video().nativeElement.play().catch(() => undefined);
  }

  protected cycleScale(): void {
    this.settings.cycleScale();
    this.hideToolbarAfter(HIDE_AFTER_ACTION);
  }

  protected toggleStats(): void {
    this.settings.showStats.set(!this.settings.showStats());
  }

  protected toggleKeyboard(): void {
    this.input.keyboardCapture.set(!this.input.keyboardCapture());
    this.surface().nativeElement.focus({ preventScroll: true });
  }

  protected toggleOsk(): void {
    this.osk.toggle();
    this.showToolbar(SHOW_ON_CONNECT);
  }

  protected sendClipboard(): void {
    void this.clipboard.sendNow();
    this.hideToolbarAfter(HIDE_AFTER_ACTION);
  }

  protected pickFiles(): void {
    this.fileInput().nativeElement.click();
    this.showToolbar(SHOW_FROM_HANDLE);
  }

  protected onFilesPicked(): void {
    const picker = this.fileInput().nativeElement;
    if (picker.files) this.transfers.addFiles(picker.files);
    picker.value = '';
    this.surface().nativeElement.focus({ preventScroll: true });
  }

  protected toggleFullscreen(): void {
    if (this.document.fullscreenElement) {
      void this.document.exitFullscreen().catch(() => undefined);
      return;
    }
    this.stage().nativeElement.requestFullscreen({ navigationUI: 'hide' })
      .then(() => (navigator as NavigatorWithKeyboard).keyboard?.lock?.())
      .catch(() => undefined);
  }

  protected toggleToolbar(): void {
    if (this.toolbarVisible()) {
      this.clearHideTimer();
      this.toolbarVisible.set(false);
    } else {
      this.showToolbar(SHOW_FROM_HANDLE);
    }
  }

  protected cycleTheme(): void {
    this.settings.cycleTheme();
  }

  // ---- Toolbar visibility.

  protected onStagePointerMove(event: PointerEvent): void {
    if (event.pointerType !== 'mouse') return;
    const height = this.document.defaultView?.innerHeight ?? 0;
    if (event.clientY >= height - NEAR_BOTTOM_PX) this.showToolbar(SHOW_NEAR_BOTTOM);
  }

  protected onToolbarEnter(): void {
    this.hovering = true;
  }

  protected onToolbarLeave(): void {
    this.hovering = false;
    this.hideToolbarAfter(HIDE_AFTER_LEAVE);
  }

  protected onToolbarFocus(): void {
    this.showToolbar(SHOW_ON_FOCUS);
  }

  private showToolbar(ms: number): void {
    this.toolbarVisible.set(true);
    this.hideToolbarAfter(ms);
  }

  private hideToolbarAfter(ms: number): void {
    this.clearHideTimer();
    this.hideTimer = this.clock.setTimeout(() => {
      this.hideTimer = null;
      if (!this.hovering && this.phase() === 'connected') this.toolbarVisible.set(false);
    }, ms);
  }

  private clearHideTimer(): void {
    if (this.hideTimer !== null) this.clock.clearTimeout(this.hideTimer);
    this.hideTimer = null;
  }

  // ---- Full screen and wake lock.

  private onFullscreenChange(): void {
    const on = this.document.fullscreenElement !== null;
    this.fullscreen.set(on);
    if (!on) (navigator as NavigatorWithKeyboard).keyboard?.unlock?.();
  }

  private onVisibility(): void {
    if (this.document.visibilityState === 'visible' && this.phase() === 'connected') void this.acquireWakeLock();
  }

  private async acquireWakeLock(): Promise<void> {
    if (this.wakeLock !== null && !this.wakeLock.released) return;
    try {
      const lock = await navigator.wakeLock?.request('screen');
      this.wakeLock = lock ?? null;
    } catch {
      // Refused or not offered: the screen may dim.
    }
  }

  // ---- Files dragged onto the stage.

  protected onDragEnter(event: DragEvent): void {
    if (!isFileDrag(event)) return;
    event.preventDefault();
    this.dragDepth += 1;
    if (this.peer.syncReady()) this.dragActive.set(true);
  }

  protected onDragOver(event: DragEvent): void {
    if (!isFileDrag(event)) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = this.peer.syncReady() ? 'copy' : 'none';
  }

  protected onDragLeave(event: DragEvent): void {
    if (!isFileDrag(event)) return;
    this.dragDepth = Math.max(0, this.dragDepth - 1);
    if (this.dragDepth === 0) this.dragActive.set(false);
  }

  protected onDrop(event: DragEvent): void {
    if (!isFileDrag(event)) return;
    event.preventDefault();
    this.dragDepth = 0;
    this.dragActive.set(false);
    if (!this.peer.syncReady()) {
      this.toasts.show(NO_DEVICE_FILES, 'error');
      return;
    }
    const { files, folders } = droppedFiles(event.dataTransfer ?? {});
    if (folders > 0) {
      this.toasts.show(`Folders can’t be sent. Zip ${folders === 1 ? 'it' : 'them'} first.`, 'error', 3600);
    }
    if (files.length > 0) this.transfers.addFiles(files);
  }
}

function isFileDrag(event: DragEvent): boolean {
  return Array.from(event.dataTransfer?.types ?? []).includes('Files');
}

interface NavigatorWithKeyboard extends Navigator {
  keyboard?: { lock?: () => Promise<void>; unlock?: () => void };
}
