// A signalling server that misbehaves on purpose, on a free loopback port:
// what it does with each WebSocket is the test's `behaviour`. It speaks just
// enough of RFC 6455 for that: the handshake, unmasked frames to the page,
// and the page's masked frames read back. GET /ice answers 404.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

import { defer } from './harness.mjs';
import { OPCODE, encodeFrame, frameReader } from './ws-frames.mjs';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

const frame = (opcode, payload) => encodeFrame(opcode, payload);

// The page's text frames, unmasked, as they complete.
function readFrames(socket, onText) {
  socket.on('data', frameReader((opcode, payload) => {
    if (opcode === OPCODE.text) onText(payload.toString('utf8'));
  }, { maxLength: 65_535, onTooLong: () => socket.destroy() }));  // larger than any page message here
}

export class PageSocket {
  constructor(socket) {
    this.socket = socket;
    this.received = [];
  }

  sendText(text) {
    this.socket.write(frame(OPCODE.text, text));
  }

  sendBinary(bytes) {
    this.socket.write(frame(OPCODE.binary, Buffer.from(bytes)));
  }

  close(code = 1000, reason = '') {
    const payload = Buffer.alloc(2 + Buffer.byteLength(reason));
    payload.writeUInt16BE(code, 0);
    payload.write(reason, 2);
    this.socket.end(frame(OPCODE.close, payload));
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
