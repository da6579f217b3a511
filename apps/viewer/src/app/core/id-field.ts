// The identifier field of the connect screen: after every edit the text is
// put into its grouped form and the caret stays after the same letter or
// digit, so typing, deleting and pasting anywhere in the field feel natural.

import { caretForIdChars, countIdChars, formatDeviceId } from './text';

/**
 * The field's new text and caret after an edit that left `value` with the
 * caret at `caret` (null when the field reports none), where `shown` is the
 * text the field held before the edit.
 */
export function reformatIdField(value: string, caret: number | null, shown: string): { text: string; caret: number } {
  const before = countIdChars(value, caret ?? value.length);
  // Only an edit that added exactly one character shows the next group's
  // separator early; deleting or pasting never does.
  const grew = value.length === shown.length + 1;
  const text = formatDeviceId(value, grew);
  return { text, caret: caretForIdChars(text, before) };
}
