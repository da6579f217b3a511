import { ChangeDetectionStrategy, Component, DestroyRef, computed, inject, signal } from '@angular/core';

import { Flash, TwoPress } from '../../core/two-press';
import {
  EXPIRIES, SCOPES, agentsStatus, expiryText, loopbackNote, loopbackServer, nameError, pickedScopes, scopeLabel,
  suggestName,
} from '../../desktop/agent-texts';
import { formatWhen } from '../../desktop/host-texts';
import { DesktopService } from '../../services/desktop.service';
import { CLOCK, asSignal, signalCell } from '../../services/platform';
import { Icon } from '../../ui/icon';
import { Switch } from '../../ui/switch';

const COPIED_MS = 1800;

/** The AI agents allowed on this device: the list with expiry and scopes,
 *  enrolling a new agent (its command shown once), revoking, and what the
 *  agents did. Drawn only in the desktop app, from the first host status on. */
@Component({
  selector: 'vx-ai-access',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Icon, Switch],
  templateUrl: './ai-access.html',
  styleUrls: ['./device-cards.scss', './ai-access.scss'],
})
export class AiAccessCard {
  protected readonly desktop = inject(DesktopService);
  private readonly clock = inject(CLOCK);
  private readonly copiedFlash = new Flash<true>(this.clock, signalCell, COPIED_MS);
  private readonly revokes = new TwoPress<string>(this.clock, signalCell);

  protected readonly scopes = SCOPES;
  protected readonly expiries = EXPIRIES;
  protected readonly scopeLabel = scopeLabel;
  protected readonly loopbackNote = loopbackNote;

  protected readonly info = this.desktop.info;
  protected readonly agents = this.desktop.agents;
  protected readonly adding = signal(false);
  protected readonly name = signal('');
  protected readonly picked = signal<ReadonlySet<string>>(new Set(SCOPES.map((scope) => scope.key)));
  protected readonly ttl = signal('24h');
  protected readonly unattended = signal(false);
  protected readonly busy = signal(false);
  protected readonly error = signal<string | null>(null);
  protected readonly created = signal<{ name: string; code: string } | null>(null);
  /** The code's server when only this computer can reach it. */
  protected readonly loopbackHost = computed(() => {
    const made = this.created();
    return made === null ? null : loopbackServer(made.code);
  });
  protected readonly copied = computed(() => asSignal(this.copiedFlash.value)() !== null);
  protected readonly confirmRevoke = asSignal(this.revokes.pending);

  protected readonly nameError = computed(() => nameError(this.name(), this.agents()));
  protected readonly canCreate = computed(() => this.nameError() === null && this.picked().size > 0 && !this.busy());
  protected readonly status = computed(() => agentsStatus(this.info()?.agentSession ?? null, this.agents()));
  protected readonly caution = computed(() => this.picked().has('exec') && this.unattended());
  protected readonly rows = computed(() => {
    this.info();
    const now = this.clock.now();
    return this.agents().map((agent) => ({
      ...agent,
      expiry: expiryText(agent.expires, now),
      mode: agent.unattended ? 'Connects without asking' : 'Asks before connecting',
    }));
  });
  protected readonly activity = computed(() => {
    const now = this.clock.now();
    return (this.info()?.agentActivity ?? []).map((entry) => ({ ...entry, when: formatWhen(entry.ts, now) }));
  });

  constructor() {
    inject(DestroyRef).onDestroy(() => {
      this.copiedFlash.dispose();
      this.revokes.dispose();
    });
  }

  protected start(): void {
    this.name.set(suggestName(this.agents()));
    this.created.set(null);
    this.error.set(null);
    this.adding.set(true);
  }

  protected cancel(): void {
    this.adding.set(false);
    this.error.set(null);
  }

  protected toggleScope(key: string, on: boolean): void {
    const next = new Set(this.picked());
    if (on) next.add(key);
    else next.delete(key);
    this.picked.set(next);
  }

  protected async create(event?: Event): Promise<void> {
    event?.preventDefault();
    if (!this.canCreate()) return;
    this.busy.set(true);
    this.error.set(null);
    const name = this.name().trim();
    const result = await this.desktop.createAgent({
      name, scopes: pickedScopes(this.picked()), unattended: this.unattended(), ttl: this.ttl(),
    });
    this.busy.set(false);
    if ('error' in result) {
      this.error.set(result.error);
      return;
    }
    this.adding.set(false);
    this.created.set({ name, code: result.code });
  }

  protected async copyCommand(): Promise<void> {
    const created = this.created();
    if (created === null) return;
    try {
      await navigator.clipboard.writeText(`veltor add ${created.code}`);
    } catch {
      return;
    }
    this.copiedFlash.show(true);
  }

  protected dismissCreated(): void {
    this.created.set(null);
  }

  protected revoke(id: string): void {
    if (this.revokes.press(id)) void this.desktop.revokeAgent(id);
  }
}
