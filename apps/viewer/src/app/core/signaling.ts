// The viewer's side of the signalling server: one WebSocket per attempt or
// probe, the server's ICE list, and the reachability probe.

import { AsyncSubject, Observable, Subject } from 'rxjs';

import { Clock } from './clock';
import { HttpGet, isSuccess } from './http';
import { InboundSignal, OutboundSignal, parseSignal, serializeSignal } from './signal-protocol';

/** The parts of a browser WebSocket that the client uses. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: { code: number; reason: string }) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

/** Creates a socket that starts connecting at once; throws for a URL the
 *  platform refuses. */
export type SocketFactory = (url: string) => SocketLike;

export const browserSocket: SocketFactory = (url) => new WebSocket(url) as unknown as SocketLike;

const CONNECTING = 0;
const OPEN = 1;

export interface CloseRecord {
  code: number;
  reason: string;
}

export interface SignalingDeps {
  socket: SocketFactory;
  clock: Clock;
}

export class SignalingConnection {
  /** Settles once: open, or failed with "timeout" or "socket error". */
  readonly opened: Promise<void>;
  readonly message$: Observable<InboundSignal>;
  /** One close record when the socket closes, then the end; a subscriber
   *  that comes after the close still receives it. */
  readonly closed$: Observable<CloseRecord>;

  private readonly socket: SocketLike;

  constructor(url: string, timeoutMs: number, { socket, clock }: SignalingDeps) {
    this.socket = socket(url);
    const messages = new Subject<InboundSignal>();
    const closed = new AsyncSubject<CloseRecord>();
    this.message$ = messages.asObservable();
    this.closed$ = closed.asObservable();

    let opened!: () => void;
    let failed!: (error: Error) => void;
    this.opened = new Promise<void>((resolve, reject) => {
      opened = resolve;
      failed = reject;
    });
    // A failure that nobody waits for goes unreported.
    this.opened.catch(() => undefined);

    const timer = clock.setTimeout(() => {
      failed(new Error('timeout'));
      this.close();
    }, timeoutMs);

    this.socket.onopen = () => {
      clock.clearTimeout(timer);
      opened();
    };
    // Settling is a no-op once open: an error after that only precedes the close.
    this.socket.onerror = () => {
      clock.clearTimeout(timer);
      failed(new Error('socket error'));
    };
    this.socket.onmessage = (event) => {
      const message = parseSignal(event.data);
      if (message !== undefined) messages.next(message);
    };
    this.socket.onclose = (event) => {
      clock.clearTimeout(timer);
      failed(new Error('socket error'));
      closed.next({ code: event.code, reason: event.reason });
      closed.complete();
      messages.complete();
    };
  }

  /** Writes the message when the socket is open; otherwise drops it. */
  send(message: OutboundSignal): boolean {
    if (this.socket.readyState !== OPEN) return false;
    try {
      this.socket.send(serializeSignal(message));
      return true;
    } catch {
      return false;
    }
  }

  /** Closes a socket that is open or still connecting. */
  close(): void {
    const state = this.socket.readyState;
    if (state === CONNECTING || state === OPEN) this.socket.close(1000, 'client closing');
  }
}

/**
 * The ICE list's address for a signalling URL: the scheme made HTTP(S), one
 * trailing "/ws" (or "/ws/") and then one trailing "/" removed, "/ice" added.
 */
export function iceUrl(url: string): string {
  let address = url;
  if (address.startsWith('wss:')) address = `https:${address.slice(4)}`;
  else if (address.startsWith('ws:')) address = `http:${address.slice(3)}`;
  if (address.endsWith('/ws/')) address = address.slice(0, -4);
  else if (address.endsWith('/ws')) address = address.slice(0, -3);
  if (address.endsWith('/')) address = address.slice(0, -1);
  return `${address}/ice`;
}

/** Entries of the server's list that can name a server; kept unchanged. */
export function usableIceServers(body: string): RTCIceServer[] {
  const parsed: unknown = JSON.parse(body);
  const list = (parsed as { iceServers?: unknown } | null)?.iceServers ?? [];
  if (!Array.isArray(list)) throw new Error('iceServers is not a list');
  return list.filter((entry: unknown): entry is RTCIceServer => {
    if (entry === null || entry === undefined || entry === false) return false;
    const urls = (entry as { urls?: unknown }).urls;
    if (urls === null || urls === undefined || urls === false || urls === '') return false;
    return !Array.isArray(urls) || urls.length > 0;
  });
}

export interface SignalingClientDeps extends SignalingDeps {
  http: HttpGet;
}

/** Opens connections, fetches ICE lists and probes servers. */
export class SignalingClient {
  constructor(private readonly deps: SignalingClientDeps) {}

  open(url: string, timeoutMs = 8000): SignalingConnection {
    return new SignalingConnection(url, timeoutMs, this.deps);
  }

  iceUrl(url: string): string {
    return iceUrl(url);
  }

  /** The server's ICE list; any failure gives the empty list. */
  async fetchIceServers(url: string, timeoutMs = 3000): Promise<RTCIceServer[]> {
    try {
      const response = await this.deps.http(iceUrl(url), { timeoutMs });
      return isSuccess(response.status) ? usableIceServers(response.body) : [];
    } catch {
      return [];
    }
  }

  /** Milliseconds until the server accepted a WebSocket; rejects with the
   *  connection's failure. The socket is closed in every case. */
  async probe(url: string, timeoutMs = 4000): Promise<number> {
    const started = this.deps.clock.monotonic();
    const connection = this.open(url, timeoutMs);
    try {
      await connection.opened;
      return Math.round(this.deps.clock.monotonic() - started);
    } finally {
      connection.close();
    }
  }
}
