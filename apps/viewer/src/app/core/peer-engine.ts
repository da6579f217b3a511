// The viewer's connection engine: one connection to one remote device at a
// time, from the signalling server to a live picture and the two data
// channels, with retries, the password form and final failures.

import { Observable, Subject, Subscription } from 'rxjs';

import { backoffDelay } from './backoff';
import { Cell, CellFactory } from './cell';
import { Clock, TimerId } from './clock';
import { InputMessage, serializeInput } from './input-messages';
import {
  InboundSignal, answerSignal, authSignal, connectSignal, iceSignal, signalErrorOf,
} from './signal-protocol';
import { SignalingConnection } from './signaling';
import { StatsSource } from './stats';
import { SyncMessage, parseSyncMessage } from './sync-messages';
import { normalizeDeviceId, normalizePassword } from './text';

export type PeerPhase = 'idle' | 'connecting' | 'auth' | 'reconnecting' | 'connected' | 'failed';
export type PeerStep = 'server' | 'device' | 'secure';

/** Failed attempts before a first success after which the engine gives up. */
export const MAX_ATTEMPTS_BEFORE_SUCCESS = 8;
export const OFFER_TIMEOUT_MS = 15_000;
export const APPROVAL_OFFER_TIMEOUT_MS = 70_000;
export const GRACE_MS = 10_000;
export const COUNTDOWN_REFRESH_MS = 200;
export const SYNC_LOW_WATER_BYTES = 262_144;

export const TEXTS = {
  unreachable: 'Cannot reach the Veltora server',
  noResponse: 'The device did not respond',
  serverLost: 'Lost connection to the server',
  insecure: 'Secure connection could not be established',
  interrupted: 'Connection interrupted',
  lost: 'Connection lost',
  offline: 'The device is offline',
  notApproved: 'The person at that device did not approve the connection',
  replaced: 'Another viewer took over this device',
  wrongPassword: 'Incorrect password. Check it and try again.',
} as const;

// ---- The platform objects the engine uses, narrowed so tests can fake them.

export interface DataChannelLike {
  readonly label: string;
  readonly readyState: string;
  readonly bufferedAmount: number;
  binaryType: string;
  bufferedAmountLowThreshold: number;
  onopen: (() => void) | null;
  onclose: (() => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onbufferedamountlow: (() => void) | null;
  send(data: string | ArrayBuffer | ArrayBufferView): void;
  close(): void;
}

export interface TrackEventLike {
  track: MediaStreamTrack;
  streams: readonly MediaStream[];
  receiver: { jitterBufferTarget?: number | null; playoutDelayHint?: number | null };
}

export interface CandidateLike {
  toJSON(): unknown;
}

export interface PeerConnectionLike extends StatsSource {
  readonly connectionState: string;
  readonly remoteDescription: { sdp: string } | null;
  readonly localDescription: { sdp: string } | null;
  onicecandidate: ((event: { candidate: CandidateLike | null }) => void) | null;
  ontrack: ((event: TrackEventLike) => void) | null;
  ondatachannel: ((event: { channel: DataChannelLike }) => void) | null;
  onconnectionstatechange: (() => void) | null;
  setRemoteDescription(description: { type: 'offer'; sdp: string }): Promise<void>;
  addIceCandidate(candidate: RTCIceCandidateInit): Promise<void>;
  createAnswer(): Promise<{ type: string; sdp?: string }>;
  setLocalDescription(description: { type: string; sdp?: string }): Promise<void>;
  close(): void;
}

export interface PeerEngineDeps {
  clock: Clock;
  cell: CellFactory;
  /** Uniform in [0, 1), for the back-off's jitter. */
  random: () => number;
  settings: { serverUrl(): string; rtcIceServers(): RTCIceServer[] };
  signaling: {
    open(url: string): SignalingConnection;
    fetchIceServers(url: string): Promise<RTCIceServer[]>;
  };
  hmac(password: string, text: string): Promise<string>;
  stats: { start(source: StatsSource): void; stop(): void };
  /** Throws when the platform refuses the configuration. */
  createPeerConnection(config: RTCConfiguration): PeerConnectionLike;
  /** Whether local storage "vx.relay" is exactly "1"; false when unreadable. */
  relayOnly(): boolean;
  newStream(track: MediaStreamTrack): MediaStream;
  warn(message: string, error: unknown): void;
}

type TimerName = 'offer' | 'grace' | 'retry' | 'countdown';

export class PeerEngine {
  // Observable state; only the engine writes it.
  readonly phase: Cell<PeerPhase>;
  readonly step: Cell<PeerStep>;
  readonly deviceId: Cell<string>;
  readonly stream: Cell<MediaStream | null>;
  readonly reason: Cell<string | null>;
  readonly attempt: Cell<number>;
  readonly retryInMs: Cell<number | null>;
  readonly unstable: Cell<boolean>;
  readonly hasConnected: Cell<boolean>;
  readonly inputReady: Cell<boolean>;
  readonly syncReady: Cell<boolean>;
  readonly authError: Cell<string | null>;
  readonly awaitingApproval: Cell<boolean>;
  readonly syncMessage$: Observable<SyncMessage>;

  // Every callback made for an attempt remembers the generation it was made
  // in and does nothing once it has moved on.
  private gen = 0;
  private conn: SignalingConnection | null = null;
  private subs: Subscription | null = null;
  private pendingNonce: string | null = null;
  private authed: { nonce: string; pw: string } | null = null;
  private serverIce: RTCIceServer[] = [];
  private pc: PeerConnectionLike | null = null;
  private channel: DataChannelLike | null = null;
  private syncChannel: DataChannelLike | null = null;
  private pendingIce: RTCIceCandidateInit[] = [];
  // The generation whose queued candidates are being added; candidates that
  // arrive meanwhile join the queue so that arrival order holds.
  private drainingGen = 0;
  private drainWaiters: Array<() => void> = [];
  private readonly timers = new Map<TimerName, TimerId>();
  private readonly passwords = new Map<string, string>();
  private readonly syncMessages = new Subject<SyncMessage>();

  constructor(private readonly deps: PeerEngineDeps) {
    const cell = deps.cell;
    this.phase = cell<PeerPhase>('idle');
    this.step = cell<PeerStep>('server');
    this.deviceId = cell('');
    this.stream = cell<MediaStream | null>(null);
    this.reason = cell<string | null>(null);
    this.attempt = cell(0);
    this.retryInMs = cell<number | null>(null);
    this.unstable = cell(false);
    this.hasConnected = cell(false);
    this.inputReady = cell(false);
    this.syncReady = cell(false);
    this.authError = cell<string | null>(null);
    this.awaitingApproval = cell(false);
    this.syncMessage$ = this.syncMessages.asObservable();
  }

  // ---- Operations for the screens.

  connect(id: string): void {
    const deviceId = normalizeDeviceId(id);
    this.teardown();
    this.deviceId.set(deviceId);
    this.stream.set(null);
    this.hasConnected.set(false);
    this.attempt.set(0);
    this.reason.set(null);
    this.authError.set(null);
    this.awaitingApproval.set(false);
    this.pendingNonce = null;
    this.authed = null;
    void this.start();
  }

  /** Proves `text` against the pending challenge. Nothing happens without a
   *  password, a challenge or a socket. */
  async submitPassword(text: string): Promise<void> {
    const g = this.gen;
    try {
      await this.prove(text);
    } catch (error) {
      // The form has been left already (phase "connecting", step "secure"):
      // show the failure as a reason and retry, as for a remembered password.
      this.handlerFailed(g, error);
    }
  }

  retryNow(): void {
    const phase = this.phase();
    if (phase === 'idle' || phase === 'connected') return;
    if (phase === 'failed') this.attempt.set(0);
    this.clearRetry();
    void this.start();
  }

  disconnect(): void {
    this.teardown();
    this.phase.set('idle');
    this.stream.set(null);
    this.reason.set(null);
    this.hasConnected.set(false);
    this.attempt.set(0);
  }

  /** Sends one input message; input that cannot go now is dropped. */
  sendInput(message: InputMessage): boolean {
    return this.sendOn(this.channel, serializeInput(message));
  }

  sendSync(message: object): boolean {
    return this.sendOn(this.syncChannel, JSON.stringify(message));
  }

  sendSyncBinary(bytes: ArrayBuffer | ArrayBufferView): boolean {
    return this.sendOn(this.syncChannel, bytes);
  }

  syncBufferedAmount(): number {
    return this.syncChannel?.bufferedAmount ?? 0;
  }

  /** Completes once the "sync" send buffer is at or below its low-water
   *  mark, the channel closes, or the transport is cleaned up. */
  syncDrained(): Promise<void> {
    const channel = this.syncChannel;
    if (channel === null || channel.readyState !== 'open' || channel.bufferedAmount <= SYNC_LOW_WATER_BYTES) {
      return Promise.resolve();
    }
    return new Promise((resolve) => this.drainWaiters.push(resolve));
  }

  // ---- One attempt.

  private async start(): Promise<void> {
    this.gen += 1;
    const e = this.gen;
    this.cleanupTransport();
    this.clearRetry();
    this.retryInMs.set(null);
    this.phase.set(this.hasConnected() ? 'reconnecting' : 'connecting');
    this.step.set('server');

    const url = this.deps.settings.serverUrl();
    let conn: SignalingConnection;
    let ice: RTCIceServer[];
    try {
      const iceList = this.deps.signaling.fetchIceServers(url);
      conn = this.deps.signaling.open(url);
      await conn.opened;
      ice = await iceList;
    } catch {
      this.scheduleRetry(e, TEXTS.unreachable);
      return;
    }
    if (this.gen !== e) {
      conn.close();
      return;
    }
    this.serverIce = ice;
    this.conn = conn;
    this.subs = new Subscription();
    this.subs.add(conn.message$.subscribe((message) => this.onSignal(e, message)));
    // A socket that closed while the ICE list was awaited reports it here at once.
    this.subs.add(conn.closed$.subscribe(() => this.onSocketClosed(e)));
    if (this.gen !== e) return;

    this.step.set('device');
    conn.send(connectSignal(this.deviceId()));
    this.armOfferTimer(e, OFFER_TIMEOUT_MS);
  }

  private onSignal(e: number, message: InboundSignal): void {
    if (e !== this.gen) return;
    const handle = async (): Promise<void> => {
      switch (message.type) {
        case 'auth_required':
          return this.onAuthRequired(message.nonce);
        case 'awaiting_approval':
          this.awaitingApproval.set(true);
          this.armOfferTimer(e, APPROVAL_OFFER_TIMEOUT_MS);
          return;
        case 'error':
          return this.onHostError(e, message.message);
        case 'offer':
          return this.handleOffer(e, message.sdp);
        case 'ice':
          return this.handleRemoteIce(message.candidate);
        case 'answer':
        case 'connect':
          return;
      }
    };
    handle().catch((error: unknown) => this.handlerFailed(e, error));
  }

  private handlerFailed(e: number, error: unknown): void {
    if (e !== this.gen) return;
    this.deps.warn('[veltora] signaling handler failed', error);
    this.scheduleRetry(e, TEXTS.insecure);
  }

  private async onAuthRequired(nonce: string): Promise<void> {
    this.pendingNonce = nonce;
    const remembered = this.passwords.get(this.deviceId());
    if (remembered !== undefined) {
      await this.prove(remembered);
      return;
    }
    this.clearTimer('offer');
    this.phase.set('auth');
  }

  /** The password's proof for the pending challenge; throws when the proof
   *  cannot be computed. */
  private async prove(text: string): Promise<void> {
    const pw = normalizePassword(text);
    const nonce = this.pendingNonce;
    if (pw === '' || nonce === null || this.conn === null) return;
    // Remembered before the host has judged it; a wrong one is forgotten
    // when the host says so.
    this.passwords.set(this.deviceId(), pw);
    this.authError.set(null);
    this.phase.set('connecting');
    this.step.set('secure');
    this.pendingNonce = null;
    const g = this.gen;
    const proof = await this.deps.hmac(pw, nonce);
    if (this.gen !== g) return;
    this.authed = { nonce, pw };
    this.conn?.send(authSignal(proof));
    this.armOfferTimer(g, OFFER_TIMEOUT_MS);
  }

  /** The host's and the server's "error" messages, recognised by SIGNAL_ERRORS. */
  private onHostError(e: number, text: string): void {
    switch (signalErrorOf(text)) {
      case 'notApproved':
        this.failFinally(TEXTS.notApproved);
        break;
      case 'replaced':
        // Retrying would take the device back from the other viewer, who would
        // then take it back again: only the person's "Try again" does that.
        this.failFinally(TEXTS.replaced);
        break;
      case 'invalidPassword':
        this.askPasswordAgain(TEXTS.wrongPassword);
        break;
      case 'tooManyAttempts':
        this.askPasswordAgain(text);
        break;
      case 'offline':
        this.scheduleRetry(e, TEXTS.offline);
        break;
      default:
        this.scheduleRetry(e, text);
    }
  }

  /** Ends the try for good: the failure card, no automatic retry. */
  private failFinally(reason: string): void {
    this.cleanupTransport();
    this.clearRetry();
    this.gen += 1;
    this.awaitingApproval.set(false);
    this.retryInMs.set(null);
    this.reason.set(reason);
    this.phase.set('failed');
  }

  /** The socket stays open; the host's next challenge brings the form. */
  private askPasswordAgain(message: string): void {
    this.clearTimer('offer');
    this.passwords.delete(this.deviceId());
    this.authError.set(message);
    this.phase.set('auth');
  }

  private async handleOffer(e: number, sdp: string): Promise<void> {
    this.clearTimer('offer');
    this.awaitingApproval.set(false);
    this.step.set('secure');
    // A later offer renegotiates on this attempt's connection.
    let pc = this.pc;
    if (pc === null) {
      pc = this.createPeerConnection(e);
      this.pc = pc;
    }
    this.drainingGen = e;
    try {
      await pc.setRemoteDescription({ type: 'offer', sdp });
      if (this.gen !== e) return;
      for (let next = this.pendingIce.shift(); next !== undefined; next = this.pendingIce.shift()) {
        await pc.addIceCandidate(next).catch(() => undefined);
      }
    } finally {
      if (this.drainingGen === e) this.drainingGen = 0;
    }
    if (this.gen !== e) return;

    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    if (this.gen !== e) return;
    const sdpText = pc.localDescription?.sdp ?? answer.sdp ?? '';
    const authed = this.authed;
    const mac = authed === null ? '' : await this.deps.hmac(authed.pw, `${authed.nonce}|${sdpText}`);
    if (this.gen !== e) return;
    this.conn?.send(answerSignal(sdpText, mac));
  }

  private async handleRemoteIce(text: string): Promise<void> {
    if (text === '') return;
    let candidate: RTCIceCandidateInit;
    try {
      candidate = JSON.parse(text) as RTCIceCandidateInit;
    } catch {
      return;
    }
    const pc = this.pc;
    if (pc === null || pc.remoteDescription === null || this.drainingGen === this.gen) {
      this.pendingIce.push(candidate);
      return;
    }
    await pc.addIceCandidate(candidate).catch(() => undefined);
  }

  private createPeerConnection(e: number): PeerConnectionLike {
    const pc = this.deps.createPeerConnection({
      iceServers: [...this.deps.settings.rtcIceServers(), ...this.serverIce],
      iceTransportPolicy: this.deps.relayOnly() ? 'relay' : 'all',
      bundlePolicy: 'max-bundle',
    });
    const current = () => e === this.gen;

    pc.onicecandidate = ({ candidate }) => {
      // The end-of-candidates event carries none and sends nothing.
      if (!current() || candidate === null) return;
      this.conn?.send(iceSignal(JSON.stringify(candidate.toJSON())));
    };
    pc.ontrack = (event) => {
      if (!current() || event.track.kind !== 'video') return;
      lowLatencyPlayout(event.receiver);
      this.stream.set(event.streams[0] ?? this.deps.newStream(event.track));
    };
    pc.ondatachannel = ({ channel }) => {
      if (!current()) return;
      if (channel.label === 'input') this.adoptInputChannel(channel, current);
      else if (channel.label === 'sync') this.adoptSyncChannel(channel, current);
    };
    pc.onconnectionstatechange = () => {
      if (current()) this.onConnectionState(e, pc);
    };
    return pc;
  }

  private adoptInputChannel(channel: DataChannelLike, current: () => boolean): void {
    this.channel = channel;
    channel.onopen = () => current() && this.inputReady.set(true);
    channel.onclose = () => current() && this.inputReady.set(false);
    if (channel.readyState === 'open') this.inputReady.set(true);
  }

  private adoptSyncChannel(channel: DataChannelLike, current: () => boolean): void {
    this.syncChannel = channel;
    channel.binaryType = 'arraybuffer';
    channel.bufferedAmountLowThreshold = SYNC_LOW_WATER_BYTES;
    channel.onopen = () => current() && this.syncReady.set(true);
    channel.onclose = () => {
      if (!current()) return;
      this.syncReady.set(false);
      this.flushDrainWaiters();
    };
    channel.onbufferedamountlow = () => current() && this.flushDrainWaiters();
    channel.onmessage = ({ data }) => {
      if (!current()) return;
      const message = parseSyncMessage(data);
      if (message !== undefined) this.syncMessages.next(message);
    };
    if (channel.readyState === 'open') this.syncReady.set(true);
  }

  private onConnectionState(e: number, pc: PeerConnectionLike): void {
    switch (pc.connectionState) {
      case 'connected':
        this.clearTimer('grace');
        this.unstable.set(false);
        this.phase.set('connected');
        this.hasConnected.set(true);
        this.attempt.set(0);
        this.reason.set(null);
        this.deps.stats.start(pc);
        return;
      case 'disconnected':
        this.clearTimer('grace');
        this.unstable.set(true);
        this.setTimer('grace', () => this.scheduleRetry(e, TEXTS.interrupted), GRACE_MS);
        return;
      case 'failed':
        this.scheduleRetry(e, TEXTS.lost);
        return;
      default:
        return;
    }
  }

  private onSocketClosed(e: number): void {
    // While connected the picture and the channels go on without signalling.
    if (e === this.gen && this.phase() !== 'connected') this.scheduleRetry(e, TEXTS.serverLost);
  }

  private armOfferTimer(e: number, ms: number): void {
    this.setTimer('offer', () => this.scheduleRetry(e, TEXTS.noResponse), ms);
  }

  private scheduleRetry(e: number, text: string): void {
    if (e !== this.gen) return;
    this.awaitingApproval.set(false);
    this.cleanupTransport();
    this.clearRetry();
    this.gen += 1;
    const n = this.gen;
    this.attempt.set(this.attempt() + 1);
    this.reason.set(text);

    if (!this.hasConnected() && this.attempt() > MAX_ATTEMPTS_BEFORE_SUCCESS) {
      this.phase.set('failed');
      this.retryInMs.set(null);
      return;
    }
    const delay = backoffDelay(this.attempt(), this.deps.random);
    this.phase.set(this.hasConnected() ? 'reconnecting' : 'connecting');
    this.retryInMs.set(delay);
    const due = this.deps.clock.monotonic() + delay;
    this.setInterval('countdown', () => {
      this.retryInMs.set(Math.max(0, due - this.deps.clock.monotonic()));
    }, COUNTDOWN_REFRESH_MS);
    this.setTimer('retry', () => {
      if (this.gen === n) void this.start();
    }, delay);
  }

  private teardown(): void {
    this.gen += 1;
    this.clearRetry();
    this.cleanupTransport();
    this.retryInMs.set(null);
  }

  /** Ends the current transport; keeps what the screens show of it. */
  private cleanupTransport(): void {
    this.unstable.set(false);
    this.clearTimer('offer');
    this.clearTimer('grace');

    this.subs?.unsubscribe();
    this.subs = null;
    this.conn?.close();
    this.conn = null;

    this.pendingIce = [];
    this.deps.stats.stop();
    this.inputReady.set(false);
    this.syncReady.set(false);
    this.flushDrainWaiters();

    const sync = this.syncChannel;
    if (sync !== null) {
      sync.onopen = sync.onclose = sync.onmessage = sync.onbufferedamountlow = null;
      closeQuietly(sync);
      this.syncChannel = null;
    }
    const input = this.channel;
    if (input !== null) {
      input.onopen = input.onclose = null;
      closeQuietly(input);
      this.channel = null;
    }
    const pc = this.pc;
    if (pc !== null) {
      pc.onicecandidate = null;
      pc.ontrack = null;
      pc.ondatachannel = null;
      pc.onconnectionstatechange = null;
      closeQuietly(pc);
      this.pc = null;
    }
  }

  private flushDrainWaiters(): void {
    const waiters = this.drainWaiters;
    this.drainWaiters = [];
    for (const release of waiters) release();
  }

  private sendOn(channel: DataChannelLike | null, data: string | ArrayBuffer | ArrayBufferView): boolean {
    if (channel === null || channel.readyState !== 'open') return false;
    try {
      channel.send(data);
      return true;
    } catch {
      return false;
    }
  }

  // ---- Timers by name; arming one replaces it.

  private setTimer(name: TimerName, callback: () => void, ms: number): void {
    this.clearTimer(name);
    this.timers.set(name, this.deps.clock.setTimeout(() => {
      this.timers.delete(name);
      callback();
    }, ms));
  }

  private setInterval(name: TimerName, callback: () => void, ms: number): void {
    this.clearTimer(name);
    this.timers.set(name, this.deps.clock.setInterval(callback, ms));
  }

  private clearTimer(name: TimerName): void {
    const id = this.timers.get(name);
    if (id === undefined) return;
    if (name === 'countdown') this.deps.clock.clearInterval(id);
    else this.deps.clock.clearTimeout(id);
    this.timers.delete(name);
  }

  private clearRetry(): void {
    this.clearTimer('retry');
    this.clearTimer('countdown');
  }
}

/** Plays each frame as soon as it is decoded, where the platform lets us. */
function lowLatencyPlayout(receiver: TrackEventLike['receiver']): void {
  try {
    receiver.jitterBufferTarget = 0;
  } catch {
    /* not supported here */
  }
  try {
    receiver.playoutDelayHint = 0;
  } catch {
    /* not supported here */
  }
}

function closeQuietly(target: { close(): void }): void {
  try {
    target.close();
  } catch {
    /* already closed */
  }
}
