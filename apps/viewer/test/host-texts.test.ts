import { describe, expect, it } from 'vitest';

import { HostInfo } from '../src/app/desktop/bridge';
import { activityLabel, activitySubject, activityTone, formatWhen, hostStatus } from '../src/app/desktop/host-texts';

const base: HostInfo = {
  deviceId: '123456789', password: 'abcd2345', sharing: true, serverUrl: 'ws://x/ws', autostart: false,
  registered: false, inSession: false, screenPermission: true, requireApproval: false, agentSession: null,
  activity: [], agentActivity: [], receivedDir: '', version: '0.1.1', platform: 'linux',
};

describe('hostStatus', () => {
  it.each([
    ['sharing off wins over everything', { sharing: false, inSession: true, registered: true }, 'Remote access off', 'off'],
    ['a session wins over registration', { inSession: true, registered: false }, 'Someone is connected', 'live'],
    ['registered', { registered: true }, 'Ready for connections', 'ok'],
    ['not yet registered', {}, 'Connecting to server…', 'warn'],
  ])('%s', (_name, fields, text, tone) => {
    expect(hostStatus({ ...base, ...fields })).toEqual({ text, tone });
  });
});

describe('activity entries', () => {
  it.each([
    ['agent_enrolled', 'claude-2', 'AI agent added', 'claude-2', 'ok'],
    ['agent_revoked', '', 'AI agent removed', '', 'info'],
    ['denied', 'abcdefghij', 'Connection declined', 'source abcdef', 'warn'],
    ['approval_timeout', 'abc', 'Approval request timed out', 'source abc', 'warn'],
    ['wrong_password', '10.0.0.7:5', 'Wrong password tried', 'source 10.0.0', 'bad'],
    ['locked_out', 'x', 'Source locked out after repeated failures', 'source x', 'bad'],
    ['connected', 'o', 'Someone connected', 'source o', 'ok'],
    ['approved', 'o', 'Connection approved', 'source o', 'ok'],
    ['ended', 'o', 'Session ended', 'source o', 'info'],
    ['foo', 'o', 'foo', 'source o', 'info'],
    ['constructor', '', 'constructor', '', 'info'],
  ])('%s from "%s" reads "%s · %s"', (kind, origin, label, subject, tone) => {
    const entry = { ts: 0, kind, origin, detail: 'd' };
    expect([activityLabel(kind), activitySubject(entry), activityTone(kind)]).toEqual([label, subject, tone]);
  });
});

describe('formatWhen', () => {
  const now = 1_700_000_000_000;
  it.each([
    [0, 'just now'], [59, 'just now'], [60, '1 min ago'], [3599, '59 min ago'], [3600, '1 h ago'],
    [86_399, '23 h ago'], [-30, 'just now'], [59.9, 'just now'],
  ])('%s s ago reads "%s"', (age, text) => {
    expect(formatWhen(now / 1000 - age, now)).toBe(text);
  });

  it('writes the local date from a day on', () => {
    expect(formatWhen(now / 1000 - 86_400, now, (ms) => `date ${ms}`)).toBe(`date ${now - 86_400_000}`);
  });
});
