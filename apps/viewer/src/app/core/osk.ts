// The on-screen keyboard: the device's own software keyboard types into a
// hidden field whose edits become key and text messages, and a bar of
// special keys adds Escape, Tab, sticky modifiers, arrows with repeat,
// navigation and function keys and a paste button.

import { Cell, CellFactory } from './cell';
import { Clock, TimerId } from './clock';
import { modifierBits, ModifierState } from './input-geometry';
import { InputMessage, keyMessage, textMessage } from './input-messages';
import { CompositionEcho, MOD_NAMES, ModName, charCombo, keyCombo, sanitizeText, splitText } from './input-text';

export type ModState = 'off' | 'once' | 'locked';
export type ModStates = Record<ModName, ModState>;

export const LOCK_WITHIN_MS = 350;
export const REPEAT_DELAY_MS = 400;
export const REPEAT_EVERY_MS = 60;
export const MOD_TAP_VIBRATE_MS = 8;

export const OSK_TEXTS = {
  clipboardEmpty: 'Your clipboard is empty',
  clipboardDenied: 'Allow clipboard access to paste',
} as const;

const allOff = (): ModStates => ({ ctrl: 'off', alt: 'off', shift: 'off', meta: 'off' });

/** A tap holds a modifier for the next key; a second tap within 350 ms
 *  locks it; a tap on a locked one turns it off. */
export class StickyModifiers {
  private state: ModStates = allOff();
  private readonly lastTap: Record<ModName, number> = { ctrl: 0, alt: 0, shift: 0, meta: 0 };

  tap(name: ModName, now: number): void {
    switch (this.state[name]) {
      case 'off':
        this.state[name] = 'once';
        this.lastTap[name] = now;
        return;
      case 'once':
        this.state[name] = now - this.lastTap[name] <= LOCK_WITHIN_MS ? 'locked' : 'off';
        return;
      case 'locked':
        this.state[name] = 'off';
        return;
    }
  }

  active(): ModName[] {
    return MOD_NAMES.filter((name) => this.state[name] !== 'off');
  }

  /** Ends every "once" modifier; reports whether there was one. */
  consume(): boolean {
    let changed = false;
    for (const name of MOD_NAMES) {
      if (this.state[name] === 'once') {
        this.state[name] = 'off';
        changed = true;
      }
    }
    return changed;
  }

  clear(): void {
    this.state = allOff();
  }

  snapshot(): ModStates {
    return { ...this.state };
  }
}

/** The hidden field as the keyboard needs it. */
export interface OskField {
  focus(): void;
  blur(): void;
  clear(): void;
}

export interface BeforeInputLike {
  inputType: string;
  data: string | null;
  isComposing: boolean;
  dataTransfer: { getData(type: string): string } | null;
  preventDefault(): void;
}

export interface FieldKeyLike extends ModifierState {
  key: string;
  code: string;
  keyCode: number;
  isComposing: boolean;
  preventDefault(): void;
}

export interface OskDeps {
  clock: Clock;
  cell: CellFactory;
  send(message: InputMessage): boolean;
  /** High-resolution time for modifier taps, in milliseconds. */
  now(): number;
  vibrate(ms: number): void;
  toast(text: string, kind: 'info' | 'error'): void;
  /** Rejects when the platform cannot read the clipboard or refuses to. */
  readClipboard(): Promise<string>;
}

export class OskEngine {
  readonly open: Cell<boolean>;
  readonly showFKeys: Cell<boolean>;
  readonly mods: Cell<ModStates>;
  readonly inset: Cell<number>;

  private readonly sticky = new StickyModifiers();
  private field: OskField | null = null;
  private readonly held = new Set<string>();
  private readonly echo = new CompositionEcho();
  private repeatTimer: TimerId | null = null;
  private repeatInterval: TimerId | null = null;

  constructor(private readonly deps: OskDeps) {
    this.open = deps.cell(false);
    this.showFKeys = deps.cell(false);
    this.mods = deps.cell(allOff());
    this.inset = deps.cell(0);
  }

  setField(field: OskField | null): void {
    this.field = field;
  }

  toggle(): void {
    if (this.open()) this.close();
    else this.show();
  }

  show(): void {
    this.open.set(true);
    this.focusField();
  }

  focusField(): void {
    this.field?.focus();
  }

  refocus(): void {
    if (this.open()) this.focusField();
  }

  close(): void {
    this.stopRepeat();
    this.releaseHeld();
    this.sticky.clear();
    this.mods.set(this.sticky.snapshot());
    this.open.set(false);
    this.field?.blur();
    this.inset.set(0);
  }

  // ---- The hidden field's events.

  onBeforeInput(e: BeforeInputLike): void {
    if (e.isComposing || e.inputType === 'insertCompositionText') return;
    e.preventDefault();
    switch (e.inputType) {
      case 'insertText':
      case 'insertReplacementText': {
        const text = e.data ?? '';
        if (!this.echo.echoes(text, this.deps.clock.monotonic())) this.typeText(text);
        break;
      }
      case 'insertFromPaste':
      case 'insertFromDrop':
      case 'insertFromYank':
        this.typeText(e.data ?? e.dataTransfer?.getData('text/plain') ?? '', true);
        break;
      case 'insertLineBreak':
      case 'insertParagraph':
        this.press('Enter');
        break;
      case 'deleteContentBackward':
      case 'deleteWordBackward':
      case 'deleteSoftLineBackward':
        this.press('Backspace');
        break;
      case 'deleteContentForward':
      case 'deleteWordForward':
        this.press('Delete');
        break;
      default:
        break;
    }
    this.field?.clear();
  }

  onCompositionEnd(e: { data: string | null }): void {
    const text = e.data ?? '';
    if (text !== '') {
      this.echo.composed(text, this.deps.clock.monotonic());
      this.typeText(text);
    }
    this.field?.clear();
  }

  onKeyDown(e: FieldKeyLike): void {
    const chord = e.ctrlKey || e.altKey || e.metaKey;
    if (e.isComposing || e.keyCode === 229 || e.key === 'Unidentified' || e.code === '') return;
    // Shift alone and printable characters arrive as text through before-input.
    if ((e.key === 'Shift' || e.key.length === 1) && !chord) return;
    e.preventDefault();
    this.held.add(e.code);
    this.deps.send(keyMessage(e.code, true, modifierBits(e)));
  }

  onKeyUp(e: FieldKeyLike): void {
    if (!this.held.delete(e.code)) return;
    e.preventDefault();
    this.deps.send(keyMessage(e.code, false, modifierBits(e)));
  }

  onBlur(): void {
    this.releaseHeld();
  }

  // ---- What the keys do.

  typeText(text: string, raw = false): void {
    const clean = sanitizeText(text);
    if (clean === '') return;
    const active = this.sticky.active();
    if (active.length > 0 && !raw && [...clean].length === 1) {
      const combo = charCombo(clean, active);
      if (combo !== null) {
        for (const message of combo) this.deps.send(message);
        this.consume();
        return;
      }
    }
    for (const piece of splitText(clean)) this.deps.send(textMessage(piece));
    this.consume();
  }

  press(code: string): void {
    for (const message of keyCombo(code, this.sticky.active(), false)) this.deps.send(message);
    this.consume();
  }

  /** Presses at once, again after 400 ms and then every 60 ms, with the
   *  modifiers active at the start. */
  startRepeat(code: string): void {
    this.stopRepeat();
    const mods = this.sticky.active();
    const pressWithMods = () => {
      for (const message of keyCombo(code, mods, false)) this.deps.send(message);
    };
    pressWithMods();
    this.consume();
    this.repeatTimer = this.deps.clock.setTimeout(() => {
      this.repeatTimer = null;
      pressWithMods();
      this.repeatInterval = this.deps.clock.setInterval(pressWithMods, REPEAT_EVERY_MS);
    }, REPEAT_DELAY_MS + REPEAT_EVERY_MS);
  }

  stopRepeat(): void {
    if (this.repeatTimer !== null) this.deps.clock.clearTimeout(this.repeatTimer);
    if (this.repeatInterval !== null) this.deps.clock.clearInterval(this.repeatInterval);
    this.repeatTimer = null;
    this.repeatInterval = null;
  }

  tapMod(name: ModName): void {
    this.sticky.tap(name, this.deps.now());
    this.mods.set(this.sticky.snapshot());
    this.deps.vibrate(MOD_TAP_VIBRATE_MS);
  }

  async pasteFromClipboard(): Promise<void> {
    let text: string;
    try {
      text = await this.deps.readClipboard();
    } catch {
      this.deps.toast(OSK_TEXTS.clipboardDenied, 'error');
      return;
    }
    if (text === '') {
      this.deps.toast(OSK_TEXTS.clipboardEmpty, 'info');
      return;
    }
    this.typeText(text, true);
  }

  private consume(): void {
    if (this.sticky.consume()) this.mods.set(this.sticky.snapshot());
  }

  private releaseHeld(): void {
    for (const code of this.held) this.deps.send(keyMessage(code, false, 0));
    this.held.clear();
  }
}
