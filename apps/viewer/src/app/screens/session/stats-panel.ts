import { ChangeDetectionStrategy, Component, computed, inject } from '@angular/core';

import { formatBitrate } from '../../core/text';
import { StatsService } from '../../services/stats.service';
import { QualityDot } from '../../ui/quality-dot';
import { qualityLabel, resolutionText } from '../../core/session-view';

/** The connection's figures in the top left corner while connected. */
@Component({
  selector: 'vx-stats-panel',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [QualityDot],
  template: `
    <section class="panel glass" aria-label="Connection statistics">
      <header>
        <vx-quality-dot [quality]="stats.quality()" />
        <strong>{{ grade() }}</strong>
        <span class="path">{{ path() }}</span>
      </header>
      <dl>
        <div><dt>Latency</dt><dd>@if (s().rttMs !== null) {{{ s().rttMs }}<small> ms</small>} @else {—}</dd></div>
        <div><dt>Frame rate</dt><dd>@if (s().fps !== null) {{{ s().fps }}<small> fps</small>} @else {—}</dd></div>
        <div><dt>Bitrate</dt><dd>{{ bitrate() }}</dd></div>
        <div><dt>Resolution</dt><dd>{{ resolution() }}</dd></div>
        <div><dt>Packet loss</dt><dd>{{ loss() }}</dd></div>
      </dl>
    </section>
  `,
  styleUrl: './stats-panel.scss',
})
export class StatsPanel {
  protected readonly stats = inject(StatsService);
  protected readonly s = computed(() => this.stats.stats());
  protected readonly grade = computed(() => qualityLabel(this.stats.quality()));
  protected readonly path = computed(() => {
    const path = this.s().path;
    return path === 'relay' ? 'Relayed' : path === 'p2p' ? 'Direct' : '—';
  });
  protected readonly bitrate = computed(() => formatBitrate(this.s().bitrateKbps));
  protected readonly resolution = computed(() => resolutionText(this.s()));
  protected readonly loss = computed(() => {
    const loss = this.s().lossPct;
    return loss === null ? '—' : `${loss.toFixed(1)}%`;
  });
}
