import { beforeEach, describe, expect, it } from 'vitest';

import { plainCell } from '../src/app/core/cell';
import {
  ConnectionStats, EMPTY_STATS, StatsPoller, StatsReading, StatsReportLike, StatsSample, computeStats, gradeQuality,
  parseStatsReport,
} from '../src/app/core/stats';
import { FakeClock, settle } from './support/fake-clock';

type Entry = Record<string, unknown> & { id: string; type: string };

function report(...entries: Entry[]): StatsReportLike {
  return new Map(entries.map((entry) => [entry.id, entry]));
}

const video = (fields: Record<string, unknown> = {}): Entry => ({
  id: 'IT01V', type: 'inbound-rtp', kind: 'video', timestamp: 1000, bytesReceived: 5000, framesDecoded: 30,
  packetsReceived: 100, packetsLost: 2, frameWidth: 1280, frameHeight: 720, ...fields,
});
const candidate = (id: string, candidateType: string): Entry => ({ id, type: 'local-candidate', candidateType });
const pair = (id: string, fields: Record<string, unknown> = {}): Entry => ({
  id, type: 'candidate-pair', localCandidateId: 'L1', remoteCandidateId: 'R1', currentRoundTripTime: 0.0234,
  ...fields,
});

describe('parseStatsReport', () => {
  it('reads the selected pair named by the transport and the inbound video', () => {
    const reading = parseStatsReport(report(
      video({ framesPerSecond: 29.6 }),
      { id: 'IT01A', type: 'inbound-rtp', kind: 'audio', bytesReceived: 1 },
      pair('P1', { currentRoundTripTime: 0.5 }),
      pair('P2'),
      { id: 'T1', type: 'transport', selectedCandidatePairId: 'P2' },
      candidate('L1', 'host'),
      { ...candidate('R1', 'srflx'), type: 'remote-candidate' },
    ));
    expect(reading).toEqual<StatsReading>({
      sample: { timestamp: 1000, bytesReceived: 5000, framesDecoded: 30, packetsReceived: 100, packetsLost: 2 },
      rttMs: 23, width: 1280, height: 720, reportedFps: 29.6, path: 'p2p',
    });
  });

  it.each([
    ['the local candidate is a relay', [candidate('L1', 'relay'), candidate('R1', 'host')], 'relay'],
    ['the remote candidate is a relay', [candidate('L1', 'host'), candidate('R1', 'relay')], 'relay'],
    ['only one candidate is in the report', [candidate('R1', 'host')], 'p2p'],
    ['neither candidate is in the report', [], 'unknown'],
  ])('path when %s', (_, candidates, path) => {
    const reading = parseStatsReport(report(pair('P1'), { id: 'T', type: 'transport', selectedCandidatePairId: 'P1' },
      ...(candidates as Entry[])));
    expect(reading.path).toBe(path);
  });

  it('takes the nominated, succeeded pair when no transport names one', () => {
    const reading = parseStatsReport(report(
      pair('P1', { nominated: true, state: 'succeeded', localCandidateId: 'L2' }),
      pair('P2', { nominated: false, state: 'succeeded', currentRoundTripTime: 0.9 }),
      pair('P3', { nominated: true, state: 'in-progress', currentRoundTripTime: 0.9 }),
      candidate('L2', 'relay'),
    ));
    expect(reading).toMatchObject({ path: 'relay', rttMs: 23 });
  });

  it('finds no pair when the transport names one that is missing', () => {
    const reading = parseStatsReport(report(
      pair('P1', { nominated: true, state: 'succeeded' }),
      { id: 'T', type: 'transport', selectedCandidatePairId: 'gone' },
      candidate('L1', 'host'),
    ));
    expect(reading).toMatchObject({ path: 'unknown', rttMs: null });
  });

  it('recognises video by its media type where the kind is missing, and takes the last video entry', () => {
    const reading = parseStatsReport(report(
      video({ id: 'A', bytesReceived: 1 }),
      { ...video({ id: 'B', bytesReceived: 2 }), kind: undefined, mediaType: 'video' },
    ));
    expect(reading.sample?.bytesReceived).toBe(2);
  });

  it('counts missing counters as 0 and a negative loss as none, and has no sample without video', () => {
    const reading = parseStatsReport(report({ id: 'V', type: 'inbound-rtp', kind: 'video', packetsLost: -4 }));
    expect(reading).toEqual<StatsReading>({
      sample: { timestamp: 0, bytesReceived: 0, framesDecoded: 0, packetsReceived: 0, packetsLost: 0 },
      rttMs: null, width: null, height: null, reportedFps: null, path: 'unknown',
    });
    expect(parseStatsReport(report()).sample).toBeNull();
  });
});

describe('computeStats', () => {
  const sample = (fields: Partial<StatsSample>): StatsSample => ({
    timestamp: 1000, bytesReceived: 0, framesDecoded: 0, packetsReceived: 0, packetsLost: 0, ...fields,
  });
  const reading = (next: Partial<StatsSample> | null, fields: Partial<StatsReading> = {}): StatsReading => ({
    sample: next === null ? null : sample(next), rttMs: 20, width: 1280, height: 720, reportedFps: null,
    path: 'p2p', ...fields,
  });

  it.each<[string, StatsSample | null, StatsReading, Partial<ConnectionStats>]>([
    ['first poll: no rates', null, reading({ timestamp: 2000 }, { reportedFps: 29.5 }),
      { fps: 30, bitrateKbps: null, lossPct: null }],
    ['250,000 bytes in one second are 2000 kbit/s; 95 received and 5 lost are 5 % loss',
      sample({}), reading({ timestamp: 2000, bytesReceived: 250_000, packetsReceived: 95, packetsLost: 5 }),
      { bitrateKbps: 2000, lossPct: 5, fps: 0 }],
    ['frames decoded give the rate when none is reported', sample({ framesDecoded: 10 }),
      reading({ timestamp: 1500, framesDecoded: 25 }), { fps: 30, bitrateKbps: 0, lossPct: 0 }],
    ['a reported rate wins over decoded frames', sample({}),
      reading({ timestamp: 2000, framesDecoded: 60 }, { reportedFps: 24.4 }), { fps: 24, bitrateKbps: 0, lossPct: 0 }],
    ['a falling loss counter counts as no loss', sample({ packetsLost: 9, packetsReceived: 10 }),
      reading({ timestamp: 2000, packetsLost: 3, packetsReceived: 20 }), { lossPct: 0, bitrateKbps: 0, fps: 0 }],
    ['equal time stamps give no rates', sample({ timestamp: 2000 }),
      reading({ timestamp: 2000, bytesReceived: 9 }), { bitrateKbps: null, lossPct: null, fps: null }],
    ['a report without video gives no rates', sample({}), reading(null), { bitrateKbps: null, lossPct: null }],
  ])('%s', (_, prev, next, expected) => {
    expect(computeStats(prev, next)).toEqual({
      ...EMPTY_STATS, rttMs: 20, width: 1280, height: 720, path: 'p2p', fps: null, ...expected,
    });
  });
});

describe('gradeQuality', () => {
  const stats = (rttMs: number | null, lossPct: number | null, fps: number | null): ConnectionStats => ({
    ...EMPTY_STATS, rttMs, lossPct, fps,
  });

  it.each<[number | null, number | null, number | null, string]>([
    [49, 0.9, 24, 'excellent'],
    [50, 0.9, 24, 'good'],
    [49, 1, 24, 'good'],
    [49, 0.9, 23, 'good'],
    [10, 0, 14, 'fair'],
    [119, 2.9, 15, 'good'],
    [120, 0, 60, 'fair'],
    [249, 7.9, 0, 'fair'],
    [250, 0, 60, 'poor'],
    [300, 0, 60, 'poor'],
    [10, 8, 60, 'poor'],
    [null, null, null, 'unknown'],
    [null, 20, null, 'unknown'],
    [20, null, null, 'excellent'],
    [null, null, 0, 'fair'],
    [null, 5, 30, 'fair'],
  ])('rtt %s ms, loss %s %, %s fps is %s', (rtt, loss, fps, grade) => {
    expect(gradeQuality(stats(rtt, loss, fps))).toBe(grade);
  });
});

describe('StatsPoller', () => {
  let clock: FakeClock;
  let poller: StatsPoller;

  beforeEach(() => {
    clock = new FakeClock();
    poller = new StatsPoller({ clock, cell: plainCell });
  });

  const source = (bytes: () => number) => ({
    getStats: async () => report(video({ timestamp: clock.monotonic(), bytesReceived: bytes() })),
  });

  it('polls at once and every second, with rates from the second poll on', async () => {
    let bytes = 0;
    poller.start(source(() => bytes));
    await settle();
    expect(poller.stats().bitrateKbps).toBeNull();
    bytes = 125_000;
    await clock.advance(1000);
    expect(poller.stats().bitrateKbps).toBe(1000);
    poller.stop();
    expect(clock.pending()).toBe(0);
  });

  it('shows nothing after stop, even when a poll answers late', async () => {
    let answer!: (value: StatsReportLike) => void;
    poller.start({ getStats: () => new Promise((resolve) => { answer = resolve; }) });
    poller.stop();
    answer(report(video()));
    await settle();
    expect(poller.stats()).toEqual(EMPTY_STATS);
  });

  it('starts a new connection without the previous one\'s sample', async () => {
    let bytes = 1_000_000;
    poller.start(source(() => bytes));
    await settle();
    bytes = 0;
    poller.start(source(() => bytes));
    await settle();
    expect(poller.stats().bitrateKbps).toBeNull();
    poller.stop();
  });

  it('keeps the last figures when a poll fails', async () => {
    let fail = false;
    poller.start({
      getStats: async () => {
        if (fail) throw new Error('closed');
        return report(video());
      },
    });
    await settle();
    fail = true;
    await clock.advance(1000);
    expect(poller.stats().width).toBe(1280);
    poller.stop();
  });
});
