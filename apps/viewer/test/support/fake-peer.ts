import { CandidateLike, DataChannelLike, PeerConnectionLike, TrackEventLike } from '../../src/app/core/peer-engine';
import { StatsReportLike } from '../../src/app/core/stats';

export class FakeDataChannel implements DataChannelLike {
  readyState = 'connecting';
  bufferedAmount = 0;
  binaryType = 'blob';
  bufferedAmountLowThreshold = 0;
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onbufferedamountlow: (() => void) | null = null;
  readonly sent: Array<string | ArrayBuffer | ArrayBufferView> = [];
  closed = false;

  constructor(readonly label: string) {}

  send(data: string | ArrayBuffer | ArrayBufferView): void {
    if (this.readyState !== 'open') throw new Error('channel not open');
    this.sent.push(data);
  }

  close(): void {
    this.closed = true;
    this.readyState = 'closed';
  }

  open(): void {
    this.readyState = 'open';
    this.onopen?.();
  }

  hostCloses(): void {
    this.readyState = 'closed';
    this.onclose?.();
  }
}

/** A peer connection whose network events the test raises. */
export class FakePeerConnection implements PeerConnectionLike {
  connectionState = 'new';
  remoteDescription: { sdp: string } | null = null;
  localDescription: { sdp: string } | null = null;
  onicecandidate: ((event: { candidate: CandidateLike | null }) => void) | null = null;
  ontrack: ((event: TrackEventLike) => void) | null = null;
  ondatachannel: ((event: { channel: DataChannelLike }) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  readonly added: RTCIceCandidateInit[] = [];
  closed = false;
  /** Candidates whose `candidate` text is listed here are refused. */
  readonly refuse = new Set<string>();
  report: StatsReportLike = new Map();
  /** How the platform writes the answer it sets as the local description. */
  answerSdp = 'v=0\r\no=- answer\r\n';

  constructor(readonly config: RTCConfiguration) {}

  async setRemoteDescription(description: { type: 'offer'; sdp: string }): Promise<void> {
    await Promise.resolve();
    this.remoteDescription = { sdp: description.sdp };
  }

  async addIceCandidate(candidate: RTCIceCandidateInit): Promise<void> {
    await Promise.resolve();
    if (this.closed || this.refuse.has(candidate.candidate ?? '')) throw new Error('candidate refused');
    this.added.push(candidate);
  }

  async createAnswer(): Promise<{ type: string; sdp?: string }> {
    return { type: 'answer', sdp: 'created answer' };
  }

  async setLocalDescription(): Promise<void> {
    await Promise.resolve();
    this.localDescription = { sdp: this.answerSdp };
  }

  async getStats(): Promise<StatsReportLike> {
    return this.report;
  }

  close(): void {
    this.closed = true;
    this.connectionState = 'closed';
  }

  // ---- What the platform would raise.

  state(state: string): void {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }

  channel(label: string): FakeDataChannel {
    const channel = new FakeDataChannel(label);
    this.ondatachannel?.({ channel });
    return channel;
  }

  localCandidate(json: unknown | null): void {
    this.onicecandidate?.({ candidate: json === null ? null : { toJSON: () => json } });
  }

  track(kind: string, streams: MediaStream[] = []): TrackEventLike {
    const event: TrackEventLike = {
      track: { kind } as MediaStreamTrack,
      streams,
      receiver: {},
    };
    this.ontrack?.(event);
    return event;
  }
}
