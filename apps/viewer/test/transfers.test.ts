import { beforeEach, describe, expect, it } from 'vitest';

import {
  FileSource, SpeedMeter, TransferEngine, TransferItem, chunkBytes, droppedFiles, etaSeconds, formatBytes, formatEta,
  frameChunk, progressFraction, transferDetail,
} from '../src/app/core/transfers';
import { FakeClock, settle } from './support/fake-clock';

describe('chunks', () => {
  it('frames a chunk as the id in four big-endian bytes, then the bytes', () => {
    expect([...frameChunk(0x01020304, new Uint8Array([9, 8]))]).toEqual([1, 2, 3, 4, 9, 8]);
    expect([...frameChunk(4_294_967_295, new Uint8Array([7]))]).toEqual([255, 255, 255, 255, 7]);
    expect([...frameChunk(1, new Uint8Array(0))]).toEqual([0, 0, 0, 1]);
  });

  it.each([
    [0, []],
    [1, [1]],
    [15_000, [15_000]],
    [15_001, [15_000, 1]],
    [262_144, [...Array(17).fill(15_000), 7_144]],
  ])('cuts %i bytes into pieces of %j', (size, pieces) => {
    const bytes = new Uint8Array(size).map((_, i) => i % 251);
    const cut = chunkBytes(bytes);
    expect(cut.map((piece) => piece.length)).toEqual(pieces);
    expect(cut.flatMap((piece) => [...piece])).toEqual([...bytes]);
  });
});

describe('figures shown', () => {
  it.each([
    [-1, '—'], [Number.NaN, '—'], [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
    [102_400, '100 KB'], [1_048_575, '1024 KB'], [1_048_576, '1.0 MB'], [4_194_304, '4.0 MB'],
    [1_610_612_736, '1.5 GB'], [1024 ** 5, '1024 TB'],
  ])('formatBytes(%f) is %j', (count, text) => {
    expect(formatBytes(count)).toBe(text);
  });

  it.each([
    [null, ''], [0, '0s left'], [59, '59s left'], [60, '1m 0s left'], [61, '1m 1s left'], [3599, '59m 59s left'],
    [3600, '1h 0m left'], [3661, '1h 1m left'],
  ])('formatEta(%j) is %j', (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });

  it.each([
    [0, 100, 0, null], [0, 100, -5, null], [100, 100, 50, null], [10, 100, 30, 3], [0, 1, 1000, 1],
  ])('etaSeconds(%i sent of %i at %f B/s) is %j', (sent, size, speed, eta) => {
    expect(etaSeconds(sent, size, speed)).toBe(eta);
  });

  it.each([[5, 0, 1], [5, -2, 1], [0, 10, 0], [15, 10, 1], [-3, 10, 0], [1, 4, 0.25]])(
    'progressFraction(%i, %i) is %f', (sent, size, fraction) => {
      expect(progressFraction(sent, size)).toBe(fraction);
    });

  const item = (extra: Partial<TransferItem>): TransferItem => ({
    id: 1, name: 'a', size: 4_194_304, sentBytes: 0, status: 'queued', speedBps: 0, etaSec: null, ...extra,
  });
  it.each([
    ['queued', item({}), 'Waiting · 4.0 MB'],
    ['sending', item({ status: 'sending', sentBytes: 1_572_864, speedBps: 832_512, etaSec: 3 }),
      '38% · 1.5 MB of 4.0 MB · 813 KB/s · 3s left'],
    ['sending, speed not known yet', item({ status: 'sending', sentBytes: 0 }), '0% · 0 B of 4.0 MB'],
    ['done with a folder', item({ status: 'done', savedDir: '~/Downloads/Veltora' }),
      'Saved to ~/Downloads/Veltora on the device · 4.0 MB'],
    ['done without one', item({ status: 'done' }), 'Sent · 4.0 MB'],
    ['cancelled', item({ status: 'cancelled' }), 'Cancelled'],
    ['failed with a text', item({ status: 'error', error: 'file too large' }), 'file too large'],
    ['failed without one', item({ status: 'error' }), 'Failed'],
  ])('the detail line of a %s item', (_, it_, line) => {
    expect(transferDetail(it_)).toBe(line);
  });

  it('measures speed over the last three seconds of samples', () => {
    const meter = new SpeedMeter();
    meter.record(0, 0);
    expect(meter.bps()).toBe(0);
    meter.record(1000, 0);
    expect(meter.bps()).toBe(0);
    meter.record(2000, 1000);
    expect(meter.bps()).toBe(2000);
    // Samples older than 3 s before the newest go, but two always stay.
    meter.record(2000, 10_000);
    meter.record(8000, 11_000);
    expect(meter.bps()).toBe(6000);
  });
});

describe('what a drop holds', () => {
  const file = (name: string) => ({ name }) as File;
  const item = (f: File | null, directory = false, kind = 'file') => ({
    kind, getAsFile: () => f, webkitGetAsEntry: () => ({ isDirectory: directory }),
  });

  it.each([
    ['files and one folder', { items: [item(file('a')), item(file('dir'), true), item(file('b'))] }, ['a', 'b'], 1],
    ['two folders only', { items: [item(file('x'), true), item(file('y'), true)] }, [], 2],
    ['text dragged along is not a file', { items: [item(null, false, 'string'), item(file('c'))] }, ['c'], 0],
    ['no items: the file list', { items: [], files: [file('d'), file('e')] }, ['d', 'e'], 0],
    ['nothing at all', {}, [], 0],
  ])('%s', (_, drop, names, folders) => {
    const found = droppedFiles(drop);
    expect([found.files.map((f) => f.name), found.folders]).toEqual([names, folders]);
  });
});

// ---- The engine against a channel of the test's own.

class Channel {
  open = true;
  buffered = 0;
  /** The next JSON message, or the binary message after this many, is refused once. */
  refuseJson = false;
  refuseBinaryAt: number | null = null;
  readonly log: string[] = [];
  readonly chunks: Uint8Array[] = [];
  private drainWaiters: Array<() => void> = [];

  sendJson(message: object): boolean {
    if (!this.open) return false;
    if (this.refuseJson) {
      this.refuseJson = false;
      return false;
    }
    this.log.push(JSON.stringify(message));
    return true;
  }

  sendBinary(bytes: Uint8Array): boolean {
    if (!this.open) return false;
    if (this.chunks.length === this.refuseBinaryAt) {
      this.refuseBinaryAt = null;
      return false;
    }
    this.chunks.push(bytes.slice());
    this.log.push(`bin ${new DataView(bytes.buffer, bytes.byteOffset).getUint32(0)}:${bytes.length - 4}`);
    this.buffered += bytes.length;
    return true;
  }

  drained(): Promise<void> {
    return new Promise((resolve) => this.drainWaiters.push(resolve));
  }

  drain(): void {
    this.buffered = 0;
    for (const resolve of this.drainWaiters.splice(0)) resolve();
  }
}

class FakeFile implements FileSource {
  reads = 0;
  failAt: number | null = null;
  shrinkTo: number | null = null;
  gate: Promise<void> | null = null;

  constructor(readonly name: string, readonly size: number) {}

  async read(start: number, end: number): Promise<Uint8Array> {
    this.reads += 1;
    if (this.gate) await this.gate;
    if (this.failAt !== null && start >= this.failAt) throw new DOMException('gone', 'NotReadableError');
    const last = Math.min(end, this.shrinkTo ?? this.size);
    return new Uint8Array(Math.max(0, last - start)).map((_, i) => (start + i) % 256);
  }
}

class Rig {
  readonly clock = new FakeClock();
  readonly channel = new Channel();
  published: TransferItem[][] = [];
  readonly engine = new TransferEngine({
    isOpen: () => this.channel.open,
    sendJson: (m) => this.channel.sendJson(m),
    sendBinary: (b) => this.channel.sendBinary(b),
    buffered: () => this.channel.buffered,
    drained: () => this.channel.drained(),
  }, (items) => this.published.push(items), this.clock);

  last(): TransferItem[] {
    return this.published[this.published.length - 1] ?? [];
  }

  status(): string[] {
    return this.last().map((i) => `${i.id} ${i.status}${i.error ? `: ${i.error}` : ''}`);
  }

  /** Lets the pump run, draining the channel whenever it waits. */
  async flow(rounds = 20): Promise<void> {
    for (let i = 0; i < rounds; i += 1) {
      await settle();
      this.channel.drain();
    }
  }
}

let r: Rig;
beforeEach(() => {
  r = new Rig();
});

describe('sending files', () => {
  it('sends 262,145 bytes as two slices: 17 messages of 15,000, one of 7,144, then one of 1 byte', async () => {
    const file = new FakeFile('report.pdf', 262_145);
    r.engine.add([file]);
    await r.flow();
    expect(r.channel.log).toEqual([
      '{"t":"fs","id":1,"name":"report.pdf","size":262145}',
      ...Array(17).fill('bin 1:15000'), 'bin 1:7144', 'bin 1:1',
      '{"t":"fe","id":1}',
    ]);
    expect(file.reads).toBe(2);
    const bytes = r.channel.chunks.flatMap((c) => [...c.subarray(4)]);
    expect(bytes.length).toBe(262_145);
    expect(bytes.every((b, i) => b === i % 256)).toBe(true);
    r.engine.handleHostMessage({ t: 'fa', id: 1, ok: true, bytes: 262_145, name: 'report (1).pdf', dir: '~/Downloads/Veltora' });
    expect(r.last()[0]).toMatchObject({
      status: 'done', name: 'report (1).pdf', savedDir: '~/Downloads/Veltora', sentBytes: 262_145, speedBps: 0, etaSec: null,
    });
  });

  it('sends an empty file as its announcement and end only', async () => {
    r.engine.add([new FakeFile('empty.txt', 0)]);
    await r.flow();
    expect(r.channel.log).toEqual(['{"t":"fs","id":1,"name":"empty.txt","size":0}', '{"t":"fe","id":1}']);
    r.engine.handleHostMessage({ t: 'fa', id: 1, ok: true });
    expect(r.status()).toEqual(['1 done']);
  });

  it('goes one file at a time in the order added, each after the answer to the one before', async () => {
    r.engine.add([new FakeFile('a', 10), new FakeFile('b', 20)]);
    await r.flow();
    expect(r.status()).toEqual(['1 sending', '2 queued']);
    r.engine.handleHostMessage({ t: 'fp', id: 1, bytes: 10 });
    r.engine.handleHostMessage({ t: 'fa', id: 2, ok: true });
    await r.flow();
    expect(r.status()).toEqual(['1 sending', '2 queued']);
    r.engine.handleHostMessage({ t: 'fa', id: 1, ok: true });
    await r.flow();
    expect(r.channel.log.filter((l) => l.startsWith('{"t":"f'))).toEqual([
      '{"t":"fs","id":1,"name":"a","size":10}', '{"t":"fe","id":1}',
      '{"t":"fs","id":2,"name":"b","size":20}', '{"t":"fe","id":2}',
    ]);
  });

  it('waits for the channel to drain while it holds more than 1 MiB', async () => {
    r.engine.add([new FakeFile('big', 3 * 262_144)]);
    await settle();
    // 1 MiB is not more than 1 MiB: the fifth slice would go, so fill past it.
    r.channel.buffered = 1_048_577;
    await settle();
    const before = r.channel.chunks.length;
    await settle();
    expect(r.channel.chunks.length).toBe(before);
    await r.flow();
    expect(r.channel.log[r.channel.log.length - 1]).toBe('{"t":"fe","id":1}');
  });

  it('hands out ids in order and starts again at 1 after 4,294,967,295', () => {
    const engine = r.engine as unknown as { nextId: number };
    engine.nextId = 4_294_967_295;
    r.engine.add([new FakeFile('x', 1), new FakeFile('y', 1)]);
    expect(r.last().map((i) => i.id)).toEqual([4_294_967_295, 1]);
  });
});

describe('failures end one item with a text and the queue goes on', () => {
  it.each<[string, (file: FakeFile) => void, string[], string]>([
    ['the channel refusing the announcement', () => { r.channel.refuseJson = true; }, [],
      'Could not start the transfer'],
    ['a read that fails', (f) => { f.failAt = 262_144; }, ['{"t":"fc","id":1}'], 'Could not read the file'],
    ['a file shorter than announced', (f) => { f.shrinkTo = 100_000; }, ['{"t":"fc","id":1}'],
      'The file changed while it was being read'],
    ['a chunk refused', () => { r.channel.refuseBinaryAt = 3; }, [], 'Connection lost'],
  ])('%s', async (_, arrange, control, text) => {
    const file = new FakeFile('f', 300_000);
    arrange(file);
    r.engine.add([file, new FakeFile('next', 5)]);
    await r.flow();
    expect(r.status()).toEqual([`1 error: ${text}`, '2 sending']);
    expect(r.channel.log.filter((l) => l.includes('"id":1') && !l.includes('"fs"'))).toEqual(control);
  });

  it('a channel that is not open when the turn comes sends nothing', async () => {
    r.channel.open = false;
    r.engine.add([new FakeFile('a', 5), new FakeFile('b', 5)]);
    await r.flow();
    expect(r.status()).toEqual(['1 error: Not connected to the device', '2 error: Not connected to the device']);
    expect(r.channel.log).toEqual([]);
  });

  it.each([
    ['the host\'s own text', { error: 'file too large' }, 'file too large'],
    ['no text', {}, 'The device rejected the file'],
    ['an empty text', { error: '' }, 'The device rejected the file'],
  ])('a refusal with %s right after the announcement sends no further chunk after the next wait', async (_, extra, text) => {
    const file = new FakeFile('huge.iso', 5 * 262_144);
    let open!: () => void;
    file.gate = new Promise((resolve) => { open = resolve; });
    r.engine.add([file]);
    await settle();
    r.engine.handleHostMessage({ t: 'fa', id: 1, ok: false, ...extra });
    open();
    await r.flow();
    expect(r.status()).toEqual([`1 error: ${text}`]);
    expect(r.channel.chunks.length).toBe(0);
    expect(r.channel.log).toEqual(['{"t":"fs","id":1,"name":"huge.iso","size":1310720}']);
  });

  it('no answer within 30 seconds of the end', async () => {
    r.engine.add([new FakeFile('a', 5)]);
    await r.flow();
    await r.clock.advance(29_999);
    expect(r.status()).toEqual(['1 sending']);
    await r.clock.advance(1);
    expect(r.status()).toEqual(['1 error: The device did not confirm the transfer']);
  });

  it('a run that finds the channel closed before it is reported fails the queued items as lost too', async () => {
    const file = new FakeFile('a', 2 * 262_144);
    let open!: () => void;
    file.gate = new Promise((resolve) => { open = resolve; });
    r.engine.add([file, new FakeFile('b', 5), new FakeFile('c', 5)]);
    await settle();
    r.channel.open = false;
    open();
    await r.flow();
    expect(r.status()).toEqual(['1 error: Connection lost', '2 error: Connection lost', '3 error: Connection lost']);
  });

  it('the channel closing mid-transfer fails the sending and the queued items alike', async () => {
    const file = new FakeFile('a', 2 * 262_144);
    let open!: () => void;
    file.gate = new Promise((resolve) => { open = resolve; });
    r.engine.add([file, new FakeFile('b', 5), new FakeFile('c', 5)]);
    await settle();
    r.channel.open = false;
    r.engine.onChannelClosed();
    open();
    await r.flow();
    expect(r.status()).toEqual(['1 error: Connection lost', '2 error: Connection lost', '3 error: Connection lost']);
    expect(r.channel.chunks.length).toBe(0);
  });
});

describe('cancelling, dismissing and resetting', () => {
  it('a queued item goes without a message; cancelling it again removes it', async () => {
    r.engine.add([new FakeFile('a', 5), new FakeFile('b', 5)]);
    r.engine.cancel(2);
    expect(r.status()).toEqual(['1 sending', '2 cancelled']);
    r.engine.cancel(2);
    expect(r.status()).toEqual(['1 sending']);
    expect(r.channel.log.some((l) => l.includes('"fc"'))).toBe(false);
    r.engine.cancel(99);
  });

  it('a sending item gets "fc", no chunk after it, and the queue goes on at once', async () => {
    const file = new FakeFile('a', 4 * 262_144);
    r.engine.add([file, new FakeFile('b', 5)]);
    await settle();
    r.channel.buffered = 2_000_000;
    await r.flow(1);
    r.channel.buffered = 2_000_000;
    await settle();
    const chunks = r.channel.chunks.length;
    r.engine.cancel(1);
    await settle();
    expect(r.status()).toEqual(['1 cancelled', '2 sending']);
    expect(r.channel.log.filter((l) => l.startsWith('bin 1')).length).toBe(chunks);
    expect(r.channel.log).toContain('{"t":"fc","id":1}');
  });

  it('clears finished items, never queued or sending ones', async () => {
    r.engine.add([new FakeFile('a', 5), new FakeFile('b', 5), new FakeFile('c', 5)]);
    await r.flow();
    r.engine.handleHostMessage({ t: 'fa', id: 1, ok: true });
    await r.flow();
    r.engine.cancel(3);
    r.engine.dismiss(2);
    expect(r.status()).toEqual(['1 done', '2 sending', '3 cancelled']);
    r.engine.clearFinished();
    expect(r.status()).toEqual(['2 sending']);
  });

  it('another device empties the list, and a pump of the old one sends nothing more', async () => {
    const file = new FakeFile('a', 3 * 262_144);
    let open!: () => void;
    file.gate = new Promise((resolve) => { open = resolve; });
    r.engine.add([file, new FakeFile('b', 5)]);
    await settle();
    r.engine.reset();
    expect(r.last()).toEqual([]);
    open();
    await r.flow();
    expect(r.channel.log).toEqual(['{"t":"fs","id":1,"name":"a","size":786432}']);
    r.engine.add([new FakeFile('c', 5)]);
    await r.flow();
    expect(r.status()).toEqual(['3 sending']);
  });

  it('publishes progress at most every 100 ms, with one trailing update', async () => {
    r.engine.add([new FakeFile('a', 8 * 262_144)]);
    await r.flow();
    const progress = r.published.filter((items) => items[0]?.status === 'sending');
    // The status change, and one trailing update of the slices sent meanwhile.
    expect(progress.length).toBe(1);
    await r.clock.advance(100);
    expect(r.last()[0].sentBytes).toBe(8 * 262_144);
  });
});
