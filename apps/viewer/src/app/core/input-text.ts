// Text and key messages for typing on the remote device: the filter that
// text passes, its splitting into messages, the character-to-key table of a
// US layout and key combinations with their modifier keys around them.

import { MOD_BITS } from './input-geometry';
import { KeyMessage, TextMessage, keyMessage, textMessage } from './input-messages';

export type ModName = 'ctrl' | 'alt' | 'shift' | 'meta';

/** Modifier names in the order they are pressed. */
export const MOD_NAMES: readonly ModName[] = ['ctrl', 'alt', 'shift', 'meta'];

export const MOD_KEYS: Readonly<Record<ModName, string>> = {
  ctrl: 'ControlLeft',
  alt: 'AltLeft',
  shift: 'ShiftLeft',
  meta: 'MetaLeft',
};

export type { KeyMessage, TextMessage };

/** The most UTF-16 code units one text message carries. */
export const MAX_TEXT_UNITS = 256;

/** Line ends become LF; tab and LF stay; other control characters (C0, DEL
 *  and C1) are dropped. */
export function sanitizeText(text: string): string {
  let out = '';
  for (const ch of text.replace(/\r\n?/g, '\n')) {
    const cp = ch.codePointAt(0)!;
    if (cp === 0x2028 || cp === 0x2029) out += '\n';
    else if (cp === 0x09 || cp === 0x0a) out += ch;
    else if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) continue;
    else out += ch;
  }
  return out;
}

/** Pieces of at most 256 UTF-16 code units, never splitting a code point. */
export function splitText(text: string): string[] {
  const pieces: string[] = [];
  let piece = '';
  for (const ch of text) {
    if (piece.length + ch.length > MAX_TEXT_UNITS) {
      pieces.push(piece);
      piece = '';
    }
    piece += ch;
  }
  if (piece !== '') pieces.push(piece);
  return pieces;
}

// Codes with their character without and with Shift on a US keyboard.
const KEY_PAIRS: ReadonlyArray<readonly [string, string, string | null]> = [
  ['Digit1', '1', '!'], ['Digit2', '2', '@'], ['Digit3', '3', '#'], ['Digit4', '4', '$'], ['Digit5', '5', '%'],
  ['Digit6', '6', '^'], ['Digit7', '7', '&'], ['Digit8', '8', '*'], ['Digit9', '9', '('], ['Digit0', '0', ')'],
  ['Minus', '-', '_'], ['Equal', '=', '+'], ['BracketLeft', '[', '{'], ['BracketRight', ']', '}'],
  ['Backslash', '\\', '|'], ['Semicolon', ';', ':'], ['Quote', '\'', '"'], ['Comma', ',', '<'],
  ['Period', '.', '>'], ['Slash', '/', '?'], ['Backquote', '`', '~'],
  ['Space', ' ', null], ['Enter', '\n', null], ['Tab', '\t', null],
];

type CharKey = { code: string; shift: boolean };

const CHAR_KEYS: ReadonlyMap<string, CharKey> = new Map(
  KEY_PAIRS.flatMap(([code, plain, shifted]): Array<[string, CharKey]> => [
    [plain, { code, shift: false }],
    ...(shifted === null ? [] : [[shifted, { code, shift: true }] as [string, CharKey]]),
  ]),
);

/** The key that types one character (one UTF-16 code unit), or null. */
export function keyForChar(ch: string): CharKey | null {
  if (ch.length !== 1) return null;
  if (ch >= 'a' && ch <= 'z') return { code: `Key${ch.toUpperCase()}`, shift: false };
  if (ch >= 'A' && ch <= 'Z') return { code: `Key${ch}`, shift: true };
  return CHAR_KEYS.get(ch) ?? null;
}

/** The key messages of `code` pressed with `mods` held around it (Shift
 *  added last when `shift` asks for it), in the order they are sent. */
export function keyCombo(code: string, mods: readonly ModName[], shift: boolean): KeyMessage[] {
  const held = shift && !mods.includes('shift') ? [...mods, 'shift' as const] : [...mods];
  const out: KeyMessage[] = [];
  let bits = 0;
  for (const mod of held) {
    bits |= MOD_BITS[mod];
    out.push(keyMessage(MOD_KEYS[mod], true, bits));
  }
  out.push(keyMessage(code, true, bits), keyMessage(code, false, bits));
  for (const mod of [...held].reverse()) {
    bits &= ~MOD_BITS[mod];
    out.push(keyMessage(MOD_KEYS[mod], false, bits));
  }
  return out;
}

/** The key messages that type `ch` with `mods` held, or null when no key
 *  types it. */
export function charCombo(ch: string, mods: readonly ModName[]): KeyMessage[] | null {
  const key = keyForChar(ch);
  return key === null ? null : keyCombo(key.code, mods, key.shift);
}

/** The "tx" messages that type `text`: filtered, then split. */
export function textMessages(typed: string): TextMessage[] {
  return splitText(sanitizeText(typed)).map(textMessage);
}

/** Some input methods follow the end of a composition with the same text as
 *  a plain insertion; that soon after, it is the echo, not new text. */
export const COMPOSITION_ECHO_MS = 60;

export class CompositionEcho {
  private last: { text: string; at: number } | null = null;

  composed(text: string, now: number): void {
    this.last = { text, at: now };
  }

  /** Whether inserting `text` at `now` repeats the composition just ended. */
  echoes(text: string, now: number): boolean {
    const last = this.last;
    return last !== null && last.text === text && now - last.at < COMPOSITION_ECHO_MS;
  }
}
