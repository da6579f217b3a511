// A bare WebSocket client of the relay from a loopback address of the test's
// choosing (127.0.0.0/8 is all loopback), so that one test can be many
// sources. It speaks just enough of RFC 6455 for signalling messages: the
// handshake, masked text frames to the relay, and the relay's unmasked text,
// ping and close frames read back.
import { randomBytes } from 'node:crypto';
import { request } from 'node:http';

import { OPCODE, encodeFrame, frameReader } from './ws-frames.mjs';

const frame = (opcode, payload) => encodeFrame(opcode, payload, { masked: true });

export class SignalSocket {
  // `onMessage` gets each message the relay sends, parsed.
  constructor(socket, head, onMessage) {
    this.socket = socket;
    this.closed = new Promise((resolve) => socket.on('close', resolve));
    socket.on('error', () => undefined);  // the close that follows is what counts
    const read = frameReader((opcode, payload) => {
      if (opcode === OPCODE.text) onMessage(JSON.parse(payload.toString('utf8')));
      if (opcode === OPCODE.ping) socket.write(frame(OPCODE.pong, payload));
      if (opcode === OPCODE.close) socket.end(frame(OPCODE.close, payload.subarray(0, 2)));
    });
    socket.on('data', read);
    read(head);
  }

  send(message) {
    if (!this.socket.destroyed) this.socket.write(frame(OPCODE.text, JSON.stringify(message)));
  }

  close() {
    this.socket.destroy();
    return this.closed;
  }
}

// Opens the relay's WebSocket at `url` from `localAddress`.
export function openSignalSocket(url, localAddress, onMessage) {
  const { hostname, port, pathname } = new URL(url);
  return new Promise((resolve, reject) => {
    const req = request({
      host: hostname, port, path: pathname, localAddress,
      headers: {
        Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
      },
    });
    req.on('upgrade', (response, socket, head) => resolve(new SignalSocket(socket, head, onMessage)));
    req.on('response', (response) => reject(new Error(`the relay answered HTTP ${response.statusCode}, not an upgrade`)));
    req.on('error', reject);
    req.end();
  });
}
