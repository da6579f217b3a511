// What the this-device dashboard says about the host status and its activity.

import { ActivityEntry, HostInfo } from './bridge';

export type HostTone = 'off' | 'live' | 'ok' | 'warn';
export type ActivityTone = 'bad' | 'warn' | 'ok' | 'info';

export function hostStatus(info: HostInfo): { text: string; tone: HostTone } {
  if (!info.sharing) return { text: 'Remote access off', tone: 'off' };
  if (info.inSession) return { text: 'Someone is connected', tone: 'live' };
  if (info.registered) return { text: 'Ready for connections', tone: 'ok' };
  return { text: 'Connecting to server…', tone: 'warn' };
}

export const ACTIVITY_LABELS: Readonly<Record<string, string>> = {
  connected: 'Someone connected',
  ended: 'Session ended',
  wrong_password: 'Wrong password tried',
  locked_out: 'Source locked out after repeated failures',
  denied: 'Connection declined',
  approved: 'Connection approved',
  approval_timeout: 'Approval request timed out',
  agent_enrolled: 'AI agent added',
  agent_revoked: 'AI agent removed',
};

const TONES: Readonly<Record<string, ActivityTone>> = {
  wrong_password: 'bad',
  locked_out: 'bad',
  denied: 'warn',
  approval_timeout: 'warn',
  connected: 'ok',
  approved: 'ok',
  agent_enrolled: 'ok',
};

export function activityLabel(kind: string): string {
  return Object.hasOwn(ACTIVITY_LABELS, kind) ? ACTIVITY_LABELS[kind] : kind;
}

export function activityTone(kind: string): ActivityTone {
  return Object.hasOwn(TONES, kind) ? TONES[kind] : 'info';
}

/** Who an entry is about: an agent's name, or the start of a source's address. */
export function activitySubject(entry: ActivityEntry): string {
  if (entry.origin === '') return '';
  return entry.kind.startsWith('agent') ? entry.origin : `source ${entry.origin.slice(0, 6)}`;
}

/** How long ago a Unix time was, floored: "just now", minutes, hours, else the local date. */
export function formatWhen(ts: number, nowMs: number, dateText: (ms: number) => string = localDate): string {
  const e = Math.max(0, Math.floor(nowMs / 1000 - ts));
  if (e < 60) return 'just now';
  if (e < 3600) return `${Math.floor(e / 60)} min ago`;
  if (e < 86_400) return `${Math.floor(e / 3600)} h ago`;
  return dateText(ts * 1000);
}

function localDate(ms: number): string {
  return new Date(ms).toLocaleDateString();
}
