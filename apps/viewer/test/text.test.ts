import { describe, expect, it } from 'vitest';

import {
  caretForIdChars, countIdChars, formatAgo, formatBitrate, formatDeviceId, formatPassword, isValidDeviceId,
  isValidPassword, normalizeDeviceId, normalizePassword,
} from '../src/app/core/text';

describe('device identifiers', () => {
  it.each([
    ['nine digits are grouped in threes', '123456789', false, '123 456 789'],
    ['separators typed by hand are dropped', '12-34 5', false, '123 45'],
    ['a completed group gets its separator while typing forward', '123', true, '123 '],
    ['no separator after a completed group otherwise', '123', false, '123'],
    ['two groups while typing forward', '123456', true, '123 456 '],
    ['a partial group gets no separator', '1234', true, '123 4'],
    ['twelve characters never get a trailing separator', '123456789abc', true, '123 456 789 abc'],
    ['cut to twelve, letter case kept', '1234567890abc', false, '123 456 789 0ab'],
    ['nothing typed stays empty while typing forward', '- -', true, ''],
    ['non-ASCII letters and digits are not identifier characters', 'é１2３', false, '2'],
  ])('%s', (_, text, forward, shown) => {
    expect(formatDeviceId(text, forward)).toBe(shown);
  });

  it.each([
    ['123-456-789', '123456789', true],
    ['abcdef123456xyz', 'abcdef123456', true],
    ['12345', '12345', false],
    ['123 456', '123456', true],
    ['  ', '', false],
  ])('%j normalises to %j (valid: %s)', (text, id, valid) => {
    expect(normalizeDeviceId(text)).toBe(id);
    expect(isValidDeviceId(text)).toBe(valid);
  });

  it.each([
    // raw text, caret, characters before it, formatted, caret after formatting
    ['1234', 4, 4, '123 4', 5],
    ['12 3', 4, 3, '123', 3],
    ['12 3-4', 4, 3, '123 4', 3],
    ['123456', 0, 0, '123 456', 0],
    ['123', 99, 3, '123', 3],
    ['12', -5, 0, '12', 0],
  ])('caret of %j at %i stays after the same character', (raw, caret, count, formatted, expected) => {
    expect(countIdChars(raw, caret)).toBe(count);
    expect(formatDeviceId(raw)).toBe(formatted);
    expect(caretForIdChars(formatted, count)).toBe(expected);
  });

  it('keeps the caret before the separator that typing forward adds', () => {
    expect(caretForIdChars(formatDeviceId('123', true), 3)).toBe(3);
  });

  it('puts the caret at the end when the text holds fewer characters than counted', () => {
    expect(caretForIdChars('123 4', 9)).toBe(5);
  });
});

describe('passwords', () => {
  it.each([
    ['eight characters in lower case', 'ab12cd34', false, 'AB12-CD34'],
    ['four characters, no dash unless typing forward', 'abcd', false, 'ABCD'],
    ['four characters typed forward get the dash', 'abcd', true, 'ABCD-'],
    ['five characters always show the dash', 'abcde', false, 'ABCD-E'],
    ['twenty letters are shown as sixteen', 'abcdefghijklmnopqrst', false, 'ABCD-EFGHIJKLMNOP'],
    ['separators and spaces are dropped', ' e2e pass-42 ', false, 'E2EP-ASS42'],
  ])('%s', (_, text, forward, shown) => {
    expect(formatPassword(text, forward)).toBe(shown);
  });

  it('normalises without a length limit, as the host does', () => {
    expect(normalizePassword('a-b c_d'.repeat(5))).toBe('ABCD'.repeat(5));
  });

  it.each([
    ['ABCDE', false],
    ['abc-def', true],
    ['ab cd ef', true],
    ['-----', false],
  ])('%j may be submitted: %s', (text, valid) => {
    expect(isValidPassword(text)).toBe(valid);
  });
});

describe('formatAgo', () => {
  const now = Date.UTC(2025, 5, 15, 12, 0, 0);
  const ago = (seconds: number) => formatAgo(now - seconds * 1000, now);

  it.each([
    [0, 'Just now'],
    [44, 'Just now'],
    [44.4, 'Just now'],
    [44.5, '1 min ago'],
    [45, '1 min ago'],
    [89, '1 min ago'],
    [90, '2 min ago'],
    [3_539, '59 min ago'],
    [3_570, '1 h ago'],
    [5_399, '2 h ago'],
    [84_570, 'Yesterday'],
    [2 * 86_400, '2 days ago'],
    [29 * 86_400, '29 days ago'],
    [-600, 'Just now'],
  ])('%s s ago is %j', (seconds, text) => {
    expect(ago(seconds)).toBe(text);
  });

  it('shows the date from 30 days on', () => {
    const then = now - 30 * 86_400_000;
    expect(formatAgo(then, now)).toBe(new Date(then).toLocaleDateString());
  });
});

describe('formatBitrate', () => {
  it.each([
    [null, '—'],
    [0, '0 kbps'],
    [640.4, '640 kbps'],
    [999.6, '1000 kbps'],
    [1000, '1.0 Mbps'],
    [2500, '2.5 Mbps'],
    [12_345, '12.3 Mbps'],
  ])('%s kbit/s is %j', (kbps, text) => {
    expect(formatBitrate(kbps)).toBe(text);
  });
});
