import { describe, expect, it } from 'vitest';

import { ScrollCarry } from '../src/app/core/scroll-carry';
import { FakeClock } from './support/fake-clock';

// Steps: [dx, dy] added, or a number of milliseconds that pass.
type Step = [number, number] | number;

async function run(steps: Step[]): Promise<string[]> {
  const clock = new FakeClock();
  const sent: string[] = [];
  const carry = new ScrollCarry({ clock, send: (dx, dy) => sent.push(`${dx},${dy}`) });
  for (const step of steps) {
    if (typeof step === 'number') await clock.advance(step);
    else carry.add(step[0], step[1]);
  }
  await clock.advance(1000);
  return sent;
}

describe('scroll that the host would drop is carried', () => {
  it.each<[string, Step[], string[]]>([
    ['a movement the host scrolls on its own goes at once, unchanged', [[0, 800], [-120, 0]], ['0,800', '-120,0']],
    ['one wheel notch of three lines becomes one step when the wheel rests', [[0, 48]], ['0,50']],
    ['small moves add up to a step and go as they reach it', [[0, 20], [0, 20], [0, 20], 10], ['0,60']],
    ['each axis on its own', [[30, -30], [30, 0], [0, -30]], ['60,0', '0,-60']],
    ['a turn of direction starts afresh', [[0, 40], [0, -30], [0, -30]], ['0,-60']],
    ['less than a line left at a pause is dropped', [[0, 15], 100, [0, 15]], []],
    ['a remainder of a line or more at a pause is one step its way', [[-16, 0], 59, [-2, 0]], ['-50,0']],
    ['a remainder after a step is flushed as a step', [[0, 60], [0, 30]], ['0,60', '0,50']],
  ])('%s', async (_, steps, expected) => {
    expect(await run(steps)).toEqual(expected);
  });

  it('drops what it holds when reset', async () => {
    const clock = new FakeClock();
    const sent: string[] = [];
    const carry = new ScrollCarry({ clock, send: (dx, dy) => sent.push(`${dx},${dy}`) });
    carry.add(0, 40);
    carry.reset();
    await clock.advance(1000);
    expect(sent).toEqual([]);
    expect(clock.pending()).toBe(0);
  });
});
