import { ChangeDetectionStrategy, Component, computed, inject } from '@angular/core';

import { isFinished, progressFraction, transferDetail } from '../../core/transfers';
import { TransferService } from '../../services/transfer.service';
import { Icon } from '../../ui/icon';

/** The files sent in this session, with progress, at the bottom right. */
@Component({
  selector: 'vx-transfers',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Icon],
  templateUrl: './transfers-panel.html',
  styleUrl: './transfers-panel.scss',
})
export class TransfersPanel {
  protected readonly transfers = inject(TransferService);
  protected readonly count = computed(() => {
    const active = this.transfers.active().length;
    return active === 0 ? 'Finished' : active === 1 ? '1 active' : `${active} active`;
  });
  protected readonly rows = computed(() => this.transfers.items().map((item) => ({
    item,
    finished: isFinished(item.status),
    detail: transferDetail(item),
    percent: item.status === 'done' ? 100 : Math.round(progressFraction(item.sentBytes, item.size) * 100),
    bar: item.status === 'queued' || item.status === 'sending' || item.status === 'done',
    icon: item.status === 'done' ? 'check' : item.status === 'error' ? 'alert' : 'file',
  })));
}
