import { describe, expect, it } from 'vitest';

import {
  KeyMessage, ModName, charCombo, keyCombo, keyForChar, sanitizeText, splitText,
} from '../src/app/core/input-text';

/** "ControlLeft down 2" for each message. */
const spoken = (messages: KeyMessage[] | null): string[] | null =>
  messages?.map((m) => `${m.code} ${m.d ? 'down' : 'up'} ${m.mods}`) ?? null;

describe('text filter', () => {
  it.each([
    ['CR LF and lone CR become LF', 'a\r\nb\rc\n', 'a\nb\nc\n'],
    ['line and paragraph separators become LF', 'a\u2028b\u2029', 'a\nb\n'],
    ['tab stays, other C0 controls go', '\t\u0000\u0007x\u001b\u001f', '\tx'],
    ['DEL and the C1 range go, U+00A0 stays', '\u007f\u0080\u0085\u009f\u00a0', '\u00a0'],
    ['letters beyond the BMP stay whole', 'a😀b', 'a😀b'],
    ['CR CR LF is two line ends', '\r\r\n', '\n\n'],
  ])('%s', (_, text, clean) => {
    expect(sanitizeText(text)).toBe(clean);
  });
});

describe('splitting text into messages', () => {
  const lengths = (text: string) => splitText(text).map((piece) => piece.length);

  it.each([
    ['nothing gives no messages', '', []],
    ['600 letters: 256, 256, 88', 'x'.repeat(600), [256, 256, 88]],
    ['exactly 256 units is one message', 'y'.repeat(256), [256]],
    ['a pair that would end at unit 257 starts the next message', `${'a'.repeat(255)}😀b`, [255, 3]],
    ['pairs only', '😀'.repeat(129), [256, 2]],
  ])('%s', (_, text, expected) => {
    expect(lengths(text)).toEqual(expected);
    expect(splitText(text).join('')).toBe(text);
  });
});

describe('keys for characters', () => {
  it.each([
    ['a', 'KeyA', false], ['z', 'KeyZ', false], ['A', 'KeyA', true], ['Q', 'KeyQ', true],
    ['0', 'Digit0', false], [')', 'Digit0', true], ['!', 'Digit1', true], ['@', 'Digit2', true],
    ['-', 'Minus', false], ['_', 'Minus', true], ['=', 'Equal', false], ['+', 'Equal', true],
    ['[', 'BracketLeft', false], ['}', 'BracketRight', true], ['\\', 'Backslash', false], ['|', 'Backslash', true],
    [';', 'Semicolon', false], [':', 'Semicolon', true], ['\'', 'Quote', false], ['"', 'Quote', true],
    [',', 'Comma', false], ['<', 'Comma', true], ['.', 'Period', false], ['>', 'Period', true],
    ['/', 'Slash', false], ['?', 'Slash', true], ['`', 'Backquote', false], ['~', 'Backquote', true],
    [' ', 'Space', false], ['\n', 'Enter', false], ['\t', 'Tab', false],
  ])('%j is %s (Shift: %s)', (ch, code, shift) => {
    expect(keyForChar(ch)).toEqual({ code, shift });
  });

  it.each(['é', 'ß', '€', '😀', 'ab', '', '\r'])('%j has no key', (ch) => {
    expect(keyForChar(ch)).toBeNull();
  });
});

describe('key combinations', () => {
  it.each<[string, string, ModName[], boolean, string[]]>([
    ['a key alone', 'Escape', [], false, ['Escape down 0', 'Escape up 0']],
    ['Control and Shift around a key, released in reverse', 'KeyA', ['ctrl'], true,
      ['ControlLeft down 2', 'ShiftLeft down 3', 'KeyA down 3', 'KeyA up 3', 'ShiftLeft up 2', 'ControlLeft up 0']],
    ['Shift asked for twice is pressed once', 'Tab', ['shift'], true,
      ['ShiftLeft down 1', 'Tab down 1', 'Tab up 1', 'ShiftLeft up 0']],
    ['all four in their order', 'KeyX', ['ctrl', 'alt', 'shift', 'meta'], false,
      ['ControlLeft down 2', 'AltLeft down 6', 'ShiftLeft down 7', 'MetaLeft down 15', 'KeyX down 15', 'KeyX up 15',
        'MetaLeft up 7', 'ShiftLeft up 6', 'AltLeft up 2', 'ControlLeft up 0']],
    ['the order given is kept', 'ArrowLeft', ['meta', 'alt'], false,
      ['MetaLeft down 8', 'AltLeft down 12', 'ArrowLeft down 12', 'ArrowLeft up 12', 'AltLeft up 8', 'MetaLeft up 0']],
  ])('%s', (_, code, mods, shift, expected) => {
    expect(spoken(keyCombo(code, mods, shift))).toEqual(expected);
  });

  it.each<[string, ModName[], string[] | null]>([
    ['c', ['ctrl'], ['ControlLeft down 2', 'KeyC down 2', 'KeyC up 2', 'ControlLeft up 0']],
    ['C', ['ctrl'],
      ['ControlLeft down 2', 'ShiftLeft down 3', 'KeyC down 3', 'KeyC up 3', 'ShiftLeft up 2', 'ControlLeft up 0']],
    ['?', ['alt'], ['AltLeft down 4', 'ShiftLeft down 5', 'Slash down 5', 'Slash up 5', 'ShiftLeft up 4', 'AltLeft up 0']],
    ['é', ['alt'], null],
  ])('%j with %j', (ch, mods, expected) => {
    expect(spoken(charCombo(ch, mods))).toEqual(expected);
  });

  it('writes every key message with its keys in the order t, code, d, mods', () => {
    expect(JSON.stringify(keyCombo('KeyA', [], false)[0])).toBe('{"t":"k","code":"KeyA","d":true,"mods":0}');
  });
});
