import { beforeEach, describe, expect, it } from 'vitest';

import { plainCell } from '../src/app/core/cell';
import { BeforeInputLike, FieldKeyLike, OskEngine, StickyModifiers } from '../src/app/core/osk';
import { FakeClock } from './support/fake-clock';

describe('sticky modifiers', () => {
  // Taps of one modifier at these times, and the state after each.
  it.each([
    ['one tap holds it for the next key', [0], ['once']],
    ['two taps within 350 ms lock it', [1000, 1350], ['once', 'locked']],
    ['two taps 400 ms apart leave it off', [1000, 1400], ['once', 'off']],
    ['three quick taps lock and then release it', [1000, 1100, 1200], ['once', 'locked', 'off']],
    ['a tap after a release starts again', [1000, 1400, 5000], ['once', 'off', 'once']],
  ])('%s', (_, times, states) => {
    const sticky = new StickyModifiers();
    const seen = times.map((t) => {
      sticky.tap('shift', t);
      return sticky.snapshot().shift;
    });
    expect(seen).toEqual(states);
  });

  it('lists active modifiers in their order, and consume ends "once" but not "locked"', () => {
    const sticky = new StickyModifiers();
    sticky.tap('meta', 0);
    sticky.tap('ctrl', 10);
    sticky.tap('ctrl', 20);
    sticky.tap('alt', 30);
    expect(sticky.active()).toEqual(['ctrl', 'alt', 'meta']);
    expect(sticky.consume()).toBe(true);
    expect(sticky.snapshot()).toEqual({ ctrl: 'locked', alt: 'off', shift: 'off', meta: 'off' });
    expect(sticky.consume()).toBe(false);
    sticky.clear();
    expect(sticky.active()).toEqual([]);
  });
});

class Keyboard {
  readonly clock = new FakeClock();
  sent: object[] = [];
  toasts: string[] = [];
  clipboard: () => Promise<string> = async () => '';
  fieldCleared = 0;
  focused = 0;
  blurred = 0;
  readonly osk = new OskEngine({
    clock: this.clock,
    cell: plainCell,
    send: (m) => {
      this.sent.push(m);
      return true;
    },
    now: () => this.clock.monotonic(),
    vibrate: () => undefined,
    toast: (text, kind) => this.toasts.push(`${kind}: ${text}`),
    readClipboard: () => this.clipboard(),
  });

  constructor() {
    this.osk.setField({
      focus: () => { this.focused += 1; },
      blur: () => { this.blurred += 1; },
      clear: () => { this.fieldCleared += 1; },
    });
  }

  take(): string[] {
    const out = this.sent.map((m) => {
      const r = m as Record<string, unknown>;
      return r['t'] === 'k' ? `${r['code']} ${r['d'] ? 'down' : 'up'} ${r['mods']}` : `tx ${JSON.stringify(r['text'])}`;
    });
    this.sent = [];
    return out;
  }
}

let defaultPrevented = false;
const input = (inputType: string, data: string | null, extra: Partial<BeforeInputLike> = {}): BeforeInputLike => ({
  inputType, data, isComposing: false, dataTransfer: null, preventDefault: () => { defaultPrevented = true; }, ...extra,
});
const fieldKey = (key: string, code: string, extra: Partial<FieldKeyLike> = {}): FieldKeyLike => ({
  key, code, keyCode: 0, isComposing: false, shiftKey: false, ctrlKey: false, altKey: false, metaKey: false,
  preventDefault: () => { defaultPrevented = true; }, ...extra,
});

let k: Keyboard;
beforeEach(() => {
  k = new Keyboard();
  defaultPrevented = false;
});

describe('typing on the software keyboard', () => {
  it.each<[string, () => void, string[]]>([
    ['"Ctrl" once, then "c": a chord, and Ctrl is off again', () => {
      k.osk.tapMod('ctrl');
      k.osk.onBeforeInput(input('insertText', 'c'));
    }, ['ControlLeft down 2', 'KeyC down 2', 'KeyC up 2', 'ControlLeft up 0']],
    ['"Ctrl" once, then "C": Shift is added inside the chord', () => {
      k.osk.tapMod('ctrl');
      k.osk.onBeforeInput(input('insertText', 'C'));
    }, ['ControlLeft down 2', 'ShiftLeft down 3', 'KeyC down 3', 'KeyC up 3', 'ShiftLeft up 2', 'ControlLeft up 0']],
    ['"Shift" locked, then Tab on the bar: Shift stays locked', () => {
      k.osk.tapMod('shift');
      k.osk.tapMod('shift');
      k.osk.press('Tab');
      k.osk.press('Tab');
    }, ['ShiftLeft down 1', 'Tab down 1', 'Tab up 1', 'ShiftLeft up 0',
      'ShiftLeft down 1', 'Tab down 1', 'Tab up 1', 'ShiftLeft up 0']],
    ['"Ctrl" once, then a suggested word: plain text, and Ctrl is off', () => {
      k.osk.tapMod('ctrl');
      k.osk.onBeforeInput(input('insertReplacementText', 'ok'));
      k.osk.onBeforeInput(input('insertText', 'x'));
    }, ['tx "ok"', 'tx "x"']],
    ['"Alt" once, then a character without a key: its text', () => {
      k.osk.tapMod('alt');
      k.osk.onBeforeInput(input('insertText', 'é'));
    }, ['tx "é"']],
    ['Backspace with "Alt" once', () => {
      k.osk.tapMod('alt');
      k.osk.onBeforeInput(input('deleteContentBackward', null));
      k.osk.onBeforeInput(input('deleteWordBackward', null));
    }, ['AltLeft down 4', 'Backspace down 4', 'Backspace up 4', 'AltLeft up 0', 'Backspace down 0', 'Backspace up 0']],
    ['line breaks and forward deletes', () => {
      k.osk.onBeforeInput(input('insertLineBreak', null));
      k.osk.onBeforeInput(input('deleteContentForward', null));
    }, ['Enter down 0', 'Enter up 0', 'Delete down 0', 'Delete up 0']],
    ['a paste into the field is raw text: modifiers are not applied but "once" ends', () => {
      k.osk.tapMod('ctrl');
      k.osk.onBeforeInput(input('insertFromPaste', null, { dataTransfer: { getData: () => 'v' } }));
      k.osk.onBeforeInput(input('insertText', 'v'));
    }, ['tx "v"', 'tx "v"']],
    ['control characters alone send nothing and keep the modifier', () => {
      k.osk.tapMod('ctrl');
      k.osk.onBeforeInput(input('insertText', '\u0007'));
      k.osk.onBeforeInput(input('insertText', 'a'));
    }, ['ControlLeft down 2', 'KeyA down 2', 'KeyA up 2', 'ControlLeft up 0']],
    ['an edit type of no interest sends nothing', () => {
      k.osk.onBeforeInput(input('formatBold', null));
    }, []],
  ])('%s', (_, act, expected) => {
    act();
    expect(k.take()).toEqual(expected);
  });

  it('prevents every edit and empties the field, but leaves a composition alone', () => {
    k.osk.onBeforeInput(input('insertCompositionText', 'ni'));
    expect([defaultPrevented, k.fieldCleared, k.take()]).toEqual([false, 0, []]);
    k.osk.onBeforeInput(input('insertText', 'a', { isComposing: true }));
    expect([defaultPrevented, k.take()]).toEqual([false, []]);
    k.osk.onBeforeInput(input('insertText', 'a'));
    expect([defaultPrevented, k.fieldCleared]).toEqual([true, 1]);
  });

  it.each([
    ['within 60 ms, once', 59, ['tx "你好"']],
    ['60 ms or more apart, twice', 60, ['tx "你好"', 'tx "你好"']],
  ])('a composition followed by the same inserted text: %s', async (_, ms, expected) => {
    k.osk.onCompositionEnd({ data: '你好' });
    await k.clock.advance(ms);
    k.osk.onBeforeInput(input('insertText', '你好'));
    expect(k.take()).toEqual(expected);
  });

  it('pastes 600 letters as three messages of 256, 256 and 88, ignoring active modifiers', async () => {
    k.osk.tapMod('ctrl');
    k.clipboard = async () => 'q'.repeat(600);
    await k.osk.pasteFromClipboard();
    expect(k.sent.map((m) => (m as { text: string }).text.length)).toEqual([256, 256, 88]);
    expect(k.osk.mods().ctrl).toBe('off');
  });

  it.each([
    ['an empty clipboard', async () => '', 'info: Your clipboard is empty'],
    ['a refused read', async () => { throw new Error('denied'); }, 'error: Allow clipboard access to paste'],
  ])('a paste from %s shows its notice and sends nothing', async (_, read, toast) => {
    k.clipboard = read;
    await k.osk.pasteFromClipboard();
    expect([k.toasts, k.take()]).toEqual([[toast], []]);
  });
});

describe('keys of a keyboard typing into the field', () => {
  it.each([
    ['a printable character (it comes as text)', fieldKey('a', 'KeyA')],
    ['Shift alone', fieldKey('Shift', 'ShiftLeft', { shiftKey: true })],
    ['an input method\'s key', fieldKey('Process', 'KeyA', { keyCode: 229 })],
    ['an unidentified key', fieldKey('Unidentified', 'KeyA')],
    ['a key during composition', fieldKey('ArrowLeft', 'ArrowLeft', { isComposing: true })],
    ['a key without a code', fieldKey('ArrowLeft', '')],
  ])('leaves alone %s', (_, event) => {
    k.osk.onKeyDown(event);
    expect([defaultPrevented, k.take()]).toEqual([false, []]);
  });

  it('sends other keys with their bits, releases only what it pressed, and releases held keys on blur', () => {
    k.osk.onKeyDown(fieldKey('c', 'KeyC', { ctrlKey: true }));
    k.osk.onKeyDown(fieldKey('ArrowLeft', 'ArrowLeft', { shiftKey: true }));
    k.osk.onKeyUp(fieldKey('ArrowLeft', 'ArrowLeft', { shiftKey: true }));
    k.osk.onKeyUp(fieldKey('x', 'KeyX'));
    k.osk.onBlur();
    expect(k.take()).toEqual(['KeyC down 2', 'ArrowLeft down 1', 'ArrowLeft up 1', 'KeyC up 0']);
  });
});

describe('the bar', () => {
  it('repeats an arrow at once, 460 ms after the press and every 60 ms, with the modifiers of the start', async () => {
    k.osk.tapMod('shift');
    k.osk.startRepeat('ArrowRight');
    expect(k.osk.mods().shift).toBe('off');
    const presses = () => k.take().filter((m) => m === 'ArrowRight down 1').length;
    expect(presses()).toBe(1);
    await k.clock.advance(459);
    expect(presses()).toBe(0);
    await k.clock.advance(1);
    expect(presses()).toBe(1);
    await k.clock.advance(120);
    expect(presses()).toBe(2);
    k.osk.stopRepeat();
    await k.clock.advance(1000);
    expect(presses()).toBe(0);
    expect(k.clock.pending()).toBe(0);
  });

  it('closing stops a repeat, releases held keys, clears locked modifiers and blurs the field', async () => {
    k.osk.show();
    k.osk.tapMod('alt');
    k.osk.tapMod('alt');
    k.osk.onKeyDown(fieldKey('Escape', 'Escape'));
    k.osk.startRepeat('ArrowUp');
    k.take();
    k.osk.close();
    await k.clock.advance(1000);
    expect(k.take()).toEqual(['Escape up 0']);
    expect(k.osk.mods().alt).toBe('off');
    expect([k.osk.open(), k.focused, k.blurred]).toEqual([false, 1, 1]);
  });

  it('keeps the function-key row across closing and reopening, and refocuses only while open', () => {
    k.osk.showFKeys.set(true);
    k.osk.toggle();
    k.osk.refocus();
    k.osk.toggle();
    k.osk.refocus();
    expect([k.osk.showFKeys(), k.focused]).toEqual([true, 2]);
  });
});
