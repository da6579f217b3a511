import { describe, expect, it } from 'vitest';

import { editableIce, isServerAddress } from '../src/app/core/settings-form';
import { cleanIceServers } from '../src/app/core/settings-record';

describe('isServerAddress', () => {
  it.each([
    ['wss://relay.example.com/ws', true],
    ['ws://127.0.0.1:8080/ws', true],
    ['WSS://Relay.Example.com/ws', true],
    ['Ws://x', true],
    ['  wss://relay.example.com/ws  ', true],
    ['', false],
    ['   ', false],
    ['ws://', false],
    ['wss://  ', false],
    ['https://relay.example.com/ws', false],
    ['wss:/relay.example.com', false],
    ['relay.example.com/ws', false],
    [' x wss://relay.example.com', false],
  ])('%j → %s', (text, ok) => {
    expect(isServerAddress(text)).toBe(ok);
  });
});

describe('editableIce', () => {
  it.each([
    ['a text entry, unchanged', { urls: 'turn:a:3478', username: 'u', credential: 'c' },
      { urls: 'turn:a:3478', username: 'u', credential: 'c' }],
    ['the list form of WebRTC, comma-separated', { urls: ['stun:a:3478', 'stun:b:3478'] },
      { urls: 'stun:a:3478, stun:b:3478' }],
    ['a missing address and a numeric user name', { username: 7 }, { urls: '' }],
    ['something that is not an entry', 'stun:a', { urls: '' }],
  ])('copies %s', (_name, entry, row) => {
    expect(editableIce(entry)).toEqual(row);
  });

  it('gives rows that "Save" can always store', () => {
    const rows = [{ urls: ['stun:a:1'] }, { urls: 5 }, null].map(editableIce);
    expect(cleanIceServers(rows)).toEqual([{ urls: 'stun:a:1' }]);
  });
});
