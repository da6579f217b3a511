// Sending files to the remote device over the "sync" channel: a queue sent
// one file at a time (an announcement, the bytes in binary messages paced by
// the channel's send buffer, an end message, then the device's answer), the
// list the transfer panel shows, and the helpers that format it.

import { Clock, TimerId } from './clock';
import { SyncMessage, UploadMessage, uploadCancel, uploadEnd, uploadStart } from './sync-messages';

export type TransferStatus = 'queued' | 'sending' | 'done' | 'error' | 'cancelled';

export interface TransferItem {
  id: number;
  name: string;
  size: number;
  sentBytes: number;
  status: TransferStatus;
  speedBps: number;
  etaSec: number | null;
  error?: string;
  savedDir?: string;
}

/** A file as the engine reads it: its name, size and the bytes of a range. */
export interface FileSource {
  name: string;
  size: number;
  read(start: number, end: number): Promise<Uint8Array>;
}

export interface TransferTransport {
  isOpen(): boolean;
  sendJson(message: UploadMessage): boolean;
  sendBinary(bytes: Uint8Array): boolean;
  buffered(): number;
  drained(): Promise<void>;
}

export const TRANSFER_TEXTS = {
  notConnected: 'Not connected to the device',
  couldNotStart: 'Could not start the transfer',
  lost: 'Connection lost',
  readFailed: 'Could not read the file',
  changed: 'The file changed while it was being read',
  noConfirm: 'The device did not confirm the transfer',
  rejected: 'The device rejected the file',
} as const;

export const SLICE_BYTES = 262_144;
export const CHUNK_BYTES = 15_000;
export const HIGH_WATER_BYTES = 1_048_576;
export const ACK_TIMEOUT_MS = 30_000;
export const EMIT_EVERY_MS = 100;
export const MAX_TRANSFER_ID = 4_294_967_295;
export const SPEED_WINDOW_MS = 3000;

export function isFinished(status: TransferStatus): boolean {
  return status === 'done' || status === 'error' || status === 'cancelled';
}

// ---- Helpers.

/** One binary message: the id as 4 bytes, big-endian, then the bytes. */
export function frameChunk(id: number, bytes: Uint8Array): Uint8Array {
  const frame = new Uint8Array(4 + bytes.length);
  new DataView(frame.buffer).setUint32(0, id, false);
  frame.set(bytes, 4);
  return frame;
}

/** Views of at most 15,000 bytes each, in order; none for no bytes. */
export function chunkBytes(bytes: Uint8Array): Uint8Array[] {
  const pieces: Uint8Array[] = [];
  for (let at = 0; at < bytes.length; at += CHUNK_BYTES) pieces.push(bytes.subarray(at, at + CHUNK_BYTES));
  return pieces;
}

export function etaSeconds(sent: number, size: number, speedBps: number): number | null {
  if (speedBps <= 0 || sent >= size) return null;
  return Math.ceil((size - sent) / speedBps);
}

export function progressFraction(sent: number, size: number): number {
  if (size <= 0) return 1;
  return Math.min(1, Math.max(0, sent / size));
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(count: number): string {
  if (!Number.isFinite(count) || count < 0) return '—';
  let value = count;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = value >= 100 || unit === 0 ? String(Math.round(value)) : value.toFixed(1);
  return `${shown} ${UNITS[unit]}`;
}

export function formatEta(seconds: number | null): string {
  if (seconds === null) return '';
  if (seconds < 60) return `${seconds}s left`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ${seconds % 60}s left`;
  return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m left`;
}

/** Bytes per second over the last 3 seconds of samples. */
export class SpeedMeter {
  private samples: Array<{ time: number; bytes: number }> = [];

  record(bytes: number, time: number): void {
    this.samples.push({ time, bytes });
    while (this.samples.length > 2 && this.samples[0].time < time - SPEED_WINDOW_MS) this.samples.shift();
  }

  bps(): number {
    if (this.samples.length < 2) return 0;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    const seconds = (last.time - first.time) / 1000;
    if (seconds <= 0) return 0;
    return Math.max(0, (last.bytes - first.bytes) / seconds);
  }

  reset(): void {
    this.samples = [];
  }
}

/** The detail line of one item of the transfer panel. */
export function transferDetail(item: TransferItem): string {
  switch (item.status) {
    case 'queued':
      return `Waiting · ${formatBytes(item.size)}`;
    case 'sending': {
      const parts = [
        `${Math.round(progressFraction(item.sentBytes, item.size) * 100)}%`,
        `${formatBytes(item.sentBytes)} of ${formatBytes(item.size)}`,
      ];
      if (item.speedBps > 0) parts.push(`${formatBytes(item.speedBps)}/s`);
      const eta = formatEta(item.etaSec);
      if (eta !== '') parts.push(eta);
      return parts.join(' · ');
    }
    case 'done':
      return item.savedDir
        ? `Saved to ${item.savedDir} on the device · ${formatBytes(item.size)}`
        : `Sent · ${formatBytes(item.size)}`;
    case 'cancelled':
      return 'Cancelled';
    case 'error':
      return item.error || 'Failed';
  }
}

// ---- What a drop holds.

export interface DropItemLike {
  kind: string;
  getAsFile(): File | null;
  webkitGetAsEntry?(): { isDirectory: boolean } | null;
}

export interface DropLike {
  items?: ArrayLike<DropItemLike> | null;
  files?: ArrayLike<File> | null;
}

/** The files of a drop, and how many folders it held (they are skipped). */
export function droppedFiles(drop: DropLike): { files: File[]; folders: number } {
  const items = drop.items ? Array.from(drop.items) : [];
  if (items.length === 0) return { files: drop.files ? Array.from(drop.files) : [], folders: 0 };
  const files: File[] = [];
  let folders = 0;
  for (const item of items) {
    if (item.kind !== 'file') continue;
    if (item.webkitGetAsEntry?.()?.isDirectory === true) {
      folders += 1;
      continue;
    }
    const file = item.getAsFile();
    if (file !== null) files.push(file);
  }
  return { files, folders };
}

// ---- The engine.

interface TransferJob {
  file: FileSource;
  speed: SpeedMeter;
  aborted: boolean;
  item: TransferItem;
  /** Ends whatever the run waits for (the channel to drain, the answer). */
  wake: (() => void) | null;
}

export interface TransferEngineOptions {
  now?: () => number;
  ackTimeoutMs?: number;
}

export class TransferEngine {
  private readonly jobs = new Map<number, TransferJob>();
  private order: number[] = [];
  private nextId = 1;
  private running = false;
  private lastEmit = -Infinity;
  private trailing: TimerId | null = null;
  private generation = 0;
  private readonly now: () => number;
  private readonly ackTimeoutMs: number;

  constructor(
    private readonly transport: TransferTransport,
    private readonly onChange: (items: TransferItem[]) => void,
    private readonly clock: Clock,
    options: TransferEngineOptions = {},
  ) {
    this.now = options.now ?? (() => clock.monotonic());
    this.ackTimeoutMs = options.ackTimeoutMs ?? ACK_TIMEOUT_MS;
  }

  items(): TransferItem[] {
    return this.order.map((id) => ({ ...this.jobs.get(id)!.item }));
  }

  add(sources: readonly FileSource[]): void {
    for (const file of sources) {
      const id = this.nextId;
      this.nextId = id >= MAX_TRANSFER_ID ? 1 : id + 1;
      this.jobs.set(id, {
        file,
        speed: new SpeedMeter(),
        aborted: false,
        wake: null,
        item: { id, name: file.name, size: file.size, sentBytes: 0, status: 'queued', speedBps: 0, etaSec: null },
      });
      this.order.push(id);
    }
    this.emit(true);
    void this.pump();
  }

  cancel(id: number): void {
    const job = this.jobs.get(id);
    if (job === undefined) return;
    if (isFinished(job.item.status)) {
      this.dismiss(id);
      return;
    }
    if (job.item.status === 'sending') this.transport.sendJson(uploadCancel(id));
    this.stop(job);
    Object.assign(job.item, { status: 'cancelled', speedBps: 0, etaSec: null });
    this.emit(true);
  }

  dismiss(id: number): void {
    const job = this.jobs.get(id);
    if (job === undefined || !isFinished(job.item.status)) return;
    this.jobs.delete(id);
    this.order = this.order.filter((other) => other !== id);
    this.emit(true);
  }

  clearFinished(): void {
    const finished = this.order.filter((id) => isFinished(this.jobs.get(id)!.item.status));
    if (finished.length === 0) return;
    for (const id of finished) this.jobs.delete(id);
    this.order = this.order.filter((id) => this.jobs.has(id));
    this.emit(true);
  }

  /** The "sync" channel closed: what was queued or sending has failed. */
  onChannelClosed(): void {
    this.channelLost();
  }

  // A run can find the channel closed before the service reports it; the
  // queued items then fail as lost too, not as never connected.
  private channelLost(): void {
    let changed = false;
    for (const job of this.jobs.values()) {
      if (isFinished(job.item.status)) continue;
      this.stop(job);
      Object.assign(job.item, { status: 'error', error: TRANSFER_TEXTS.lost, speedBps: 0, etaSec: null });
      changed = true;
    }
    if (changed) this.emit(true);
  }

  /** Another device: the list starts empty. */
  reset(): void {
    this.generation += 1;
    this.running = false;
    this.cancelTrailing();
    for (const job of this.jobs.values()) this.stop(job);
    this.jobs.clear();
    this.order = [];
    this.emit(true);
  }

  handleHostMessage(message: SyncMessage): void {
    if (message.t !== 'fp' && message.t !== 'fa') return;
    const job = this.jobs.get(message.id);
    if (job === undefined || job.item.status !== 'sending') return;
    if (message.t === 'fp') return;
    const item = job.item;
    if (message.ok) {
      item.status = 'done';
      item.sentBytes = message.bytes ?? item.size;
      if (message.name) item.name = message.name;
      if (message.dir) item.savedDir = message.dir;
    } else {
      item.status = 'error';
      item.error = message.error || TRANSFER_TEXTS.rejected;
    }
    item.speedBps = 0;
    item.etaSec = null;
    this.stop(job);
    this.emit(true);
  }

  // ---- One file after the other.

  private async pump(): Promise<void> {
    if (this.running) return;
    this.running = true;
    const generation = this.generation;
    while (generation === this.generation) {
      const next = this.order.map((id) => this.jobs.get(id)!).find((job) => job.item.status === 'queued');
      if (next === undefined) break;
      await this.run(next);
    }
    if (generation === this.generation) this.running = false;
  }

  private async run(job: TransferJob): Promise<void> {
    const { item, file } = job;
    const id = item.id;
    if (!this.transport.isOpen()) {
      this.fail(job, TRANSFER_TEXTS.notConnected);
      return;
    }
    item.status = 'sending';
    job.speed.record(0, this.now());
    this.emit(true);
    if (!this.transport.sendJson(uploadStart(id, file.name, file.size))) {
      this.fail(job, TRANSFER_TEXTS.couldNotStart);
      return;
    }

    let offset = 0;
    while (offset < file.size && !job.aborted) {
      if (this.transport.buffered() > HIGH_WATER_BYTES) {
        await this.waitFor(job, this.transport.drained());
        if (job.aborted) break;
      }
      if (!this.transport.isOpen()) {
        this.channelLost();
        return;
      }
      let slice: Uint8Array;
      try {
        slice = await file.read(offset, Math.min(offset + SLICE_BYTES, file.size));
      } catch {
        if (job.aborted) break;
        this.transport.sendJson(uploadCancel(id));
        this.fail(job, TRANSFER_TEXTS.readFailed);
        return;
      }
      if (job.aborted) break;
      if (slice.length === 0) {
        this.transport.sendJson(uploadCancel(id));
        this.fail(job, TRANSFER_TEXTS.changed);
        return;
      }
      for (const piece of chunkBytes(slice)) {
        if (!this.transport.sendBinary(frameChunk(id, piece))) {
          if (this.transport.isOpen()) this.fail(job, TRANSFER_TEXTS.lost);
          else this.channelLost();
          return;
        }
        item.sentBytes += piece.length;
        job.speed.record(item.sentBytes, this.now());
      }
      offset += slice.length;
      item.speedBps = job.speed.bps();
      item.etaSec = etaSeconds(item.sentBytes, file.size, item.speedBps);
      this.emit(false);
    }
    if (job.aborted) return;

    this.transport.sendJson(uploadEnd(id));
    if (item.status !== 'sending') return;
    let timedOut!: () => void;
    const timeout = new Promise<void>((resolve) => { timedOut = resolve; });
    const timer = this.clock.setTimeout(() => {
      if (item.status === 'sending') this.fail(job, TRANSFER_TEXTS.noConfirm);
      timedOut();
    }, this.ackTimeoutMs);
    await this.waitFor(job, timeout);
    this.clock.clearTimeout(timer);
  }

  /** Waits for `until`, or until the job is stopped. */
  private waitFor(job: TransferJob, until: Promise<void>): Promise<void> {
    return new Promise<void>((resolve) => {
      const done = () => {
        job.wake = null;
        resolve();
      };
      job.wake = done;
      until.then(done, done);
    });
  }

  private stop(job: TransferJob): void {
    job.aborted = true;
    job.wake?.();
  }

  private fail(job: TransferJob, text: string): void {
    this.stop(job);
    if (isFinished(job.item.status)) return;
    Object.assign(job.item, { status: 'error', error: text, speedBps: 0, etaSec: null });
    this.emit(true);
  }

  private emit(force: boolean): void {
    const now = this.clock.monotonic();
    if (!force && now - this.lastEmit < EMIT_EVERY_MS) {
      this.trailing ??= this.clock.setTimeout(() => {
        this.trailing = null;
        this.emit(true);
      }, EMIT_EVERY_MS);
      return;
    }
    this.cancelTrailing();
    this.lastEmit = now;
    this.onChange(this.items());
  }

  private cancelTrailing(): void {
    if (this.trailing !== null) this.clock.clearTimeout(this.trailing);
    this.trailing = null;
  }
}
