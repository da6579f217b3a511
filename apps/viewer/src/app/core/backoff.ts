export interface Backoff {
  baseMs: number;
  factor: number;
  maxMs: number;
  jitter: number;
}

export const RETRY_BACKOFF: Readonly<Backoff> = Object.freeze({ baseMs: 500, factor: 2, maxMs: 15_000, jitter: 0.2 });

/**
 * Delay before the retry that follows failed attempt number `attempt` (1 for
 * the first failure): exponential, ±20 % jitter, capped before and after the
 * jitter. `random` is uniform in [0, 1).
 */
export function backoffDelay(attempt: number, random: () => number, backoff: Backoff = RETRY_BACKOFF): number {
  const n = Math.max(1, Math.floor(attempt));
  const base = Math.min(backoff.maxMs, backoff.baseMs * backoff.factor ** (n - 1));
  const jittered = base * (1 + (2 * random() - 1) * backoff.jitter);
  return Math.round(Math.min(backoff.maxMs, Math.max(0, jittered)));
}
