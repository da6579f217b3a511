import { describe, expect, it } from 'vitest';

import { plainCell } from '../src/app/core/cell';
import { updateStateLine } from '../src/app/core/settings-form';
import {
  UPDATE_CHECK_INTERVAL_MS, UpdateBridge, Updates, percent, progressFraction, updateErrorText,
} from '../src/app/core/updates';
import { FakeClock, settle } from './support/fake-clock';
import { wireFixture } from './support/wire';

type Answer = { value: unknown } | { failure: unknown };

/** A stand-in for the shell: answers each invocation from a queue (or never,
 *  while the queue is empty) and records the calls and the listener. */
class FakeShell implements UpdateBridge {
  readonly calls: string[] = [];
  readonly answers: Answer[] = [];
  listener: ((event: { payload: unknown }) => void) | null = null;
  listened: string[] = [];
  private pending: Array<(answer: Answer) => void> = [];

  invoke(command: string): Promise<unknown> {
    this.calls.push(command);
    const answer = this.answers.shift();
    const settleWith = (a: Answer) => ('failure' in a ? Promise.reject(a.failure) : Promise.resolve(a.value));
    if (answer !== undefined) return settleWith(answer);
    return new Promise((resolve, reject) => {
      this.pending.push((a) => ('failure' in a ? reject(a.failure) : resolve(a.value)));
    });
  }

  listen(event: string, handler: (event: { payload: unknown }) => void): Promise<() => void> {
    this.listened.push(event);
    this.listener = handler;
    return Promise.resolve(() => undefined);
  }

  /** Answers the oldest invocation still waiting. */
  answer(a: Answer): void {
    this.pending.shift()?.(a);
  }

  emit(payload: unknown): void {
    this.listener?.({ payload });
  }
}

function setup(bridge: FakeShell | null = new FakeShell()) {
  const clock = new FakeClock();
  const toasts: Array<[string, string]> = [];
  const updates = new Updates({ clock, cell: plainCell, bridge, toast: (text, kind) => toasts.push([text, kind]) });
  return { clock, shell: bridge as FakeShell, toasts, updates };
}

const OFFER = { version: '0.2.0', currentVersion: '0.1.1', notes: 'Faster video' };

describe('Updates timers', () => {
  it('checks once 4 s after start, then only 6 hours after start, whatever the user checks in between', async () => {
    const { clock, shell, updates } = setup();
    updates.start();
    expect(shell.listened).toEqual(['update://progress']);
    await clock.advance(3999);
    expect(shell.calls).toEqual([]);
    shell.answers.push({ value: null });
    await clock.advance(1);
    expect(shell.calls).toEqual(['update_check']);

    // An interactive check an hour later moves neither timer.
    await clock.advance(3_600_000);
    shell.answers.push({ value: null });
    await updates.check(true);
    expect(shell.calls).toHaveLength(2);

    shell.answers.push({ value: null }, { value: null });
    await clock.advance(UPDATE_CHECK_INTERVAL_MS - 3_600_000 - 4000 - 1);
    expect(shell.calls).toHaveLength(2);
    await clock.advance(1);
    expect(shell.calls).toHaveLength(3);
    await clock.advance(UPDATE_CHECK_INTERVAL_MS);
    expect(shell.calls).toHaveLength(4);
  });

  it('stays idle for good without the bridge: no timers, no listener, and check or install do nothing', async () => {
    const { clock, updates } = setup(null);
    updates.start();
    expect(clock.pending()).toBe(0);
    await updates.check(true);
    await updates.install();
    expect(updates.status()).toBe('idle');
    expect(updates.visible()).toBe(false);
  });

  it('skips a timer tick that falls into a download', async () => {
    const { clock, shell, updates } = setup();
    updates.start();
    void updates.install();
    await clock.advance(4000);
    expect(shell.calls).toEqual(['update_install']);
    expect(updates.status()).toBe('downloading');
  });
});

describe('Updates.check', () => {
  const cases: Array<{
    name: string; interactive: boolean; answer: Answer;
    status: string; error: string | null; toasts: Array<[string, string]>; info: unknown;
  }> = [
    { name: 'an offer', interactive: false, answer: { value: OFFER }, status: 'available', error: null, toasts: [], info: OFFER },
    { name: 'nothing, automatic', interactive: false, answer: { value: null }, status: 'idle', error: null, toasts: [], info: null },
    {
      name: 'nothing, interactive', interactive: true, answer: { value: null }, status: 'idle', error: null,
      toasts: [['Veltora is up to date', 'success']], info: null,
    },
    {
      name: 'a failure, interactive', interactive: true, answer: { failure: 'error sending request' }, status: 'error',
      error: 'error sending request', toasts: [['Could not check for updates', 'error']], info: null,
    },
    { name: 'a failure, automatic', interactive: false, answer: { failure: 'boom' }, status: 'idle', error: null, toasts: [], info: null },
  ];
  for (const c of cases) {
    it(`ends in ${c.status} on ${c.name}`, async () => {
      const { shell, toasts, updates } = setup();
      shell.answers.push(c.answer);
      await updates.check(c.interactive);
      expect([updates.status(), updates.error(), updates.info()]).toEqual([c.status, c.error, c.info]);
      expect(toasts).toEqual(c.toasts);
    });
  }

  it('shows "checking" while it runs, hides the banner meanwhile and keeps the last offer after a failed check', async () => {
    const { shell, updates } = setup();
    shell.answers.push({ value: OFFER });
    await updates.check();
    expect(updates.visible()).toBe(true);

    const running = updates.check(true);
    expect([updates.status(), updates.visible()]).toEqual(['checking', false]);
    // A second check while the first runs invokes nothing.
    await updates.check(true);
    expect(shell.calls).toEqual(['update_check', 'update_check']);
    shell.answer({ failure: new Error('Error: timed out') });
    await running;
    expect([updates.status(), updates.error(), updates.info()]).toEqual(['error', 'timed out', OFFER]);
  });

  it('keeps a dismissed banner away after a failed check and brings it back with the next offer', async () => {
    const { shell, updates } = setup();
    shell.answers.push({ value: OFFER });
    await updates.check();
    updates.dismiss();
    expect(updates.visible()).toBe(false);

    shell.answers.push({ failure: 'offline' });
    await updates.check(true);
    expect([updates.status(), updates.visible()]).toEqual(['error', false]);

    shell.answers.push({ value: { ...OFFER, version: '0.3.0' } });
    await updates.check();
    expect([updates.status(), updates.visible(), updates.info()?.version]).toEqual(['available', true, '0.3.0']);
  });
});

describe('the settings sheet\'s state line after checks', () => {
  const line = (updates: Updates) => updateStateLine(updates.status(), updates.info()?.version, updates.checkFailed());
  const cases: Array<{ name: string; answers: Array<[Answer, boolean]>; line: string }> = [
    { name: 'a silent failure', answers: [[{ failure: 'offline' }, false]], line: 'Last check failed' },
    { name: 'an interactive failure', answers: [[{ failure: 'offline' }, true]], line: 'Last check failed' },
    { name: 'nothing offered', answers: [[{ value: null }, false]], line: 'Up to date' },
    { name: 'a failure, then nothing offered', answers: [[{ failure: 'offline' }, false], [{ value: null }, false]], line: 'Up to date' },
    { name: 'an offer, then a silent failure', answers: [[{ value: OFFER }, false], [{ failure: 'offline' }, false]], line: 'Last check failed' },
  ];
  for (const c of cases) {
    it(`reads "${c.line}" after ${c.name}`, async () => {
      const { shell, updates } = setup();
      for (const [answer, interactive] of c.answers) {
        shell.answers.push(answer);
        await updates.check(interactive);
      }
      expect(line(updates)).toBe(c.line);
    });
  }
});

describe('Updates.install and progress', () => {
  it('follows the download through a known total, bytes past it, and the install', async () => {
    const { shell, updates } = setup();
    updates.start();
    shell.answers.push({ value: OFFER });
    await updates.check();
    const installing = updates.install();
    expect([updates.status(), updates.progress()]).toEqual(['downloading', null]);

    const seen: Array<[string, number | null]> = [];
    for (const downloaded of [0, 2500, 10_000, 10_400]) {
      shell.emit({ phase: 'download', downloaded, total: 10_000 });
      seen.push([updates.status(), updates.progress()]);
    }
    shell.emit({ phase: 'installing', downloaded: 10_400, total: null });
    seen.push([updates.status(), updates.progress()]);
    expect(seen).toEqual([['downloading', 0], ['downloading', 0.25], ['downloading', 1], ['downloading', 1], ['installing', null]]);
    expect(updates.visible()).toBe(true);

    // The program restarts: no answer ever comes, and nothing changes.
    await settle();
    expect(updates.status()).toBe('installing');
    void installing;
  });

  it('shows no fraction for a download without a total', () => {
    const { shell, updates } = setup();
    updates.start();
    for (const downloaded of [15_000, 30_000]) {
      shell.emit({ phase: 'download', downloaded, total: null });
      expect([updates.status(), updates.progress()]).toEqual(['downloading', null]);
    }
  });

  it('puts the shell\'s failure text into "error" and clears it on the next check', async () => {
    const { shell, updates } = setup();
    shell.answers.push({ failure: 'no update available' });
    await updates.install();
    expect([updates.status(), updates.error(), updates.visible()]).toEqual(['error', 'no update available', true]);
    shell.answers.push({ value: OFFER });
    const check = updates.check(true);
    expect(updates.error()).toBeNull();
    await check;
    expect(updates.status()).toBe('available');
  });
});

// The event payloads the shell is checked against too.
describe('the golden update progress events', () => {
  it.each([
    ['shell/events/update_progress_download.json', 'downloading', 0.25],
    ['shell/events/update_progress_installing.json', 'installing', null],
  ])('%s shows as %s at %s', (file, status, progress) => {
    const { shell, updates } = setup();
    updates.start();
    shell.emit(JSON.parse(wireFixture(file)));
    expect([updates.status(), updates.progress()]).toEqual([status, progress]);
  });
});

describe('update helpers', () => {
  it.each([
    ['a plain text', 'signature verification failed', 'signature verification failed'],
    ['a leading "Error:" and blanks', 'Error:   download failed', 'download failed'],
    ['an Error object', new Error('Error: bad gateway'), 'bad gateway'],
    ['an object with a message', { message: 'denied' }, 'denied'],
    ['"Error:" later in the text', 'Install Error: x', 'Install Error: x'],
    ['a non-text value', 42, '42'],
  ])('updateErrorText of %s', (_name, value, expected) => {
    expect(updateErrorText(value)).toBe(expected);
  });

  it.each([
    [{ downloaded: 1, total: 3 }, 1 / 3, 33],
    [{ downloaded: 995, total: 1000 }, 0.995, 100],
    [{ downloaded: 5, total: 0 }, null, 0],
    [{ downloaded: 5, total: null }, null, 0],
    [{ downloaded: 20, total: 10 }, 1, 100],
  ])('fraction and percent of %j', (progress, fraction, whole) => {
    expect(progressFraction(progress)).toBe(fraction);
    expect(percent(progressFraction(progress))).toBe(whole);
  });
});
