import { describe, expect, it } from 'vitest';

import {
  SIGNAL_ERRORS, SignalError, answerSignal, authSignal, connectSignal, iceSignal, parseSignal, serializeSignal,
  signalErrorOf,
} from '../src/app/core/signal-protocol';
import { wireFixture } from './support/wire';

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

// The golden messages the host and the relay are checked against too.
describe('the golden signalling messages', () => {
  const candidate =
    '{"candidate":"candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host","sdpMid":"0","sdpMLineIndex":0}';

  it.each([
    ['signalling/connect.json', connectSignal('123456789')],
    ['signalling/auth.json', authSignal('9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08')],
    ['signalling/answer.json', answerSignal('v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n',
      '2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae')],
    ['signalling/ice.json', iceSignal(candidate)],
  ])('the viewer writes %s', (file, message) => {
    expect(serializeSignal(message)).toBe(wireFixture(file));
  });

  it.each([
    ['signalling/offer.json',
      { type: 'offer', sdp: 'v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n' }],
    ['signalling/ice.json', { type: 'ice', candidate }],
    ['signalling/auth_required.json', { type: 'auth_required', nonce: 'c2a1f0e5b7d94a68' }],
    ['signalling/awaiting_approval.json', { type: 'awaiting_approval' }],
  ])('the viewer reads %s', (file, message) => {
    expect(parseSignal(wireFixture(file))).toEqual(message);
  });

  it.each<[string, SignalError, string]>([
    ['signalling/error_invalid_password.json', 'invalidPassword', 'invalid password'],
    ['signalling/error_too_many_attempts.json', 'tooManyAttempts', 'too many attempts, try again in 27s'],
    ['signalling/error_not_approved.json', 'notApproved', 'connection was not approved on the device'],
    ['signalling/error_device_offline.json', 'offline', 'device is offline'],
    ['signalling/error_device_went_offline.json', 'offline', 'device went offline'],
    ['signalling/error_replaced.json', 'replaced', 'another viewer took over this device'],
  ])('the viewer recognises %s as %s', (file, kind, text) => {
    expect(parseSignal(wireFixture(file))).toEqual({ type: 'error', message: text });
    expect(signalErrorOf(text)).toBe(kind);
    expect(SIGNAL_ERRORS[kind].texts.some((known) => text.startsWith(known))).toBe(true);
  });
});
