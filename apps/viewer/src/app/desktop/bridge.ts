// The page's view of the desktop application around it: the shell's global
// script object, the records its commands answer with, and the bridge that
// polls and wraps those commands so that no screen ever sees a rejection.

import { Cell } from '../core/cell';
import { Clock } from '../core/clock';

/** The shell's global object, placed into every page of the application
 *  before the page's own scripts run. */
export const DESKTOP_GLOBAL = '__VELTORA__';

export type InvokeFn = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
export type UnlistenFn = () => void;
export type ListenFn = (event: string, handler: (event: { payload: unknown }) => void) => Promise<UnlistenFn>;

/** What the page reaches of the shell: command invocation and events. */
export interface DesktopApi {
  invoke: InvokeFn | null;
  listen: ListenFn | null;
}

declare global {
  // Set by an approval window of the desktop app before the page's scripts run.
  var __VELTORA_APPROVAL__: unknown;
}

function functionAt(owner: unknown, module: string, name: string): ((...args: never[]) => unknown) | null {
  if (owner === null || typeof owner !== 'object') return null;
  const part = (owner as Record<string, unknown>)[module];
  if (part === null || typeof part !== 'object') return null;
  const fn = (part as Record<string, unknown>)[name];
  return typeof fn === 'function' ? (fn as (...args: never[]) => unknown).bind(part) : null;
}

/** The shell's invoke and listen functions as the page finds them now; both
 *  null in a plain browser. */
export function findDesktopApi(scope: object = globalThis): DesktopApi {
  const root = (scope as Record<string, unknown>)[DESKTOP_GLOBAL];
  return {
    invoke: functionAt(root, 'core', 'invoke') as InvokeFn | null,
    listen: functionAt(root, 'event', 'listen') as ListenFn | null,
  };
}

/** The approval id when this page is an approval window: the page global
 *  when it is a positive whole number, else null. */
export function readApprovalId(): number | null {
  const id = globalThis.__VELTORA_APPROVAL__;
  return typeof id === 'number' && Number.isInteger(id) && id > 0 ? id : null;
}

/** The approval page's countdown text for the seconds left. */
export function countdownLabel(seconds: number): string {
  const n = Math.max(0, Math.ceil(seconds));
  return n === 0 ? 'Denying…' : `Denied automatically in ${n} s`;
}

export interface ActivityEntry {
  ts: number;
  kind: string;
  origin: string;
  detail: string;
}

/** This device's hosting as the shell reports it. */
export interface HostInfo {
  deviceId: string;
  password: string;
  sharing: boolean;
  serverUrl: string;
  autostart: boolean;
  registered: boolean;
  inSession: boolean;
  screenPermission: boolean;
  requireApproval: boolean;
  agentSession: string | null;
  activity: ActivityEntry[];
  agentActivity: ActivityEntry[];
  receivedDir: string;
  version: string;
  platform: string;
}

/** One enrolled agent credential, without its secret. */
export interface AgentInfo {
  id: string;
  name: string;
  scopes: string[];
  unattended: boolean;
  created: number;
  expires: number | null;
  expired: boolean;
}

/** One open connection request of an approval window. */
export interface ApprovalInfo {
  agent: string | null;
  deviceId: string;
  timeoutSecs: number;
}

export interface AgentRequest {
  name: string;
  scopes: string[];
  unattended: boolean;
  ttl: string;
}

export type AgentCreateResult = { code: string } | { error: string };

export type PermissionPane = 'screen' | 'accessibility';

/** The part of the viewer's settings the bridge exchanges with the shell. */
export interface ServerUrlSetting {
  setServerUrl(url: string): void;
}

export const POLL_INTERVAL_MS = 2000;
export const NOT_IN_APP = 'Only available in the Veltora app';

export interface DesktopBridgeDeps {
  invoke: InvokeFn | null;
  clock: Clock;
  cell: <T>(initial: T) => Cell<T>;
  settings: ServerUrlSetting;
  /** True in an approval window, which only answers its request. */
  approvalWindow: boolean;
}

function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

/**
 * The one way the page talks to the shell. In the main window it polls the
 * host status and the agent list and, after adopting the shell's signalling
 * address once, pushes the viewer's address back whenever it changes. Its
 * methods never reject: a failed command reads as null, except an agent
 * creation, whose text the AI access panel shows.
 */
export class DesktopBridge {
  readonly isDesktop: boolean;
  readonly info: Cell<HostInfo | null>;
  readonly agents: Cell<AgentInfo[]>;
  private syncedFlag = false;
  private readonly invokeFn: InvokeFn | null;

  constructor(private readonly deps: DesktopBridgeDeps) {
    this.invokeFn = deps.invoke;
    this.isDesktop = this.invokeFn !== null;
    this.info = deps.cell<HostInfo | null>(null);
    this.agents = deps.cell<AgentInfo[]>([]);
    if (!this.isDesktop || deps.approvalWindow) return;
    void this.refresh();
    // Lives as long as the page: a hidden main window keeps polling.
    deps.clock.setInterval(() => void this.refresh(), POLL_INTERVAL_MS);
  }

  /** Whether the shell's signalling address has been adopted (once per page). */
  get synced(): boolean {
    return this.syncedFlag;
  }

  async call<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T | null> {
    if (this.invokeFn === null) return null;
    try {
      const result = await (args === undefined ? this.invokeFn(command) : this.invokeFn(command, args));
      return (result ?? null) as T | null;
    } catch {
      return null;
    }
  }

  /** The viewer's effective signalling address changed (or was first read).
   *  Before adoption the shell's own address is still to be learnt, so
   *  nothing goes out. */
  serverUrlChanged(url: string): void {
    if (!this.syncedFlag || this.deps.approvalWindow) return;
    void this.call('set_server_url', { url });
  }

  approvalInfo(id: number): Promise<ApprovalInfo | null> {
    return this.call<ApprovalInfo>('approval_info', { id });
  }

  async approvalAnswer(id: number, allow: boolean): Promise<void> {
    await this.call('approval_answer', { id, allow });
  }

  async openReceivedFolder(): Promise<void> {
    await this.call('open_received_folder');
  }

  async refreshAgents(): Promise<void> {
    const list = await this.call<AgentInfo[]>('agent_list');
    if (list !== null) this.agents.set(list);
  }

  async createAgent(request: AgentRequest): Promise<AgentCreateResult> {
    if (this.invokeFn === null) return { error: NOT_IN_APP };
    let code: unknown;
    try {
      code = await this.invokeFn('agent_create', request as unknown as Record<string, unknown>);
    } catch (reason) {
      return { error: errorText(reason) };
    }
    await this.refreshAgents();
    return { code: String(code) };
  }

  async revokeAgent(id: string): Promise<void> {
    await this.call('agent_revoke', { id });
    await this.refreshAgents();
    await this.refresh();
  }

  async refresh(): Promise<void> {
    void this.refreshAgents();
    const record = await this.call<HostInfo>('host_info');
    if (record === null) return;
    if (!this.syncedFlag) {
      // Set before handing the address over, so that the change it causes is
      // sent back to the shell, which finds it unchanged.
      this.syncedFlag = true;
      this.deps.settings.setServerUrl(record.serverUrl);
    }
    this.info.set(record);
  }

  async setSharing(on: boolean): Promise<void> {
    await this.call('set_sharing', { on });
    await this.refresh();
  }

  async regeneratePassword(): Promise<void> {
    await this.call('regenerate_password');
    await this.refresh();
  }

  async setRequireApproval(on: boolean): Promise<void> {
    await this.call('set_require_approval', { on });
    await this.refresh();
  }

  async setAutostart(on: boolean): Promise<void> {
    await this.call('set_autostart', { on });
    await this.refresh();
  }

  async requestScreenPermission(): Promise<void> {
    await this.call('request_screen_permission');
    await this.refresh();
  }

  openSettings(pane: PermissionPane): void {
    void this.call('open_permission_settings', { pane });
  }
}
