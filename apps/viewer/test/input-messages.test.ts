import { describe, expect, it } from 'vitest';

import {
  InputMessage, buttonMessage, keyMessage, moveMessage, scrollMessage, serializeInput, textMessage,
} from '../src/app/core/input-messages';
import { wireFixture } from './support/wire';

// The golden messages the host's reader is checked against too.
describe('the golden input messages', () => {
  it.each<[string, InputMessage]>([
    ['input/mm.json', moveMessage(0.5, 0.25)],
    ['input/mb.json', buttonMessage(2, true)],
    ['input/sc.json', scrollMessage(-3.5, 120)],
    ['input/k.json', keyMessage('KeyA', true, 5)],
    ['input/tx.json', textMessage('grüße 🎉\n')],
  ])('the viewer writes %s', (file, message) => {
    expect(serializeInput(message)).toBe(wireFixture(file));
  });
});
