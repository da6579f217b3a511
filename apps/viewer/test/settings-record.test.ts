import { describe, expect, it } from 'vitest';

import {
  ViewerSettings, cleanIceServers, defaultSettings, defaultSignalingUrl, parseRuntimeConfig, parseStoredSettings,
  serializeSettings, toRtcIceServers, withRecent,
} from '../src/app/core/settings-record';

const stored = (record: Record<string, unknown>) => JSON.stringify(record);
const recent = (id: string, lastUsed: number) => ({ id, lastUsed });

describe('the stored settings record', () => {
  it.each<[string, string | null, Partial<ViewerSettings>]>([
    ['nothing stored', null, {}],
    ['an empty value', '', {}],
    ['text that is not JSON', '{"theme":', {}],
    ['JSON that is not an object', '[{"theme":"dark"}]', {}],
    ['JSON null', 'null', {}],
    ['an unknown theme, 0 as clipboard sync, a text as statistics switch',
      stored({ theme: 'sepia', syncClipboard: 0, showStats: 'yes' }),
      { theme: 'system', syncClipboard: true, showStats: true }],
    ['the explicit values', stored({ theme: 'dark', scaleMode: 'actual', showStats: true, syncClipboard: false }),
      { theme: 'dark', scaleMode: 'actual', showStats: true, syncClipboard: false }],
    ['statistics off by 0, empty text or null', stored({ showStats: 0 }), { showStats: false }],
    ['statistics on by any other number', stored({ showStats: 2 }), { showStats: true }],
    ['an empty server URL', stored({ serverUrl: '' }), { serverUrl: null }],
    ['a server URL that is not a text', stored({ serverUrl: 8080 }), { serverUrl: null }],
    ['a server URL', stored({ serverUrl: 'wss://relay.example/ws' }), { serverUrl: 'wss://relay.example/ws' }],
    ['ICE servers that are not a list', stored({ iceServers: { urls: 'stun:x' } }), { iceServers: null }],
    ['ICE entries are taken unchecked', stored({ iceServers: [{ urls: 5 }, null] }),
      { iceServers: [{ urls: 5 }, null] as never }],
    ['a scale mode written in capitals', stored({ scaleMode: 'Fill' }), { scaleMode: 'fit' }],
    ['recents that are not a list', stored({ recents: 'abc' }), { recents: [] }],
  ])('%s', (_, text, expected) => {
    expect(parseStoredSettings(text)).toEqual({ ...defaultSettings(), ...expected });
  });

  it('keeps valid recents in order, drops bad ones, then cuts to eight', () => {
    const ten = Array.from({ length: 10 }, (_, i) => recent(`10000000${i}`, 1000 - i));
    const record = parseStoredSettings(stored({
      recents: [ten[0], { id: '999999999', lastUsed: '5' }, 7, null, { id: 5, lastUsed: 1 }, ...ten.slice(1)],
    }));
    expect(record.recents).toEqual(ten.slice(0, 8));
  });

  it('keeps only the two keys of a recent device', () => {
    const record = parseStoredSettings(stored({ recents: [{ id: '123456789', lastUsed: 1, name: 'x' }] }));
    expect(record.recents).toEqual([recent('123456789', 1)]);
  });

  it('is written with its keys in a fixed order, whatever order it was built in', () => {
    const shuffled = { recents: [recent('1', 2)], theme: 'dark', serverUrl: 'ws://a/ws', syncClipboard: false,
      scaleMode: 'fill', iceServers: null, showStats: true } as unknown as ViewerSettings;
    expect(serializeSettings(shuffled)).toBe(
      '{"serverUrl":"ws://a/ws","iceServers":null,"theme":"dark","scaleMode":"fill","showStats":true,'
      + '"syncClipboard":false,"recents":[{"id":"1","lastUsed":2}]}');
  });

  it('survives a round trip unchanged', () => {
    const settings: ViewerSettings = { ...defaultSettings(), theme: 'light', recents: [recent('abc123', 5)] };
    expect(parseStoredSettings(serializeSettings(settings))).toEqual(settings);
  });
});

describe('the runtime configuration', () => {
  it.each([
    ['both keys', '{"signalingUrl":"wss://s/ws","iceServers":[{"urls":"stun:s"}]}',
      { signalingUrl: 'wss://s/ws', iceServers: [{ urls: 'stun:s' }] }],
    ['an empty signalling URL is kept (counts as not set where used)', '{"signalingUrl":""}', { signalingUrl: '' }],
    ['keys of the wrong kind are left out', '{"signalingUrl":5,"iceServers":{}}', {}],
    ['an empty ICE list is kept', '{"iceServers":[]}', { iceServers: [] }],
    ['not JSON', '<html>', null],
    ['not an object', '[]', null],
  ])('%s', (_, body, expected) => {
    expect(parseRuntimeConfig(body)).toEqual(expected);
  });
});

describe('defaultSignalingUrl', () => {
  it.each([
    ['http:', '192.168.1.5', 'ws://192.168.1.5:8080/ws'],
    ['https:', 'viewer.example', 'wss://viewer.example:8080/ws'],
    ['veltora:', '', 'ws://localhost:8080/ws'],
  ])('a page over %s from %j signals through %s', (protocol, hostname, url) => {
    expect(defaultSignalingUrl({ protocol, hostname })).toBe(url);
  });
});

describe('ICE server lists', () => {
  it('splits each entry at commas and white space, leaving out empty credentials', () => {
    expect(toRtcIceServers([
      { urls: 'turn:a:3478, turn:b:3478\nstun:c:19302', username: 'u', credential: '' },
      { urls: ' ,, ' },
    ])).toEqual([
      { urls: ['turn:a:3478', 'turn:b:3478', 'stun:c:19302'], username: 'u' },
      { urls: [] },
    ]);
  });

  it('fails on an entry whose URLs are not a text', () => {
    expect(() => toRtcIceServers([{ urls: ['stun:a'] as unknown as string }])).toThrow();
  });

  it('cleans a list typed by the user', () => {
    expect(cleanIceServers([
      { urls: '  turn:a:3478 ', username: ' user ', credential: ' secret ' },
      { urls: '   ', username: 'dropped' },
      { urls: 'stun:b', username: '  ', credential: '' },
    ])).toEqual([
      { urls: 'turn:a:3478', username: 'user', credential: ' secret ' },
      { urls: 'stun:b' },
    ]);
  });
});

describe('recent devices', () => {
  const list = [recent('111111111', 1), recent('222222222', 2)];

  it('moves a known device to the front with the new time', () => {
    expect(withRecent(list, '222 222 222', 50)).toEqual([recent('222222222', 50), recent('111111111', 1)]);
  });

  it('ignores an identifier without letters or digits', () => {
    expect(withRecent(list, ' - ', 50)).toBeNull();
  });

  it('pushes out the oldest when a ninth device is added', () => {
    const eight = Array.from({ length: 8 }, (_, i) => recent(`${i}00000000`, 8 - i));
    const next = withRecent(eight, '900000000', 9);
    expect(next).toHaveLength(8);
    expect(next?.[0]).toEqual(recent('900000000', 9));
    expect(next?.map((r) => r.id)).not.toContain('700000000');
  });
});
