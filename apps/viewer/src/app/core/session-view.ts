// What the session screen shows, derived from the connection's state.

import { PeerPhase } from './peer-engine';
import { ScaleMode } from './settings-record';
import { ConnectionStats, QualityGrade } from './stats';

export const SCALE_VIEW: Readonly<Record<ScaleMode, { label: string; icon: string }>> = {
  fit: { label: 'Fit to window', icon: 'fit' },
  fill: { label: 'Fill window', icon: 'fill' },
  actual: { label: 'Actual size (100%)', icon: 'actual' },
};

/** Whole seconds until a scheduled retry, at least 1; null without one. */
export function retrySeconds(retryInMs: number | null): number | null {
  return retryInMs === null ? null : Math.max(1, Math.ceil(retryInMs / 1000));
}

/** What a screen reader hears when the phase changes. */
export function announceText(phase: PeerPhase): string {
  switch (phase) {
    case 'connected': return 'Connected';
    case 'reconnecting': return 'Connection lost. Reconnecting.';
    case 'failed': return 'Could not connect.';
    case 'connecting': return 'Connecting';
    default: return '';
  }
}

/** The second line of the reconnect banner; attempt 0 counts as the first. */
export function reconnectLine(retrySecondsLeft: number | null, attempt: number): string {
  const n = attempt === 0 ? 1 : attempt;
  return retrySecondsLeft === null
    ? `Reconnecting… attempt ${n}`
    : `Reconnecting in ${retrySecondsLeft}s · attempt ${n}`;
}

export function resolutionText(stats: Pick<ConnectionStats, 'width' | 'height'>): string {
  return stats.width && stats.height ? `${stats.width}×${stats.height}` : '—';
}

export function qualityLabel(grade: QualityGrade): string {
  return grade === 'unknown' ? 'Measuring…' : grade[0].toUpperCase() + grade.slice(1);
}
