// The AI access panel's rules: scope and expiry choices, the name rule, the
// suggested name, the header chip and the expiry of a credential.

import { AgentInfo } from './bridge';

export interface ScopeChoice {
  key: string;
  label: string;
  help: string;
}

/** In the order of the form and of the list sent to the shell. */
export const SCOPES: readonly ScopeChoice[] = [
  { key: 'exec', label: 'Run commands', help: 'Install software, configure the device, run tests. The most powerful permission.' },
  {
    key: 'files',
    label: 'Read and write files',
    help: 'Any file this account can reach. It can change what runs at the next login (~/.profile, autostart), much like running commands.',
  },
  { key: 'view', label: 'See the screen', help: 'Screenshots of the main display.' },
  { key: 'input', label: 'Use mouse and keyboard', help: 'Click, type and use the clipboard.' },
];

export const EXPIRIES: readonly { value: string; label: string }[] = [
  { value: '1h', label: '1 hour' },
  { value: '24h', label: '24 hours' },
  { value: '7d', label: '7 days' },
  { value: 'never', label: 'Never' },
];

export function scopeLabel(key: string): string {
  return SCOPES.find((scope) => scope.key === key)?.label ?? key;
}

/** The picked scope keys in table order, whatever order they were ticked in. */
export function pickedScopes(picked: ReadonlySet<string>): string[] {
  return SCOPES.map((scope) => scope.key).filter((key) => picked.has(key));
}

const NAME_RULE = /^[A-Za-z0-9_-]{1,40}$/;

export function nameError(name: string, agents: readonly AgentInfo[]): string | null {
  const trimmed = name.trim();
  if (trimmed === '') return 'Give the agent a name';
  if (!NAME_RULE.test(trimmed)) return 'Use letters, digits, - or _ (up to 40)';
  if (agents.some((agent) => agent.name === trimmed)) return 'An agent with this name already exists';
  return null;
}

export function suggestName(agents: readonly AgentInfo[]): string {
  const taken = new Set(agents.map((agent) => agent.name));
  if (!taken.has('claude')) return 'claude';
  for (let n = 2; ; n += 1) {
    if (!taken.has(`claude-${n}`)) return `claude-${n}`;
  }
}

export type AgentTone = 'live' | 'ok' | 'off';

export function agentsStatus(agentSession: string | null, agents: readonly AgentInfo[]): { text: string; tone: AgentTone } {
  if (agentSession) return { text: `${agentSession} is connected`, tone: 'live' };
  const allowed = agents.filter((agent) => !agent.expired).length;
  if (allowed === 1) return { text: '1 agent allowed', tone: 'ok' };
  if (allowed > 1) return { text: `${allowed} agents allowed`, tone: 'ok' };
  return { text: 'No agents', tone: 'off' };
}

export function expiryText(expires: number | null, nowMs: number): string {
  if (expires === null) return 'Never expires';
  const d = expires - nowMs / 1000;
  if (d <= 0) return 'Expired';
  if (d < 90) return 'Expires in under a minute';
  if (d < 3600) return `Expires in ${Math.round(d / 60)} min`;
  if (d < 86_400) return `Expires in ${Math.round(d / 3600)} h`;
  return `Expires in ${Math.round(d / 86_400)} d`;
}

/** The host named by a connect code's server ("vxk1." and base64url JSON)
 *  when it is this computer only: 127.0.0.0/8, ::1 (also as a mapped IPv4
 *  address) or localhost. Null for a server others can reach, or a code that
 *  does not decode. */
export function loopbackServer(code: string): string | null {
  if (!code.startsWith('vxk1.')) return null;
  let host: string;
  try {
    const b64 = code.slice('vxk1.'.length).replace(/-/g, '+').replace(/_/g, '/');
    const bytes = Uint8Array.from(atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4)), (c) => c.charCodeAt(0));
    const server: unknown = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes))?.server;
    if (typeof server !== 'string') return null;
    // The URL parser writes every IPv4 form (127.1, 0x7f.0.0.1) as dotted decimal.
    host = new URL(server).hostname.toLowerCase();
  } catch {
    return null;
  }
  const bare = host.replace(/^\[(.*)\]$/, '$1').replace(/\.$/, '');
  if (bare === 'localhost' || bare.endsWith('.localhost')) return bare;
  if (/^127\.\d+\.\d+\.\d+$/.test(bare)) return bare;
  if (bare === '::1' || /^::ffff:7f[0-9a-f]{2}:[0-9a-f]{1,4}$/.test(bare)) return bare;
  return null;
}

/** The note beside a connect code whose server is this computer only. */
export function loopbackNote(host: string): string {
  return `This code names a server on this computer only (${host}); agents on other machines cannot reach it.`;
}
