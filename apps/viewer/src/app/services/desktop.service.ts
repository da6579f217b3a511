import { Injectable, InjectionToken, Signal, effect, inject, untracked } from '@angular/core';

import {
  AgentCreateResult, AgentInfo, AgentRequest, ApprovalInfo, DesktopApi, DesktopBridge, HostInfo,
  PermissionPane, findDesktopApi, readApprovalId,
} from '../desktop/bridge';
import { CLOCK, asSignal, signalCell } from './platform';
import { SettingsService } from './settings.service';

/** The shell's functions as this page found them; a test entry may replace them. */
export const DESKTOP_API = new InjectionToken<DesktopApi>('veltora desktop api', {
  factory: () => findDesktopApi(),
});

/**
 * The shell, as every screen reaches it: detection, the polled host status
 * and agent list, and the commands as methods that never reject. In a plain
 * browser it stays empty and invokes nothing.
 */
@Injectable({ providedIn: 'root' })
export class DesktopService {
  private readonly settings = inject(SettingsService);
  private readonly api = inject(DESKTOP_API);
  private readonly bridge = new DesktopBridge({
    invoke: this.api.invoke,
    clock: inject(CLOCK),
    cell: signalCell,
    settings: this.settings,
    approvalWindow: readApprovalId() !== null,
  });

  readonly isDesktop = this.bridge.isDesktop;
  readonly info: Signal<HostInfo | null> = asSignal(this.bridge.info);
  readonly agents: Signal<AgentInfo[]> = asSignal(this.bridge.agents);

  constructor() {
    if (!this.isDesktop || readApprovalId() !== null) return;
    // Tracks only the effective address; the bridge decides whether to send it.
    effect(() => {
      const url = this.settings.serverUrl();
      untracked(() => this.bridge.serverUrlChanged(url));
    });
  }

  /** The shell's event listening, for services that follow its events themselves. */
  get listen() {
    return this.api.listen;
  }

  /** The shell's command invocation, for services that need a command's own rejection. */
  get invoke() {
    return this.api.invoke;
  }

  get synced(): boolean {
    return this.bridge.synced;
  }

  call<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T | null> {
    return this.bridge.call<T>(command, args);
  }

  approvalInfo(id: number): Promise<ApprovalInfo | null> {
    return this.bridge.approvalInfo(id);
  }

  approvalAnswer(id: number, allow: boolean): Promise<void> {
    return this.bridge.approvalAnswer(id, allow);
  }

  openReceivedFolder(): Promise<void> {
    return this.bridge.openReceivedFolder();
  }

  refreshAgents(): Promise<void> {
    return this.bridge.refreshAgents();
  }

  createAgent(request: AgentRequest): Promise<AgentCreateResult> {
    return this.bridge.createAgent(request);
  }

  revokeAgent(id: string): Promise<void> {
    return this.bridge.revokeAgent(id);
  }

  refresh(): Promise<void> {
    return this.bridge.refresh();
  }

  setSharing(on: boolean): Promise<void> {
    return this.bridge.setSharing(on);
  }

  regeneratePassword(): Promise<void> {
    return this.bridge.regeneratePassword();
  }

  setRequireApproval(on: boolean): Promise<void> {
    return this.bridge.setRequireApproval(on);
  }

  setAutostart(on: boolean): Promise<void> {
    return this.bridge.setAutostart(on);
  }

  requestScreenPermission(): Promise<void> {
    return this.bridge.requestScreenPermission();
  }

  openSettings(pane: PermissionPane): void {
    this.bridge.openSettings(pane);
  }
}
