import { describe, expect, it } from 'vitest';

import { clipMessage } from '../src/app/core/clipboard-sync';
import { parseSyncMessage, uploadCancel, uploadEnd, uploadStart } from '../src/app/core/sync-messages';
import { wireFixture } from './support/wire';

const json = (value: unknown) => JSON.stringify(value);

describe('parseSyncMessage', () => {
  it.each([
    ['clipboard text', json({ t: 'clip', text: 'hello', extra: 1 }), { t: 'clip', text: 'hello' }],
    ['clipboard text of exactly 1,000,000 code units', json({ t: 'clip', text: 'é'.repeat(1_000_000) }),
      { t: 'clip', text: 'é'.repeat(1_000_000) }],
    ['progress', json({ t: 'fp', id: 7, bytes: 1_048_576 }), { t: 'fp', id: 7, bytes: 1_048_576 }],
    ['a success with its details in order', json({ t: 'fa', error: 'x', dir: '~/Downloads/Veltora', name: 'a.pdf',
      bytes: 10, ok: true, id: 1 }),
      { t: 'fa', id: 1, ok: true, bytes: 10, name: 'a.pdf', dir: '~/Downloads/Veltora', error: 'x' }],
    ['a refusal', json({ t: 'fa', id: 2, ok: false, error: 'file too large' }),
      { t: 'fa', id: 2, ok: false, error: 'file too large' }],
    ['a result whose folder is too long, without the folder', json({ t: 'fa', id: 3, ok: true, dir: 'd'.repeat(600) }),
      { t: 'fa', id: 3, ok: true }],
    ['a result with details of the wrong kinds, without them',
      json({ t: 'fa', id: 3, ok: true, bytes: '10', name: 5, error: null }), { t: 'fa', id: 3, ok: true }],
  ])('keeps %s', (_, data, parsed) => {
    expect(parseSyncMessage(data)).toEqual(parsed);
  });

  it.each([
    ['clipboard text over 1,000,000 code units', json({ t: 'clip', text: 'x'.repeat(1_000_001) })],
    ['clipboard text that is not a text', json({ t: 'clip', text: 5 })],
    ['progress without a finite size', '{"t":"fp","id":1,"bytes":"1"}'],
    ['progress with an infinite id', '{"t":"fp","id":1e999,"bytes":1}'],
    ['a result whose ok is not a boolean', json({ t: 'fa', id: 1, ok: 'true' })],
    ['the viewer\'s own upload start', json({ t: 'fs', id: 1, name: 'a', size: 1 })],
    ['the viewer\'s own upload end', json({ t: 'fe', id: 1 })],
    ['the viewer\'s own cancel', json({ t: 'fc', id: 1 })],
    ['a list', '[{"t":"clip","text":"x"}]'],
    ['text that is not JSON', 'clip'],
  ])('drops %s', (_, data) => {
    expect(parseSyncMessage(data)).toBeUndefined();
  });

  it('drops binary messages', () => {
    expect(parseSyncMessage(new TextEncoder().encode(json({ t: 'clip', text: 'x' })).buffer)).toBeUndefined();
  });
});

// The golden messages the host is checked against too.
describe('the golden sync messages', () => {
  const clipText = 'grüße 🎉\n';

  it.each([
    ['sync/clip.json', clipMessage(clipText)],
    ['sync/fs.json', uploadStart(7, 'report.pdf', 1048576)],
    ['sync/fe.json', uploadEnd(7)],
    ['sync/fc.json', uploadCancel(7)],
  ])('the viewer writes %s', (file, message) => {
    expect(JSON.stringify(message)).toBe(wireFixture(file));
  });

  it.each([
    ['sync/clip.json', { t: 'clip', text: clipText }],
    ['sync/fp.json', { t: 'fp', id: 7, bytes: 524288 }],
    ['sync/fa_saved.json',
      { t: 'fa', id: 7, ok: true, bytes: 1048576, name: 'report (1).pdf', dir: '~/Downloads/Veltora' }],
    ['sync/fa_failed.json', { t: 'fa', id: 7, ok: false, error: 'not enough space' }],
  ])('the viewer reads %s', (file, message) => {
    expect(parseSyncMessage(wireFixture(file))).toEqual(message);
  });
});
