import { describe, expect, it } from 'vitest';

import { plainCell } from '../src/app/core/cell';
import { Flash, TwoPress } from '../src/app/core/two-press';
import { FakeClock } from './support/fake-clock';

describe('TwoPress', () => {
  it('acts only on a second press within 3.5 s', async () => {
    const clock = new FakeClock();
    const gate = new TwoPress<string>(clock, plainCell);
    expect(gate.press('new')).toBe(false);
    expect(gate.pending()).toBe('new');
    await clock.advance(3499);
    expect(gate.press('new')).toBe(true);
    expect(gate.pending()).toBeNull();
    // Acting leaves no timer behind, and the next press starts afresh.
    expect(clock.pending()).toBe(0);
    expect(gate.press('new')).toBe(false);
  });

  it('disarms after 3.5 s, so the late press only arms again', async () => {
    const clock = new FakeClock();
    const gate = new TwoPress<string>(clock, plainCell);
    gate.press('new');
    await clock.advance(3500);
    expect(gate.pending()).toBeNull();
    expect(gate.press('new')).toBe(false);
  });

  it('keeps one key waiting: arming B disarms A, and A’s old timer leaves B alone', async () => {
    const clock = new FakeClock();
    const gate = new TwoPress<string>(clock, plainCell);
    gate.press('a');
    await clock.advance(2000);
    expect(gate.press('b')).toBe(false);
    expect(gate.pending()).toBe('b');
    await clock.advance(2000);
    expect(gate.pending()).toBe('b');
    expect(gate.press('a')).toBe(false);
    expect(gate.press('a')).toBe(true);
  });
});

describe('Flash', () => {
  it('shows a value for its time, and a new value restarts the time', async () => {
    const clock = new FakeClock();
    const flash = new Flash<string>(clock, plainCell, 1600);
    flash.show('id');
    await clock.advance(1000);
    flash.show('pw');
    await clock.advance(1000);
    expect(flash.value()).toBe('pw');
    await clock.advance(600);
    expect(flash.value()).toBeNull();
    expect(clock.pending()).toBe(0);
  });
});
