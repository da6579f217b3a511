// Connection statistics: what the session screen shows about the received
// video and the network path, read from the peer connection once a second.

import { Cell, CellFactory } from './cell';
import { Clock, TimerId } from './clock';

export type StatsPath = 'relay' | 'p2p' | 'unknown';
export type QualityGrade = 'excellent' | 'good' | 'fair' | 'poor' | 'unknown';

export interface ConnectionStats {
  rttMs: number | null;
  fps: number | null;
  bitrateKbps: number | null;
  width: number | null;
  height: number | null;
  lossPct: number | null;
  path: StatsPath;
}

export const EMPTY_STATS: Readonly<ConnectionStats> = Object.freeze({
  rttMs: null,
  fps: null,
  bitrateKbps: null,
  width: null,
  height: null,
  lossPct: null,
  path: 'unknown',
});

/** Counters of the inbound video kept from one poll to the next. */
export interface StatsSample {
  timestamp: number;
  bytesReceived: number;
  framesDecoded: number;
  packetsReceived: number;
  packetsLost: number;
}

export interface StatsReading {
  sample: StatsSample | null;
  rttMs: number | null;
  width: number | null;
  height: number | null;
  reportedFps: number | null;
  path: StatsPath;
}

/** A statistics entry as the platform reports it; only some keys are read. */
type StatsEntry = Record<string, unknown> & { id?: unknown; type?: unknown };

/** What `getStats` resolves to: a map from entry id to entry. */
export interface StatsReportLike {
  forEach(callback: (entry: StatsEntry) => void): void;
  get(id: string): StatsEntry | undefined;
}

function num(value: unknown): number | null {
  return typeof value === 'number' ? value : null;
}

function counter(value: unknown): number {
  return typeof value === 'number' ? value : 0;
}

export function parseStatsReport(report: StatsReportLike): StatsReading {
  let video: StatsEntry | undefined;
  let selectedPairId: unknown;
  report.forEach((entry) => {
    if (entry.type === 'inbound-rtp' && (entry['kind'] ?? entry['mediaType']) === 'video') video = entry;
    if (entry.type === 'transport' && entry['selectedCandidatePairId'] !== undefined) {
      selectedPairId = entry['selectedCandidatePairId'];
    }
  });

  let pair: StatsEntry | undefined;
  report.forEach((entry) => {
    if (entry.type !== 'candidate-pair') return;
    const selected = selectedPairId !== undefined
      ? entry.id === selectedPairId
      : entry['nominated'] === true && entry['state'] === 'succeeded';
    if (selected) pair = entry;
  });

  const sample: StatsSample | null = video === undefined ? null : {
    timestamp: counter(video['timestamp']),
    bytesReceived: counter(video['bytesReceived']),
    framesDecoded: counter(video['framesDecoded']),
    packetsReceived: counter(video['packetsReceived']),
    packetsLost: Math.max(0, counter(video['packetsLost'])),
  };
  const rtt = num(pair?.['currentRoundTripTime']);
  return {
    sample,
    rttMs: rtt === null ? null : Math.round(rtt * 1000),
    width: num(video?.['frameWidth']),
    height: num(video?.['frameHeight']),
    reportedFps: num(video?.['framesPerSecond']),
    path: pathOf(report, pair),
  };
}

function pathOf(report: StatsReportLike, pair: StatsEntry | undefined): StatsPath {
  if (pair === undefined) return 'unknown';
  const candidates = [pair['localCandidateId'], pair['remoteCandidateId']]
    .map((id) => (typeof id === 'string' ? report.get(id) : undefined))
    .filter((candidate): candidate is StatsEntry => candidate !== undefined);
  if (candidates.length === 0) return 'unknown';
  return candidates.some((candidate) => candidate['candidateType'] === 'relay') ? 'relay' : 'p2p';
}

/** Rates over the interval since the previous sample; without one (or
 *  without time passing) only the instantaneous figures. */
export function computeStats(prev: StatsSample | null, reading: StatsReading): ConnectionStats {
  const base: ConnectionStats = {
    ...EMPTY_STATS,
    rttMs: reading.rttMs,
    width: reading.width,
    height: reading.height,
    path: reading.path,
    fps: reading.reportedFps === null ? null : Math.round(reading.reportedFps),
  };
  const next = reading.sample;
  if (prev === null || next === null) return base;
  const dt = (next.timestamp - prev.timestamp) / 1000;
  if (dt <= 0) return base;

  const bytes = Math.max(0, next.bytesReceived - prev.bytesReceived);
  const received = Math.max(0, next.packetsReceived - prev.packetsReceived);
  const lost = Math.max(0, next.packetsLost - prev.packetsLost);
  return {
    ...base,
    bitrateKbps: (bytes * 8) / 1000 / dt,
    fps: base.fps ?? Math.round(Math.max(0, next.framesDecoded - prev.framesDecoded) / dt),
    lossPct: received + lost > 0 ? (lost / (received + lost)) * 100 : 0,
  };
}

export function gradeQuality(stats: ConnectionStats): QualityGrade {
  if (stats.rttMs === null && stats.fps === null) return 'unknown';
  const rtt = stats.rttMs ?? 0;
  const loss = stats.lossPct ?? 0;
  // An unmeasured frame rate must not pull the grade down; a measured 0 does.
  const fps = stats.fps ?? 60;
  if (rtt < 50 && loss < 1 && fps >= 24) return 'excellent';
  if (rtt < 120 && loss < 3 && fps >= 15) return 'good';
  if (rtt < 250 && loss < 8) return 'fair';
  return 'poor';
}

export interface StatsSource {
  getStats(): Promise<StatsReportLike>;
}

export const POLL_INTERVAL_MS = 1000;

/** Polls one peer connection's statistics once a second while started. */
export class StatsPoller {
  readonly stats: Cell<ConnectionStats>;
  private timer: TimerId | null = null;
  private prev: StatsSample | null = null;
  // Each start opens a new run; a poll answered after its run ended (stop, or
  // a start on another connection) is dropped.
  private run = 0;

  constructor(private readonly deps: { clock: Clock; cell: CellFactory }) {
    this.stats = deps.cell<ConnectionStats>(EMPTY_STATS);
  }

  start(source: StatsSource): void {
    this.stop();
    const run = this.run;
    const poll = () => void this.poll(source, run);
    poll();
    this.timer = this.deps.clock.setInterval(poll, POLL_INTERVAL_MS);
  }

  stop(): void {
    if (this.timer !== null) this.deps.clock.clearInterval(this.timer);
    this.timer = null;
    this.run += 1;
    this.prev = null;
    this.stats.set(EMPTY_STATS);
  }

  private async poll(source: StatsSource, run: number): Promise<void> {
    let report: StatsReportLike;
    try {
      report = await source.getStats();
    } catch {
      return;
    }
    if (run !== this.run) return;
    const reading = parseStatsReport(report);
    this.stats.set(computeStats(this.prev, reading));
    this.prev = reading.sample;
  }
}
