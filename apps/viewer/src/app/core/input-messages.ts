// The viewer's messages on the "input" data channel: one JSON object per
// text message, tagged by "t". The host reads them with agent/session/input.cpp.

/** A position as fractions of the shared picture (0 left/top, 1 right/bottom). */
export interface MouseMoveMessage {
  t: 'mm';
  x: number;
  y: number;
}

/** The browser's button number (0 left, 1 middle, 2 right); `d` presses. */
export interface MouseButtonMessage {
  t: 'mb';
  b: number;
  d: boolean;
}

/** Wheel movement in pixels; positive scrolls right and down. */
export interface ScrollMessage {
  t: 'sc';
  dx: number;
  dy: number;
}

/** The keyboard-event code of a physical key; `d` is key down, `mods` the
 *  modifier bits held (MOD_BITS). */
export interface KeyMessage {
  t: 'k';
  code: string;
  d: boolean;
  mods: number;
}

/** Characters to type. */
export interface TextMessage {
  t: 'tx';
  text: string;
}

export type InputMessage = MouseMoveMessage | MouseButtonMessage | ScrollMessage | KeyMessage | TextMessage;

export const moveMessage = (x: number, y: number): MouseMoveMessage => ({ t: 'mm', x, y });
export const buttonMessage = (b: number, d: boolean): MouseButtonMessage => ({ t: 'mb', b, d });
export const scrollMessage = (dx: number, dy: number): ScrollMessage => ({ t: 'sc', dx, dy });
export const keyMessage = (code: string, d: boolean, mods: number): KeyMessage => ({ t: 'k', code, d, mods });
export const textMessage = (typed: string): TextMessage => ({ t: 'tx', text: typed });

/** Compact JSON, keys in the order of the message object. */
export function serializeInput(message: InputMessage): string {
  return JSON.stringify(message);
}
