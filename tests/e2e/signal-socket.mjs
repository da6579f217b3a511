// A bare WebSocket client of the relay from a loopback address of the test's
// choosing (127.0.0.0/8 is all loopback), so that one test can be many
// sources. It speaks just enough of RFC 6455 for signalling messages: the
// handshake, masked text frames to the relay, and the relay's unmasked text,
// ping and close frames read back.
import { randomBytes } from 'node:crypto';
import { request } from 'node:http';

function frame(opcode, payload) {
  const body = Buffer.from(payload);
  const length = body.length < 126 ? Buffer.from([0x80 | body.length])
    : Buffer.from([0x80 | 126, body.length >> 8, body.length & 0xff]);
  const mask = randomBytes(4);
  const masked = body.map((byte, i) => byte ^ mask[i % 4]);
  return Buffer.concat([Buffer.from([0x80 | opcode]), length, mask, masked]);
}

export class SignalSocket {
  // `onMessage` gets each message the relay sends, parsed.
  constructor(socket, head, onMessage) {
    this.socket = socket;
    this.closed = new Promise((resolve) => socket.on('close', resolve));
    socket.on('error', () => undefined);  // the close that follows is what counts
    let buffered = head;
    const read = () => {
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
          if (buffered.length < 10) return;
          length = Number(buffered.readBigUInt64BE(2));
          offset = 10;
        }
        if (buffered.length < offset + length) return;
        const payload = buffered.subarray(offset, offset + length);
        buffered = buffered.subarray(offset + length);
        if (opcode === 0x1) onMessage(JSON.parse(payload.toString('utf8')));
        if (opcode === 0x9) socket.write(frame(0xa, payload));
        if (opcode === 0x8) socket.end(frame(0x8, payload.subarray(0, 2)));
      }
    };
    socket.on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      read();
    });
    read();
  }

  send(message) {
    if (!this.socket.destroyed) this.socket.write(frame(0x1, JSON.stringify(message)));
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
