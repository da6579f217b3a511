import { beforeEach, describe, expect, it } from 'vitest';

import { ClipboardSync, clipMessage } from '../src/app/core/clipboard-sync';
import { settle } from './support/fake-clock';

// A local clipboard that refuses writes while the page has no focus, as
// browsers do, and can refuse reads.
class World {
  ready = true;
  setting = true;
  local = 'local text';
  focused = true;
  readRefused = false;
  sent: string[] = [];
  toasts: string[] = [];
  refuseSend = false;
  readonly sync = new ClipboardSync({
    syncReady: () => this.ready,
    syncClipboard: () => this.setting,
    sendSync: (m) => {
      if (this.refuseSend) return false;
      this.sent.push((m as { text: string }).text);
      return true;
    },
    readText: async () => {
      if (this.readRefused) throw new Error('NotAllowedError');
      return this.local;
    },
    writeText: async (text) => {
      if (!this.focused) throw new Error('Document is not focused');
      this.local = text;
    },
    toast: (text, kind, ms) => this.toasts.push(`${kind} ${ms}: ${text}`),
  });
}

let w: World;
beforeEach(() => {
  w = new World();
});

describe('clipboard exchange', () => {
  it('offers the local text when the channel opens, and again after a reconnect', async () => {
    w.sync.onReadyChanged(true);
    await settle();
    w.sync.onReadyChanged(false);
    w.sync.onReadyChanged(true);
    await settle();
    expect(w.sent).toEqual(['local text', 'local text']);
  });

  it('writes a remote text refused in the background at the next gesture, then does not send it back', async () => {
    w.sync.onReadyChanged(true);
    await settle();
    w.focused = false;
    w.sync.onRemoteClip('abc');
    await settle();
    expect([w.local, w.toasts]).toEqual(['local text', []]);
    // The window comes back: the pending write lands first, and the read that
    // follows finds the received text, so nothing goes back.
    w.focused = true;
    await w.sync.onFocus();
    expect(w.local).toBe('abc');
    expect(w.toasts).toEqual(['success 2600: Remote clipboard copied']);
    expect(w.sent).toEqual(['local text']);
  });

  it('does not offer the old local text on focus while a remote one still waits to be written', async () => {
    w.sync.onReadyChanged(true);
    await settle();
    w.local = 'typed meanwhile';
    w.focused = false;
    w.sync.onRemoteClip('from the device');
    await w.sync.onFocus();
    expect(w.sent).toEqual(['local text']);
  });

  it('offers a pasted text without reading the clipboard, once', async () => {
    w.sync.onReadyChanged(true);
    await settle();
    w.readRefused = true;
    w.sync.onPaste('pasted');
    w.sync.onPaste('pasted');
    expect(w.sent).toEqual(['local text', 'pasted']);
  });

  it('with the setting off: nothing automatic, remote texts dropped, the button still sends', async () => {
    w.setting = false;
    w.sync.onReadyChanged(true);
    w.sync.onRemoteClip('remote');
    w.sync.onPaste('pasted');
    await w.sync.onFocus();
    expect([w.sent, w.local]).toEqual([[], 'local text']);
    await w.sync.sendNow();
    expect(w.sent).toEqual(['local text']);
  });

  it.each<[string, () => void, string[]]>([
    ['twice the same text', () => undefined,
      ['success 2600: Clipboard sent to remote device', 'info 2600: Remote device already has this clipboard']],
    ['an empty clipboard', () => { w.local = ''; }, ['info 2600: Clipboard is empty', 'info 2600: Clipboard is empty']],
    ['reading refused', () => { w.readRefused = true; },
      ['error 4000: Allow clipboard access in your browser to send it',
        'error 4000: Allow clipboard access in your browser to send it']],
    ['a text the host could not take', () => { w.local = 'é'.repeat(40_000); },
      ['error 4000: Clipboard is too large to send', 'error 4000: Clipboard is too large to send']],
    ['the channel refusing the message', () => { w.refuseSend = true; },
      ['error 4000: Clipboard could not be sent. Try again.', 'error 4000: Clipboard could not be sent. Try again.']],
  ])('"Send clipboard" with %s', async (_, arrange, toasts) => {
    w.setting = false;
    arrange();
    await w.sync.sendNow();
    await w.sync.sendNow();
    expect(w.toasts).toEqual(toasts);
  });

  it('"Send clipboard" does nothing while the channel is not open', async () => {
    w.ready = false;
    await w.sync.sendNow();
    expect([w.sent, w.toasts]).toEqual([[], []]);
  });

  it('ignores a remote text over 1,000,000 units and keeps the newest pending one', async () => {
    w.focused = false;
    w.sync.onRemoteClip('first');
    w.sync.onRemoteClip('x'.repeat(1_000_001));
    w.sync.onRemoteClip('second');
    w.focused = true;
    await w.sync.flushPending();
    expect(w.local).toBe('second');
  });

  it('a closing channel drops a pending remote text', async () => {
    w.focused = false;
    w.sync.onRemoteClip('never written');
    w.sync.onReadyChanged(false);
    w.focused = true;
    await w.sync.flushPending();
    expect(w.local).toBe('local text');
  });
});

describe('the clip message', () => {
  it.each([
    ['a short text', 'hello', true],
    ['65,535 bytes of message exactly', 'a'.repeat(65_535 - '{"t":"clip","text":""}'.length), true],
    ['one byte more', 'a'.repeat(65_536 - '{"t":"clip","text":""}'.length), false],
    ['few units but many bytes', '😀'.repeat(16_378), true],
    ['escaping counts: quotes take two bytes each', '"'.repeat(32_760), false],
    ['over 1,000,000 units', 'a'.repeat(1_000_001), false],
  ])('%s', (_, text, fits) => {
    expect(clipMessage(text) !== null).toBe(fits);
  });
});
