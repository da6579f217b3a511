import { afterEach, describe, expect, it } from 'vitest';

import { plainCell } from '../src/app/core/cell';
import { HttpGet } from '../src/app/core/http';
import { PeerEngine, PeerEngineDeps, SYNC_LOW_WATER_BYTES, TEXTS } from '../src/app/core/peer-engine';
import { SignalingClient } from '../src/app/core/signaling';
import { SyncMessage } from '../src/app/core/sync-messages';
import { FakeClock, settle } from './support/fake-clock';
import { FakeDataChannel, FakePeerConnection } from './support/fake-peer';
import { FakeSocket } from './support/fake-socket';

const SERVER = 'ws://relay:8080/ws';
const USER_ICE: RTCIceServer[] = [{ urls: ['stun:stun.example:19302'] }];
const SERVER_ICE = { urls: 'turn:relay:3478', username: 'u', credential: 'c' };
const OFFER = 'v=0\r\no=- offer\r\n';
const NONCE = '5f0c9a';

/** The engine with fakes all round; the test plays server, host and platform. */
class Rig {
  readonly clock = new FakeClock();
  readonly sockets: FakeSocket[] = [];
  readonly pcs: FakePeerConnection[] = [];
  readonly statsCalls: string[] = [];
  readonly warnings: string[] = [];
  /** When set, every new socket fails to connect. */
  serverDown = false;
  relayOnly = false;
  refusePeerConnection = false;
  failHmac = false;
  readonly engine: PeerEngine;

  constructor(overrides: Partial<PeerEngineDeps> = {}) {
    const http: HttpGet = async () => ({ status: 200, body: JSON.stringify({ iceServers: [SERVER_ICE] }) });
    const signaling = new SignalingClient({
      clock: this.clock,
      http,
      socket: (url) => {
        const socket = new FakeSocket(url);
        this.sockets.push(socket);
        if (this.serverDown) queueMicrotask(() => socket.fail());
        return socket;
      },
    });
    this.engine = new PeerEngine({
      clock: this.clock,
      cell: plainCell,
      random: () => 0.5,
      settings: { serverUrl: () => SERVER, rtcIceServers: () => USER_ICE },
      signaling,
      hmac: async (pw, text) => {
        if (this.failHmac) throw new Error('WebCrypto is unavailable');
        return `hmac(${pw},${text})`;
      },
      stats: { start: () => this.statsCalls.push('start'), stop: () => this.statsCalls.push('stop') },
      createPeerConnection: (config) => {
        if (this.refusePeerConnection) throw new Error('bad ICE configuration');
        const pc = new FakePeerConnection(config);
        this.pcs.push(pc);
        return pc;
      },
      relayOnly: () => this.relayOnly,
      newStream: (track) => ({ own: track }) as unknown as MediaStream,
      warn: (message) => this.warnings.push(message),
      ...overrides,
    });
  }

  get socket(): FakeSocket {
    return this.sockets[this.sockets.length - 1];
  }

  get pc(): FakePeerConnection {
    return this.pcs[this.pcs.length - 1];
  }

  sent(): Array<Record<string, unknown>> {
    return this.socket.sentMessages();
  }

  /** `connect`, and the server accepts the socket. */
  async reachServer(id = '123-456-789'): Promise<void> {
    this.engine.connect(id);
    await settle();
    this.socket.accept();
    await settle();
  }

  async host(message: Record<string, unknown> | string): Promise<void> {
    this.socket.receive(message);
    await settle();
  }

  /** Up to the password form. */
  async challenged(): Promise<void> {
    await this.reachServer();
    await this.host({ type: 'auth_required', nonce: NONCE });
  }

  /** Up to "connected" with the password, an offer and both channels open. */
  async connected(password = 'ab12-cd34'): Promise<void> {
    await this.challenged();
    await this.engine.submitPassword(password);
    await this.host({ type: 'offer', sdp: OFFER });
    this.pc.state('connected');
    this.pc.channel('input').open();
    this.pc.channel('sync').open();
  }

  state() {
    const e = this.engine;
    return {
      phase: e.phase(), step: e.step(), reason: e.reason(), attempt: e.attempt(), retryInMs: e.retryInMs(),
      authError: e.authError(), awaitingApproval: e.awaitingApproval(),
    };
  }
}

let rig: Rig;

afterEach(() => {
  rig?.engine.disconnect();
});

describe('a connection from start to picture', () => {
  it('walks the steps, proves the password, answers with the MAC and reports connected', async () => {
    rig = new Rig();
    rig.engine.connect('123-456-789');
    expect(rig.state()).toMatchObject({ phase: 'connecting', step: 'server' });
    expect(rig.engine.deviceId()).toBe('123456789');
    await settle();
    expect(rig.socket.url).toBe(SERVER);

    rig.socket.accept();
    await settle();
    expect(rig.state()).toMatchObject({ phase: 'connecting', step: 'device' });
    expect(rig.socket.sent).toEqual(['{"type":"connect","device_id":"123456789"}']);

    await rig.host({ type: 'auth_required', nonce: NONCE });
    expect(rig.state()).toMatchObject({ phase: 'auth', step: 'device' });
    // The form waits for the person as long as it takes.
    await rig.clock.advance(120_000);
    expect(rig.state()).toMatchObject({ phase: 'auth', attempt: 0 });

    await rig.engine.submitPassword('ab12-cd34');
    expect(rig.state()).toMatchObject({ phase: 'connecting', step: 'secure' });
    expect(rig.socket.sent[1]).toBe(`{"type":"auth","proof":"hmac(AB12CD34,${NONCE})"}`);

    await rig.host({ type: 'offer', sdp: OFFER, origin: 'ignored' });
    expect(rig.pc.config).toEqual({
      iceServers: [...USER_ICE, SERVER_ICE], iceTransportPolicy: 'all', bundlePolicy: 'max-bundle',
    });
    expect(rig.pc.remoteDescription).toEqual({ sdp: OFFER });
    const answerSdp = rig.pc.answerSdp;
    expect(rig.socket.sent[2]).toBe(JSON.stringify({
      type: 'answer', sdp: answerSdp, mac: `hmac(AB12CD34,${NONCE}|${answerSdp})`,
    }));

    rig.pc.state('connected');
    expect(rig.state()).toMatchObject({ phase: 'connected', attempt: 0, reason: null });
    expect(rig.engine.hasConnected()).toBe(true);
    expect(rig.statsCalls.at(-1)).toBe('start');

    expect(rig.engine.sendInput({ t: 'mm', x: 1, y: 2 })).toBe(false);
    const input = rig.pc.channel('input');
    input.open();
    expect(rig.engine.inputReady()).toBe(true);
    expect(rig.engine.sendInput({ t: 'mm', x: 1, y: 2 })).toBe(true);
    expect(input.sent).toEqual(['{"t":"mm","x":1,"y":2}']);
  });

  it('answers with an empty MAC when no password was proved in this connection', async () => {
    rig = new Rig();
    await rig.reachServer();
    await rig.host({ type: 'offer', sdp: OFFER });
    expect(rig.sent().at(-1)).toEqual({ type: 'answer', sdp: rig.pc.answerSdp, mac: '' });
  });

  it('uses the created answer when the platform reports no local description', async () => {
    rig = new Rig();
    await rig.reachServer();
    rig.socket.receive({ type: 'offer', sdp: OFFER });
    Object.defineProperty(rig.pc, 'localDescription', { get: () => null, set: () => undefined });
    await settle();
    expect(rig.sent().at(-1)).toMatchObject({ type: 'answer', sdp: 'created answer' });
  });

  it('restricts the connection to relayed candidates only when "vx.relay" says so', async () => {
    rig = new Rig();
    rig.relayOnly = true;
    await rig.reachServer();
    await rig.host({ type: 'offer', sdp: OFFER });
    expect(rig.pc.config.iceTransportPolicy).toBe('relay');
  });

  it('ignores a second password before the next challenge', async () => {
    rig = new Rig();
    await rig.challenged();
    await rig.engine.submitPassword('ab12-cd34');
    await rig.engine.submitPassword('zz99-zz99');
    expect(rig.sent().filter((m) => m['type'] === 'auth')).toHaveLength(1);
  });

  it('ignores a password without letters or digits', async () => {
    rig = new Rig();
    await rig.challenged();
    await rig.engine.submitPassword('- -');
    expect(rig.state().phase).toBe('auth');
    expect(rig.sent().filter((m) => m['type'] === 'auth')).toHaveLength(0);
  });
});

describe('retries and back-off', () => {
  /** Lets the pending retry start, then lets it fail at the server. */
  async function failAgain(r: Rig): Promise<number> {
    const delay = r.engine.retryInMs() ?? NaN;
    const sockets = r.sockets.length;
    await r.clock.advance(delay - 1);
    expect(r.sockets.length).toBe(sockets);
    await r.clock.advance(1);
    expect(r.sockets.length).toBe(sockets + 1);
    return delay;
  }

  it('gives up on an unreachable server after the ninth attempt', async () => {
    rig = new Rig();
    rig.serverDown = true;
    rig.engine.connect('123456789');
    await settle();
    const delays: number[] = [];
    for (let i = 0; i < 8; i += 1) {
      expect(rig.state()).toMatchObject({ phase: 'connecting', reason: TEXTS.unreachable, attempt: i + 1 });
      delays.push(await failAgain(rig));
    }
    expect(delays).toEqual([500, 1_000, 2_000, 4_000, 8_000, 15_000, 15_000, 15_000]);
    expect(rig.sockets).toHaveLength(9);
    expect(rig.state()).toMatchObject({
      phase: 'failed', reason: 'Cannot reach the Veltora server', attempt: 9, retryInMs: null,
    });
    expect(rig.clock.pending()).toBe(0);

    rig.serverDown = false;
    rig.engine.retryNow();
    expect(rig.state()).toMatchObject({ phase: 'connecting', attempt: 0, step: 'server' });
    await settle();
    rig.socket.accept();
    await settle();
    expect(rig.sent()).toEqual([{ type: 'connect', device_id: '123456789' }]);
  });

  it('counts the retry down every 200 ms', async () => {
    rig = new Rig();
    rig.serverDown = true;
    rig.engine.connect('123456789');
    await settle();
    await failAgain(rig);
    expect(rig.engine.retryInMs()).toBe(1_000);
    await rig.clock.advance(200);
    expect(rig.engine.retryInMs()).toBe(800);
    await rig.clock.advance(600);
    expect(rig.engine.retryInMs()).toBe(200);
  });

  it('retries forever once connected, in the reconnecting phase, and starts counting again after a success',
    async () => {
      rig = new Rig();
      await rig.connected();
      rig.serverDown = true;
      rig.pc.state('failed');
      expect(rig.state()).toMatchObject({ phase: 'reconnecting', reason: TEXTS.lost, attempt: 1, retryInMs: 500 });
      for (let i = 0; i < 11; i += 1) await failAgain(rig);
      expect(rig.state()).toMatchObject({ phase: 'reconnecting', attempt: 12, reason: TEXTS.unreachable });

      // The password is remembered: the next challenge is answered without the form.
      rig.serverDown = false;
      await failAgain(rig);
      rig.socket.accept();
      await settle();
      expect(rig.state()).toMatchObject({ phase: 'reconnecting', step: 'device' });
      await rig.host({ type: 'auth_required', nonce: 'n2' });
      expect(rig.state()).toMatchObject({ phase: 'connecting', step: 'secure' });
      expect(rig.sent().at(-1)).toEqual({ type: 'auth', proof: 'hmac(AB12CD34,n2)' });
      await rig.host({ type: 'offer', sdp: OFFER });
      rig.pc.state('connected');
      expect(rig.state()).toMatchObject({ phase: 'connected', attempt: 0, reason: null });
    });

  it('retries when the offer does not come within 15 s', async () => {
    rig = new Rig();
    await rig.reachServer();
    await rig.clock.advance(14_999);
    expect(rig.state().phase).toBe('connecting');
    await rig.clock.advance(1);
    expect(rig.state()).toMatchObject({ phase: 'connecting', reason: TEXTS.noResponse, attempt: 1 });
    expect(rig.socket.closeCalls).toEqual([{ code: 1000, reason: 'client closing' }]);
  });

  it('waits 70 s for the offer while the person at the device decides, and the offer ends the wait',
    async () => {
      rig = new Rig();
      await rig.challenged();
      await rig.engine.submitPassword('ab12cd34');
      await rig.host({ type: 'awaiting_approval' });
      expect(rig.engine.awaitingApproval()).toBe(true);
      await rig.clock.advance(69_999);
      expect(rig.state()).toMatchObject({ phase: 'connecting', attempt: 0 });
      await rig.host({ type: 'offer', sdp: OFFER });
      expect(rig.engine.awaitingApproval()).toBe(false);
      await rig.clock.advance(100_000);
      expect(rig.state()).toMatchObject({ phase: 'connecting', attempt: 0 });
    });

  it('gives up the approval wait after 70 s of silence', async () => {
    rig = new Rig();
    await rig.reachServer();
    await rig.host({ type: 'awaiting_approval' });
    await rig.clock.advance(70_000);
    expect(rig.state()).toMatchObject({ reason: TEXTS.noResponse, attempt: 1, awaitingApproval: false });
  });

  it('retries when the signalling socket closes before the connection is up, not after', async () => {
    rig = new Rig();
    await rig.challenged();
    rig.socket.drop();
    expect(rig.state()).toMatchObject({ phase: 'connecting', reason: TEXTS.serverLost, attempt: 1 });

    rig = new Rig();
    await rig.connected();
    rig.socket.drop();
    expect(rig.state()).toMatchObject({ phase: 'connected', reason: null, attempt: 0 });
  });

  it('notices a socket that closed while the ICE list was still on its way', async () => {
    let answerIce!: () => void;
    const slowIce: HttpGet = () => new Promise((resolve) => {
      answerIce = () => resolve({ status: 200, body: '{"iceServers":[]}' });
    });
    rig = new Rig();
    const signaling = new SignalingClient({
      clock: rig.clock,
      http: slowIce,
      socket: (url) => {
        const socket = new FakeSocket(url);
        rig.sockets.push(socket);
        return socket;
      },
    });
    const engine = new PeerEngine({ ...(rig.engine as unknown as { deps: PeerEngineDeps }).deps, signaling });
    engine.connect('123456789');
    await settle();
    rig.socket.accept();
    rig.socket.drop();
    answerIce();
    await settle();
    expect(engine.reason()).toBe(TEXTS.serverLost);
    expect(rig.socket.sent).toEqual([]);
    engine.disconnect();
  });

  it('a lost peer connection waits 10 s before it retries, and recovers without one', async () => {
    rig = new Rig();
    await rig.connected();
    const starts = rig.statsCalls.filter((c) => c === 'start').length;
    rig.pc.state('disconnected');
    expect(rig.engine.unstable()).toBe(true);
    await rig.clock.advance(9_999);
    rig.pc.state('connected');
    expect(rig.engine.unstable()).toBe(false);
    expect(rig.state()).toMatchObject({ phase: 'connected', attempt: 0 });
    expect(rig.statsCalls.filter((c) => c === 'start')).toHaveLength(starts + 1);
    await rig.clock.advance(60_000);
    expect(rig.state().phase).toBe('connected');

    rig.pc.state('disconnected');
    await rig.clock.advance(10_000);
    expect(rig.state()).toMatchObject({ phase: 'reconnecting', reason: TEXTS.interrupted, attempt: 1 });
    expect(rig.engine.unstable()).toBe(false);
  });
});

describe('errors from the host and the server', () => {
  it.each([
    ['connection was not approved on the device', 'refused', TEXTS.notApproved],
    ['Connection NOT APPROVED', 'refused', TEXTS.notApproved],
    ['invalid password: not approved', 'refused', TEXTS.notApproved],
    ['another viewer took over this device', 'refused', TEXTS.replaced],
    ['invalid password', 'password', TEXTS.wrongPassword],
    ['INVALID PASSWORD', 'password', TEXTS.wrongPassword],
    ['too many attempts, try again in 27s', 'password', 'too many attempts, try again in 27s'],
    ['device is offline', 'retry', TEXTS.offline],
    ['device went offline', 'retry', TEXTS.offline],
    ['could not start session: no display', 'retry', 'could not start session: no display'],
    [undefined, 'retry', 'Unknown error'],
  ])('%j', async (message, outcome, text) => {
    rig = new Rig();
    await rig.challenged();
    await rig.engine.submitPassword('ab12cd34');
    const socket = rig.socket;
    await rig.host({ type: 'error', ...(message === undefined ? {} : { message }) });

    if (outcome === 'refused') {
      expect(rig.state()).toMatchObject({ phase: 'failed', reason: text, attempt: 0, retryInMs: null });
      expect(socket.closeCalls).toHaveLength(1);
      expect(rig.clock.pending()).toBe(0);
    } else if (outcome === 'password') {
      expect(rig.state()).toMatchObject({ phase: 'auth', authError: text, reason: null, attempt: 0 });
      expect(socket.closeCalls).toEqual([]);
      // No offer timer while the form is shown.
      await rig.clock.advance(60_000);
      expect(rig.state().phase).toBe('auth');
      // The wrong password is forgotten: the next challenge asks again.
      await rig.host({ type: 'auth_required', nonce: 'n2' });
      expect(rig.state()).toMatchObject({ phase: 'auth', authError: text });
      expect(rig.sent().filter((m) => m['type'] === 'auth')).toHaveLength(1);
    } else {
      expect(rig.state()).toMatchObject({ phase: 'connecting', reason: text, attempt: 1, retryInMs: 500 });
      expect(socket.closeCalls).toHaveLength(1);
    }
  });

  it.each([
    ['connection was not approved on the device', TEXTS.notApproved],
    ['another viewer took over this device', TEXTS.replaced],
  ])('%j ends a live connection too, without a retry', async (message, reason) => {
    rig = new Rig();
    await rig.connected();
    await rig.host({ type: 'error', message });
    expect(rig.state()).toMatchObject({ phase: 'failed', reason });
    expect(rig.pc.closed).toBe(true);
    await rig.clock.advance(60_000);
    expect(rig.sockets).toHaveLength(1);
    expect(rig.state().phase).toBe('failed');
  });

  it('forgets a remembered password that the host rejects', async () => {
    rig = new Rig();
    await rig.connected();
    rig.pc.state('failed');
    await rig.clock.advance(500);
    rig.socket.accept();
    await settle();
    await rig.host({ type: 'auth_required', nonce: 'n2' });
    expect(rig.state()).toMatchObject({ phase: 'connecting', step: 'secure' });
    await rig.host({ type: 'error', message: 'invalid password' });
    await rig.host({ type: 'auth_required', nonce: 'n3' });
    expect(rig.state()).toMatchObject({ phase: 'auth', authError: 'Incorrect password. Check it and try again.' });
  });
});

describe('candidates', () => {
  const candidate = (name: string) => ({ candidate: `candidate:${name} 1 udp 1 127.0.0.1 9 typ host`, sdpMid: '0',
    sdpMLineIndex: 0, usernameFragment: 'uf' });

  it('adds candidates that came before the offer after it, in arrival order, skipping bad ones', async () => {
    rig = new Rig();
    await rig.reachServer();
    await rig.host({ type: 'ice', candidate: JSON.stringify(candidate('a')) });
    await rig.host({ type: 'ice', candidate: '{not json' });
    await rig.host({ type: 'ice', candidate: '' });
    await rig.host({ type: 'ice', candidate: JSON.stringify(candidate('refused')) });
    rig.socket.receive({ type: 'offer', sdp: OFFER });
    rig.pc.refuse.add(candidate('refused').candidate);
    // Arrives while the offer is being applied.
    rig.socket.receive({ type: 'ice', candidate: JSON.stringify(candidate('b')) });
    await settle();
    await rig.host({ type: 'ice', candidate: JSON.stringify(candidate('c')) });
    expect(rig.pc.added).toEqual([candidate('a'), candidate('b'), candidate('c')]);
    expect(rig.state().phase).toBe('connecting');
    expect(rig.warnings).toEqual([]);
  });

  it('sends local candidates as compact JSON text, and nothing for the end of candidates', async () => {
    rig = new Rig();
    await rig.reachServer();
    await rig.host({ type: 'offer', sdp: OFFER });
    const before = rig.socket.sent.length;
    rig.pc.localCandidate(candidate('l'));
    rig.pc.localCandidate(null);
    expect(rig.socket.sent.slice(before)).toEqual([
      JSON.stringify({ type: 'ice', candidate: JSON.stringify(candidate('l')) }),
    ]);
  });
});

describe('failures of the platform', () => {
  it('retries with the secure-connection text when the peer connection is refused', async () => {
    rig = new Rig();
    rig.refusePeerConnection = true;
    await rig.reachServer();
    await rig.host({ type: 'offer', sdp: OFFER });
    expect(rig.warnings).toEqual(['[veltora] signaling handler failed']);
    expect(rig.state()).toMatchObject({ phase: 'connecting', reason: TEXTS.insecure, attempt: 1 });
  });

  it('retries when a remembered password cannot be proved', async () => {
    rig = new Rig();
    await rig.connected();
    rig.pc.state('failed');
    await rig.clock.advance(500);
    rig.socket.accept();
    await settle();
    rig.failHmac = true;
    await rig.host({ type: 'auth_required', nonce: 'n2' });
    expect(rig.state()).toMatchObject({ phase: 'reconnecting', reason: TEXTS.insecure, attempt: 2 });
    expect(rig.warnings).toEqual(['[veltora] signaling handler failed']);
  });

  it('shows a typed password that cannot be proved as a failed attempt', async () => {
    rig = new Rig();
    await rig.challenged();
    rig.failHmac = true;
    await rig.engine.submitPassword('ab12cd34');
    expect(rig.state()).toMatchObject({ phase: 'connecting', reason: TEXTS.insecure, attempt: 1 });
  });
});

describe('ending and generations', () => {
  it('starts nothing after disconnect during a pending retry, and late events change nothing', async () => {
    rig = new Rig();
    await rig.connected();
    const oldPc = rig.pc;
    const oldInput = rig.pc.channel('input');
    oldInput.open();
    oldPc.state('failed');
    rig.engine.disconnect();
    expect(rig.state()).toMatchObject({ phase: 'idle', reason: null, attempt: 0, retryInMs: null });
    expect(rig.engine.hasConnected()).toBe(false);
    await rig.clock.advance(60_000);
    expect(rig.sockets).toHaveLength(1);
    expect(oldPc.onconnectionstatechange).toBeNull();
    expect(oldInput.onopen).toBeNull();
    oldPc.state('connected');
    expect(rig.state().phase).toBe('idle');
    expect(rig.clock.pending()).toBe(0);
  });

  it('a connect to another device closes the replaced attempt\'s socket once it opens, unused', async () => {
    rig = new Rig();
    rig.engine.connect('111111111');
    await settle();
    const first = rig.socket;
    rig.engine.connect('222222222');
    await settle();
    rig.socket.accept();
    await settle();
    expect(rig.sent()).toEqual([{ type: 'connect', device_id: '222222222' }]);
    first.accept();
    await settle();
    expect(first.sent).toEqual([]);
    expect(first.closeCalls).toEqual([{ code: 1000, reason: 'client closing' }]);
    expect(rig.state()).toMatchObject({ phase: 'connecting', step: 'device' });
  });

  it('keeps the last picture through a reconnect and replaces it with the next track', async () => {
    rig = new Rig();
    await rig.connected();
    const stream = { id: 's1' } as unknown as MediaStream;
    rig.pc.track('audio', [{ id: 'audio' } as unknown as MediaStream]);
    expect(rig.engine.stream()).toBeNull();
    const event = rig.pc.track('video', [stream]);
    expect(event.receiver).toEqual({ jitterBufferTarget: 0, playoutDelayHint: 0 });
    expect(rig.engine.stream()).toBe(stream);
    rig.pc.state('failed');
    expect(rig.engine.stream()).toBe(stream);
    await rig.clock.advance(500);
    rig.socket.accept();
    await settle();
    await rig.host({ type: 'offer', sdp: OFFER });
    const track = rig.pc.track('video').track;
    expect(rig.engine.stream()).toEqual({ own: track });
  });

  it('takes the stream even where the platform refuses the low-latency settings', async () => {
    rig = new Rig();
    await rig.reachServer();
    await rig.host({ type: 'offer', sdp: OFFER });
    const receiver = {};
    Object.defineProperty(receiver, 'jitterBufferTarget', { set: () => { throw new RangeError('no'); } });
    rig.pc.ontrack?.({ track: { kind: 'video' } as MediaStreamTrack, streams: [], receiver });
    expect(rig.engine.stream()).not.toBeNull();
  });
});

describe('the "sync" channel', () => {
  it('delivers the host\'s messages it can read and paces uploads on its buffer', async () => {
    rig = new Rig();
    await rig.reachServer();
    await rig.host({ type: 'offer', sdp: OFFER });
    const received: SyncMessage[] = [];
    rig.engine.syncMessage$.subscribe((m) => received.push(m));
    const other = rig.pc.channel('ctl');
    expect(other.onmessage).toBeNull();
    const sync = rig.pc.channel('sync');
    expect(sync.binaryType).toBe('arraybuffer');
    expect(sync.bufferedAmountLowThreshold).toBe(SYNC_LOW_WATER_BYTES);
    expect(rig.engine.sendSync({ t: 'clip', text: 'x' })).toBe(false);
    sync.open();
    expect(rig.engine.syncReady()).toBe(true);

    sync.onmessage?.({ data: '{"t":"fp","id":1,"bytes":1048576}' });
    sync.onmessage?.({ data: new ArrayBuffer(8) });
    sync.onmessage?.({ data: '{"t":"fs","id":1}' });
    expect(received).toEqual([{ t: 'fp', id: 1, bytes: 1_048_576 }]);

    expect(rig.engine.sendSyncBinary(new Uint8Array([0, 0, 0, 1, 42]))).toBe(true);
    let drained = false;
    sync.bufferedAmount = 300_000;
    expect(rig.engine.syncBufferedAmount()).toBe(300_000);
    void rig.engine.syncDrained().then(() => { drained = true; });
    await settle();
    expect(drained).toBe(false);
    sync.bufferedAmount = SYNC_LOW_WATER_BYTES;
    sync.onbufferedamountlow?.();
    await settle();
    expect(drained).toBe(true);
    await expect(rig.engine.syncDrained()).resolves.toBeUndefined();
  });

  it.each([
    ['the channel closes', (_: Rig, sync: FakeDataChannel) => sync.hostCloses()],
    ['the transport is cleaned up', (r: Rig) => r.engine.disconnect()],
  ])('releases waiting uploads when %s', async (_, end) => {
    rig = new Rig();
    await rig.reachServer();
    await rig.host({ type: 'offer', sdp: OFFER });
    const sync = rig.pc.channel('sync');
    sync.open();
    sync.bufferedAmount = SYNC_LOW_WATER_BYTES + 1;
    let drained = false;
    void rig.engine.syncDrained().then(() => { drained = true; });
    end(rig, sync);
    await settle();
    expect(drained).toBe(true);
  });
});
