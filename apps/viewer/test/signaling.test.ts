import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { HttpGet, HttpGetOptions } from '../src/app/core/http';
import { InboundSignal } from '../src/app/core/signal-protocol';
import { CloseRecord, SignalingClient, iceUrl, usableIceServers } from '../src/app/core/signaling';
import { FakeClock, settle } from './support/fake-clock';
import { FakeSocket } from './support/fake-socket';

describe('iceUrl', () => {
  it.each([
    ['ws://relay:8080/ws', 'http://relay:8080/ice'],
    ['wss://relay/ws/', 'https://relay/ice'],
    ['wss://relay/signal/', 'https://relay/signal/ice'],
    ['ws://relay/ws/ws', 'http://relay/ws/ice'],
    ['ws://relay', 'http://relay/ice'],
    ['ws://relay/', 'http://relay/ice'],
    ['ws://relay/ws//', 'http://relay/ws//ice'],
    ['wss://relay/news', 'https://relay/news/ice'],
    ['WS://relay/ws', 'WS://relay/ice'],
    ['http://relay/ws', 'http://relay/ice'],
  ])('%s gives %s', (url, address) => {
    expect(iceUrl(url)).toBe(address);
  });
});

describe('the server ICE list', () => {
  it.each([
    ['keeps a full TURN entry with all its keys',
      { iceServers: [{ urls: 'turn:t:3478', username: 'u', credential: 'c', extra: 1 }] },
      [{ urls: 'turn:t:3478', username: 'u', credential: 'c', extra: 1 }]],
    ['drops null and false entries, empty URL texts and empty URL lists',
      { iceServers: [null, false, { urls: '' }, { urls: [] }, { username: 'u' }, { urls: ['stun:a'] }] },
      [{ urls: ['stun:a'] }]],
    ['takes a null list as empty', { iceServers: null }, []],
    ['takes a missing list as empty', {}, []],
  ])('%s', (_, body, kept) => {
    expect(usableIceServers(JSON.stringify(body))).toEqual(kept);
  });

  it('refuses a list that is not a list', () => {
    expect(() => usableIceServers('{"iceServers":{"urls":"stun:a"}}')).toThrow();
  });
});

class Server {
  readonly sockets: FakeSocket[] = [];
  readonly requests: Array<{ url: string; options: HttpGetOptions }> = [];
  reply: (url: string) => Promise<{ status: number; body: string }> = async () => ({ status: 200, body: '{}' });

  readonly socket = (url: string) => {
    if (!/^wss?:\/\//.test(url)) throw new SyntaxError(`The URL '${url}' is invalid.`);
    const socket = new FakeSocket(url);
    this.sockets.push(socket);
    return socket;
  };

  readonly http: HttpGet = (url, options) => {
    this.requests.push({ url, options });
    return this.reply(url);
  };

  last(): FakeSocket {
    return this.sockets[this.sockets.length - 1];
  }
}

describe('SignalingClient', () => {
  let clock: FakeClock;
  let server: Server;
  let client: SignalingClient;

  beforeEach(() => {
    clock = new FakeClock();
    server = new Server();
    client = new SignalingClient({ socket: server.socket, clock, http: server.http });
  });

  afterEach(() => {
    expect(clock.pending()).toBe(0);
  });

  describe('a connection', () => {
    it('opens, delivers accepted messages in order and drops the rest without closing', async () => {
      const conn = client.open('ws://relay/ws');
      const received: InboundSignal[] = [];
      conn.message$.subscribe((m) => received.push(m));
      server.last().accept();
      await conn.opened;
      for (const frame of ['{"type":"auth_required","nonce":"n1"}', 'not json', '[1]', 'null',
        '{"type":"bye"}', '{"type":"offer"}', new ArrayBuffer(4), '{"type":"ice","candidate":"c"}']) {
        server.last().receive(frame);
      }
      expect(received).toEqual([{ type: 'auth_required', nonce: 'n1' }, { type: 'ice', candidate: 'c' }]);
      expect(server.last().closeCalls).toEqual([]);
      conn.close();
      await settle();
    });

    it('fails with "timeout" when the server never completes the handshake, and closes the socket', async () => {
      const conn = client.open('ws://relay/ws');
      let failure: unknown;
      conn.opened.catch((e: unknown) => { failure = e; });
      await clock.advance(7_999);
      expect(failure).toBeUndefined();
      await clock.advance(1);
      expect((failure as Error).message).toBe('timeout');
      expect(server.last().closeCalls).toEqual([{ code: 1000, reason: 'client closing' }]);
    });

    it('fails with "socket error" when the socket cannot connect', async () => {
      const conn = client.open('ws://relay/ws');
      server.last().fail();
      await expect(conn.opened).rejects.toThrow('socket error');
    });

    it('a failure nobody waits for is not reported', async () => {
      client.open('ws://relay/ws');
      server.last().fail();
      await settle();  // an unhandled rejection would fail the run
    });

    it('writes nothing before it is open', async () => {
      const conn = client.open('ws://relay/ws');
      expect(conn.send({ type: 'connect', device_id: '123456789' })).toBe(false);
      server.last().accept();
      expect(conn.send({ type: 'connect', device_id: '123456789' })).toBe(true);
      expect(server.last().sent).toEqual(['{"type":"connect","device_id":"123456789"}']);
      conn.close();
      await settle();
    });

    it('closes a socket that is still connecting, and leaves a closed one alone', async () => {
      const conn = client.open('ws://relay/ws');
      conn.close();
      expect(server.last().closeCalls).toEqual([{ code: 1000, reason: 'client closing' }]);
      await settle();
      conn.close();
      expect(server.last().closeCalls).toHaveLength(1);
      await expect(conn.opened).rejects.toThrow('socket error');
    });

    it('reports the close once, also to a subscriber that comes later, and ends the message stream', async () => {
      const conn = client.open('ws://relay/ws');
      server.last().accept();
      let messagesEnded = false;
      conn.message$.subscribe({ complete: () => { messagesEnded = true; } });
      server.last().drop(1011, 'server going away');
      const late: CloseRecord[] = [];
      conn.closed$.subscribe((record) => late.push(record));
      expect(late).toEqual([{ code: 1011, reason: 'server going away' }]);
      expect(messagesEnded).toBe(true);
      await expect(conn.opened).resolves.toBeUndefined();
    });

    it('refuses a URL the platform refuses', () => {
      expect(() => client.open('relay:8080')).toThrow(SyntaxError);
    });
  });

  describe('fetchIceServers', () => {
    it('asks the ICE address of the signalling URL with a 3 s limit', async () => {
      server.reply = async () => ({ status: 200, body: '{"iceServers":[{"urls":"turn:t","username":"u"}]}' });
      expect(await client.fetchIceServers('wss://relay/ws')).toEqual([{ urls: 'turn:t', username: 'u' }]);
      expect(server.requests).toEqual([{ url: 'https://relay/ice', options: { timeoutMs: 3000 } }]);
    });

    it.each([
      ['a failure status', async () => ({ status: 503, body: '{"iceServers":[{"urls":"stun:a"}]}' })],
      ['a body that is not JSON', async () => ({ status: 200, body: 'nope' })],
      ['a list that is not a list', async () => ({ status: 200, body: '{"iceServers":"stun:a"}' })],
      ['a network failure or time-out', async () => { throw new Error('timeout'); }],
    ])('gives the empty list for %s', async (_, reply) => {
      server.reply = reply;
      expect(await client.fetchIceServers('ws://relay/ws')).toEqual([]);
    });
  });

  describe('probe', () => {
    it('measures until the server accepts, rounded, and closes the socket', async () => {
      const latency = client.probe('ws://relay/ws');
      await clock.advance(12.6);
      server.last().accept();
      expect(await latency).toBe(13);
      expect(server.last().closeCalls).toEqual([{ code: 1000, reason: 'client closing' }]);
      expect(server.last().sent).toEqual([]);
    });

    it('fails with "timeout" after 4 s', async () => {
      const latency = client.probe('ws://relay/ws');
      const outcome = expect(latency).rejects.toThrow('timeout');
      await clock.advance(4_000);
      await outcome;
    });

    it('fails for a URL the platform refuses', async () => {
      await expect(client.probe('not a url')).rejects.toThrow(SyntaxError);
    });
  });
});
