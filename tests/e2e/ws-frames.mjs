// Just enough of RFC 6455's framing for the tests' bare WebSocket peers:
// single-frame messages written masked (a client's) or not (a server's),
// and frames read back from a stream whatever their mask.
import { randomBytes } from 'node:crypto';

export const OPCODE = { text: 0x1, binary: 0x2, close: 0x8, ping: 0x9, pong: 0xa };

export function encodeFrame(opcode, payload, { masked = false } = {}) {
  const body = Buffer.from(payload);
  const maskBit = masked ? 0x80 : 0;
  const length = body.length < 126 ? Buffer.from([maskBit | body.length])
    : Buffer.from([maskBit | 126, body.length >> 8, body.length & 0xff]);
  if (!masked) return Buffer.concat([Buffer.from([0x80 | opcode]), length, body]);
  const mask = randomBytes(4);
  return Buffer.concat([Buffer.from([0x80 | opcode]), length, mask, body.map((byte, i) => byte ^ mask[i % 4])]);
}

// A function that takes the stream's bytes as they come and calls
// `onFrame(opcode, payload)` for each frame they complete. A frame longer
// than `maxLength` calls `onTooLong` and stops reading.
export function frameReader(onFrame, { maxLength = Number.MAX_SAFE_INTEGER, onTooLong = () => {} } = {}) {
  let buffered = Buffer.alloc(0);
  let stopped = false;
  return (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    while (!stopped && buffered.length >= 2) {
      const opcode = buffered[0] & 0x0f;
      const masked = (buffered[1] & 0x80) !== 0;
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
      if (length > maxLength) {
        stopped = true;
        onTooLong();
        return;
      }
      const start = offset + (masked ? 4 : 0);
      if (buffered.length < start + length) return;
      const payload = Buffer.from(buffered.subarray(start, start + length));
      if (masked) {
        const mask = buffered.subarray(offset, offset + 4);
        for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i % 4];
      }
      buffered = buffered.subarray(start + length);
      onFrame(opcode, payload);
    }
  };
}
