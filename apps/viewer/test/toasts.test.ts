import { describe, expect, it } from 'vitest';

import { plainCell } from '../src/app/core/cell';
import { Toasts } from '../src/app/core/toasts';
import { FakeClock } from './support/fake-clock';

describe('Toasts', () => {
  it('shows a newer toast at once for its full time; the older one\'s timer does not clear it', async () => {
    const clock = new FakeClock();
    const toasts = new Toasts({ clock, cell: plainCell });
    toasts.show('Copied');
    await clock.advance(2000);
    toasts.show('Sent', 'success');
    expect(toasts.toast()).toEqual({ id: 2, text: 'Sent', kind: 'success' });
    await clock.advance(2599);
    expect(toasts.toast()?.id).toBe(2);
    await clock.advance(1);
    expect(toasts.toast()).toBeNull();
  });

  it('takes a duration of its own and can be dismissed', async () => {
    const clock = new FakeClock();
    const toasts = new Toasts({ clock, cell: plainCell });
    toasts.show('Failed', 'error', 100);
    await clock.advance(100);
    expect(toasts.toast()).toBeNull();
    toasts.show('Again');
    toasts.dismiss();
    expect(toasts.toast()).toBeNull();
    expect(clock.pending()).toBe(0);
  });
});
