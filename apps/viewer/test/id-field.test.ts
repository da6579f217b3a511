import { describe, expect, it } from 'vitest';

import { reformatIdField } from '../src/app/core/id-field';

// The field after an edit: the text with "|" where the caret is.
function edit(before: string, after: string): string {
  const caret = after.indexOf('|');
  const value = after.replace('|', '');
  const result = reformatIdField(value, caret < 0 ? null : caret, before);
  return `${result.text.slice(0, result.caret)}|${result.text.slice(result.caret)}`;
}

describe('typing an identifier', () => {
  it.each([
    // shown before the edit, the field just after it (caret "|"), the field reformatted
    ['typing the third digit shows the separator, caret before it', '12', '123|', '123| '],
    ['typing on after a group', '123 ', '1234| ', '123 4|'],
    ['a backspace after the separator takes the digit with it', '123 ', '12| ', '12|'],
    ['a backspace at the end of a group loses the separator', '123 4', '123 |', '123|'],
    ['a typed space never shows', '12', '12 |', '12|'],
    ['a typed dash never shows, the caret stays after the same digit', '123 45', '123 4-|5', '123 4|5'],
    ['a paste is grouped, with the caret at its end', '', '123-456-789|', '123 456 789|'],
    ['a paste keeps letters and their case and is cut to twelve', '', 'abcdef123456xyz|', 'abc def 123 456|'],
    ['typing in the middle keeps the caret after the typed digit', '123 456', '1293| 456', '129 3|45 6'],
    ['deleting in the middle', '123 456 789', '123 4|6 789', '123 4|67 89'],
    ['a digit typed after twelve is refused and the caret stays at the end', 'abc def 123 456', 'abc def 123 4567|',
      'abc def 123 456|'],
    ['a field that reports no caret puts it at the end', '', '123456', '123 456|'],
  ])('%s', (_, before, after, expected) => {
    expect(edit(before, after)).toBe(expected);
  });
});
