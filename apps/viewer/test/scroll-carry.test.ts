import { describe, expect, it } from 'vitest';

import { ScrollCarry } from '../src/app/core/scroll-carry';

function run(moves: Array<[number, number]>): string[] {
  const sent: string[] = [];
  const carry = new ScrollCarry((dx, dy) => sent.push(`${dx},${dy}`));
  for (const [dx, dy] of moves) carry.add(dx, dy);
  return sent;
}

describe('scroll goes to the host in whole steps, the rest carried', () => {
  it.each<[string, Array<[number, number]>, string[]]>([
    ['whole steps go at once, the rest stays', [[0, 830], [-120, 0]], ['0,800', '-100,0']],
    ['small moves add up to a step and go as they reach it', [[0, 40], [0, 40], [0, 40]], ['0,100']],
    ['each axis on its own', [[60, -60], [60, 0], [0, -60]], ['100,0', '0,-100']],
    ['a turn of direction takes back what was held', [[0, 90], [0, -30], [0, 40]], ['0,100']],
    ['held the other way, a step needs the full hundred', [[0, 40], [0, -130]], []],
    ['a remainder after a step is kept, not rounded up', [[0, 160], [0, 30], [0, 10]], ['0,100', '0,100']],
    ['tenths add up to a step', Array.from({ length: 1000 }, (): [number, number] => [0, 0.1]), ['0,100']],
  ])('%s', (_, moves, expected) => {
    expect(run(moves)).toEqual(expected);
  });

  it('forgets the remainder when reset', () => {
    const sent: string[] = [];
    const carry = new ScrollCarry((dx, dy) => sent.push(`${dx},${dy}`));
    carry.add(0, 90);
    carry.reset();
    carry.add(0, 90);
    expect(sent).toEqual([]);
  });
});
