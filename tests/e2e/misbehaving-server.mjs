// A signalling server that misbehaves on purpose, on a free loopback port:
// what it does with each WebSocket is the test's `behaviour`. It speaks just
// enough of RFC 6455 for that: the handshake, unmasked frames to the page,
// and the page's masked frames read back. GET /ice answers 404.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

import { defer } from './harness.mjs';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function frame(opcode, payload) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const head = body.length < 126
    ? Buffer.from([0x80 | opcode, body.length])
    : Buffer.from([0x80 | opcode, 126, body.length >> 8, body.length & 0xff]);
  return Buffer.concat([head, body]);
}

// The page's text frames, unmasked, as they complete.
function readFrames(socket, onText) {
  let buffered = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (;;) {
      if (buffered.length < 2) return;
      const opcode = buffered[0] & 0x0f;
      let length = buffered[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (buffered.length < 4) return;
        length = buffered.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        socket.destroy();  // larger than any page message here
        return;
      }
      if (buffered.length < offset + 4 + length) return;
      const mask = buffered.subarray(offset, offset + 4);
      const payload = Buffer.from(buffered.subarray(offset + 4, offset + 4 + length));
      for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i % 4];
      buffered = buffered.subarray(offset + 4 + length);
      if (opcode === 0x1) onText(payload.toString('utf8'));
    }
  });
}

export class PageSocket {
  constructor(socket) {
    this.socket = socket;
    this.received = [];
  }

  sendText(text) {
    this.socket.write(frame(0x1, text));
  }

  sendBinary(bytes) {
    this.socket.write(frame(0x2, Buffer.from(bytes)));
  }

  close(code = 1000, reason = '') {
    const payload = Buffer.alloc(2 + Buffer.byteLength(reason));
    payload.writeUInt16BE(code, 0);
    payload.write(reason, 2);
    this.socket.end(frame(0x8, payload));
  }
}

// behaviour: 'silent' (accepts the TCP connection, never answers the
// handshake), 'drop' (drops the connection mid-handshake), or a function
// given a PageSocket once the WebSocket is open and each text frame of the page.
export async function startMisbehavingServer(t, behaviour) {
  const held = new Set();
  const server = createServer((request, response) => {
    response.writeHead(404, { 'Access-Control-Allow-Origin': '*' }).end();
  });
  server.on('upgrade', (request, socket) => {
    held.add(socket);
    socket.on('error', () => undefined);
    if (behaviour === 'silent') return;
    if (behaviour === 'drop') {
      socket.destroy();
      return;
    }
    const accept = createHash('sha1').update(request.headers['sec-websocket-key'] + GUID).digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
      + `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const page = new PageSocket(socket);
    readFrames(socket, (text) => {
      page.received.push(text);
      behaviour.onText?.(page, text);
    });
    behaviour.onOpen?.(page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  defer(t, () => new Promise((resolve) => {
    for (const socket of held) socket.destroy();
    server.close(resolve);
  }));
  return {
    url: `ws://127.0.0.1:${server.address().port}/ws`,
    port: server.address().port,
    // WebSocket requests that have reached the server so far.
    requests: () => held.size,
  };
}
