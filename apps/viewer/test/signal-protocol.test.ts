import { describe, expect, it } from 'vitest';

import { parseSignal } from '../src/app/core/signal-protocol';

describe('parseSignal', () => {
  it.each([
    ['an offer', { type: 'offer', sdp: 'v=0', origin: 'x' }, { type: 'offer', sdp: 'v=0' }],
    ['an answer', { type: 'answer', sdp: 'v=0' }, { type: 'answer', sdp: 'v=0' }],
    ['a candidate, even an empty one', { type: 'ice', candidate: '' }, { type: 'ice', candidate: '' }],
    ['an error with its text', { type: 'error', message: 'invalid password' },
      { type: 'error', message: 'invalid password' }],
    ['an error without a text', { type: 'error' }, { type: 'error', message: 'Unknown error' }],
    ['an error whose text is a number', { type: 'error', message: 42 }, { type: 'error', message: 'Unknown error' }],
    ['the approval wait', { type: 'awaiting_approval', extra: 1 }, { type: 'awaiting_approval' }],
    ['a challenge', { type: 'auth_required', nonce: 'ab12' }, { type: 'auth_required', nonce: 'ab12' }],
    ['a connect, without the origin', { type: 'connect', device_id: '123', origin: 'client-1' },
      { type: 'connect', device_id: '123' }],
  ])('keeps %s', (_, message, parsed) => {
    expect(parseSignal(JSON.stringify(message))).toEqual(parsed);
    expect(parseSignal(message)).toEqual(parsed);
  });

  it.each([
    ['an offer without an SDP', '{"type":"offer"}'],
    ['an offer whose SDP is not a text', '{"type":"offer","sdp":{"v":0}}'],
    ['a challenge without a nonce', '{"type":"auth_required"}'],
    ['a challenge whose nonce is a number', '{"type":"auth_required","nonce":12}'],
    ['a candidate that is an object', '{"type":"ice","candidate":{"candidate":"x"}}'],
    ['a connect without an identifier', '{"type":"connect"}'],
    ['registered', '{"type":"registered"}'],
    ['register_challenge', '{"type":"register_challenge","nonce":"n"}'],
    ['bye', '{"type":"bye"}'],
    ['auth', '{"type":"auth","proof":"00"}'],
    ['a type in capitals', '{"type":"OFFER","sdp":"v=0"}'],
    ['no type', '{"sdp":"v=0"}'],
    ['a type that is not a text', '{"type":["offer"],"sdp":"v=0"}'],
    ['a type inherited from the prototype', '{"__proto__":{"type":"offer"},"sdp":"v=0"}'],
    ['a JSON list', '[{"type":"offer","sdp":"v=0"}]'],
    ['JSON null', 'null'],
    ['a JSON number', '42'],
    ['text that is not JSON', 'offer v=0'],
    ['truncated JSON', '{"type":"offer","sdp":"v='],
  ])('drops %s', (_, frame) => {
    expect(parseSignal(frame)).toBeUndefined();
  });

  it('drops binary frames', () => {
    expect(parseSignal(new TextEncoder().encode('{"type":"offer","sdp":"v=0"}').buffer)).toBeUndefined();
    expect(parseSignal(new Uint8Array([123, 125]))).toBeUndefined();
  });
});
