import { describe, expect, it } from 'vitest';

import { backoffDelay } from '../src/app/core/backoff';

const LOWEST = () => 0;
const MIDDLE = () => 0.5;
const HIGHEST = () => 1 - Number.EPSILON;

describe('backoffDelay', () => {
  it.each([
    // attempt, lowest, middle, highest draw
    [1, 400, 500, 600],
    [2, 800, 1_000, 1_200],
    [3, 1_600, 2_000, 2_400],
    [4, 3_200, 4_000, 4_800],
    [5, 6_400, 8_000, 9_600],
    [6, 12_000, 15_000, 15_000],
    [9, 12_000, 15_000, 15_000],
    [60, 12_000, 15_000, 15_000],
  ])('attempt %i waits %i to %i ms', (attempt, low, middle, high) => {
    expect(backoffDelay(attempt, LOWEST)).toBe(low);
    expect(backoffDelay(attempt, MIDDLE)).toBe(middle);
    expect(backoffDelay(attempt, HIGHEST)).toBe(high);
  });

  it('caps after the jitter, so half of the draws from attempt 6 on are exactly 15 s', () => {
    const draws = Array.from({ length: 1000 }, (_, i) => backoffDelay(7, () => i / 1000));
    expect(draws.filter((d) => d === 15_000)).toHaveLength(500);
    expect(Math.min(...draws)).toBe(12_000);
  });

  it.each([[0], [-3], [1.9]])('treats attempt %s as attempt 1', (attempt) => {
    expect(backoffDelay(attempt, MIDDLE)).toBe(500);
  });
});
