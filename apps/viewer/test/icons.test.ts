import { describe, expect, it } from 'vitest';

import { iconPaths } from '../src/app/ui/icons';

describe('iconPaths', () => {
  it.each(['', 'Wifi', 'unknown', 'constructor', 'toString', '__proto__', 'hasOwnProperty'])(
    '%j is outside the set and draws nothing', (name) => {
      expect(iconPaths(name)).toEqual([]);
    });

  it('draws "system" and "monitor" alike', () => {
    expect(iconPaths('system')).toEqual(iconPaths('monitor'));
    expect(iconPaths('monitor')).toHaveLength(2);
  });
});
