// The page's side of self-updating in the desktop app: when to ask the shell
// for an update, what state the banner and the settings sheet show, and how
// the shell's download and install events move it.

import { Cell, CellFactory } from './cell';
import { Clock } from './clock';
import { ToastKind } from './toasts';

export type UpdateStatus = 'idle' | 'checking' | 'available' | 'downloading' | 'installing' | 'error';

/** What the shell's `update_check` answers when an update is offered. */
export interface UpdateInfo {
  version: string;
  currentVersion?: string;
  notes?: string | null;
}

/** The two functions of the desktop framework's page object that updates need. */
export interface UpdateBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { payload: unknown }) => void): unknown;
}

export const UPDATE_CHECK_INTERVAL_MS = 360 * 60 * 1000;
export const FIRST_CHECK_DELAY_MS = 4000;
export const PROGRESS_EVENT = 'update://progress';

export const UP_TO_DATE_TOAST = 'Veltora is up to date';
export const CHECK_FAILED_TOAST = 'Could not check for updates';

/** A failure as the page shows it: the error's message (or the value), without
 *  a leading "Error:" that a script error's text would carry. */
export function updateErrorText(value: unknown): string {
  const hasMessage = typeof value === 'object' && value !== null && 'message' in value;
  const text = String(hasMessage ? (value as { message: unknown }).message : value);
  return text.replace(/^Error:\s*/, '');
}

/** The downloaded fraction, at most 1; null while the total is unknown. */
export function progressFraction(progress: { downloaded?: unknown; total?: unknown }): number | null {
  const { downloaded, total } = progress;
  if (typeof total !== 'number' || !(total > 0) || typeof downloaded !== 'number') return null;
  return Math.min(1, Math.max(0, downloaded / total));
}

/** Whole percent of a fraction; an unknown one counts as 0. */
export function percent(progress: number | null): number {
  return Math.round((progress ?? 0) * 100);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export interface UpdatesDeps {
  clock: Clock;
  cell: CellFactory;
  /** Null outside the desktop app or where the page object lacks either function. */
  bridge: UpdateBridge | null;
  toast(text: string, kind: ToastKind): void;
}

/**
 * The update state of the page. Created once per page; `start` registers the
 * progress listener and the two check timers, which live as long as the page.
 */
export class Updates {
  readonly status: Cell<UpdateStatus>;
  readonly info: Cell<UpdateInfo | null>;
  readonly progress: Cell<number | null>;
  readonly error: Cell<string | null>;
  readonly dismissed: Cell<boolean>;
  /** The last check failed, said or not: the sheet must not claim "Up to date". */
  readonly checkFailed: Cell<boolean>;

  constructor(private readonly deps: UpdatesDeps) {
    this.status = deps.cell<UpdateStatus>('idle');
    this.info = deps.cell<UpdateInfo | null>(null);
    this.progress = deps.cell<number | null>(null);
    this.error = deps.cell<string | null>(null);
    this.dismissed = deps.cell(false);
    this.checkFailed = deps.cell(false);
  }

  /** Listens for the shell's progress and checks 4 s from now, then every
   *  6 hours; an interactive check in between moves neither timer. */
  start(): void {
    const { bridge, clock } = this.deps;
    if (bridge === null) return;
    try {
      // A refused registration leaves the banner without progress, nothing worse.
      Promise.resolve(bridge.listen(PROGRESS_EVENT, (event) => this.onProgress(event?.payload))).catch(() => undefined);
    } catch {
      // As above.
    }
    clock.setTimeout(() => void this.check(false), FIRST_CHECK_DELAY_MS);
    clock.setInterval(() => void this.check(false), UPDATE_CHECK_INTERVAL_MS);
  }

  /** Asks the shell for an update; never throws. A check, download or
   *  installation under way makes it a no-op. */
  async check(interactive = false): Promise<void> {
    const { bridge } = this.deps;
    if (bridge === null) return;
    const status = this.status();
    if (status === 'checking' || status === 'downloading' || status === 'installing') return;
    this.status.set('checking');
    this.error.set(null);
    let result: unknown;
    try {
      result = await bridge.invoke('update_check');
    } catch (failure) {
      this.checkFailed.set(true);
      if (interactive) {
        this.status.set('error');
        this.error.set(updateErrorText(failure));
        this.deps.toast(CHECK_FAILED_TOAST, 'error');
      } else {
        this.status.set('idle');
      }
      return;
    }
    this.checkFailed.set(false);
    if (isObject(result)) {
      this.info.set(result as unknown as UpdateInfo);
      this.dismissed.set(false);
      this.status.set('available');
    } else {
      this.status.set('idle');
      if (interactive) this.deps.toast(UP_TO_DATE_TOAST, 'success');
    }
  }

  /** Downloads and installs the offered update; on success the program
   *  restarts before the shell answers. */
  async install(): Promise<void> {
    const { bridge } = this.deps;
    if (bridge === null) return;
    this.status.set('downloading');
    this.progress.set(null);
    this.error.set(null);
    try {
      await bridge.invoke('update_install');
    } catch (failure) {
      this.status.set('error');
      this.error.set(updateErrorText(failure));
    }
  }

  dismiss(): void {
    this.dismissed.set(true);
  }

  /** One "update://progress" event, whatever the status was. */
  onProgress(payload: unknown): void {
    const progress = isObject(payload) ? payload : {};
    if (progress['phase'] === 'installing') {
      this.status.set('installing');
      this.progress.set(null);
    } else {
      this.status.set('downloading');
      this.progress.set(progressFraction(progress));
    }
  }

  /** Whether the banner is drawn. */
  visible(): boolean {
    if (this.deps.bridge === null || this.dismissed()) return false;
    const status = this.status();
    return status === 'available' || status === 'downloading' || status === 'installing' || status === 'error';
  }
}
