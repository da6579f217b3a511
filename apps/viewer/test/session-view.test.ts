import { describe, expect, it } from 'vitest';

import { announceText, qualityLabel, reconnectLine, resolutionText, retrySeconds } from '../src/app/core/session-view';

describe('what the session screen shows', () => {
  it.each([
    [null, null], [1, 1], [999, 1], [1000, 1], [1001, 2], [3001, 4], [0, 1],
  ])('a retry in %j ms shows %j s', (ms, seconds) => {
    expect(retrySeconds(ms)).toBe(seconds);
  });

  it.each([
    [null, 0, 'Reconnecting… attempt 1'],
    [null, 3, 'Reconnecting… attempt 3'],
    [4, 0, 'Reconnecting in 4s · attempt 1'],
    [1, 2, 'Reconnecting in 1s · attempt 2'],
  ])('the reconnect banner with %j s left and attempt %i reads %j', (seconds, attempt, line) => {
    expect(reconnectLine(seconds, attempt)).toBe(line);
  });

  it.each([
    ['connected', 'Connected'], ['reconnecting', 'Connection lost. Reconnecting.'], ['failed', 'Could not connect.'],
    ['connecting', 'Connecting'], ['auth', ''], ['idle', ''],
  ] as const)('phase %s is announced as %j', (phase, text) => {
    expect(announceText(phase)).toBe(text);
  });

  it.each([
    [{ width: 1920, height: 1080 }, '1920×1080'], [{ width: 0, height: 1080 }, '—'], [{ width: null, height: null }, '—'],
  ])('resolution of %j is %j', (stats, text) => {
    expect(resolutionText(stats)).toBe(text);
  });

  it.each([['unknown', 'Measuring…'], ['excellent', 'Excellent'], ['poor', 'Poor']] as const)('grade %s reads %j',
    (grade, label) => {
      expect(qualityLabel(grade)).toBe(label);
    });
});
