import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { plainCell } from '../src/app/core/cell';
import {
  AgentInfo, DesktopBridge, HostInfo, InvokeFn, NOT_IN_APP, countdownLabel, findDesktopApi, readApprovalId,
} from '../src/app/desktop/bridge';
import { FakeClock, settle } from './support/fake-clock';
import { wireFixture } from './support/wire';

const hostInfo = (fields: Partial<HostInfo> = {}): HostInfo => ({
  deviceId: '123456789', password: 'abcd2345', sharing: true, serverUrl: 'ws://shell.example/ws',
  autostart: false, registered: true, inSession: false, screenPermission: true, requireApproval: false,
  agentSession: null, activity: [], agentActivity: [], receivedDir: '~/Downloads', version: '0.1.1',
  platform: 'linux', ...fields,
});

const agent = (id: string, name: string): AgentInfo => ({
  id, name, scopes: ['view'], unattended: false, created: 1_700_000_000, expires: null, expired: false,
});

type Answer = unknown | ((args: Record<string, unknown> | undefined) => unknown);

/** A shell whose commands answer from a table: a value resolves, an Error
 *  instance or a `reject` entry rejects, a missing entry rejects the way the
 *  framework declines an unknown command. */
class FakeShell {
  readonly calls: { command: string; args: Record<string, unknown> | undefined; arity: number }[] = [];
  readonly answers = new Map<string, Answer>();
  readonly rejections = new Map<string, unknown>();

  readonly invoke: InvokeFn = (...params: [string, Record<string, unknown>?]) => {
    const [command, args] = params;
    this.calls.push({ command, args, arity: params.length });
    if (this.rejections.has(command)) return Promise.reject(this.rejections.get(command));
    if (!this.answers.has(command)) return Promise.reject(`command ${command} not found`);
    const answer = this.answers.get(command);
    return Promise.resolve(typeof answer === 'function' ? (answer as (a: unknown) => unknown)(args) : answer);
  };

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }

  reset(): void {
    this.calls.length = 0;
  }
}

/** The viewer's settings as far as the bridge sees them: an effective address
 *  that reports each change, as the page's reaction does. */
class FakeSettings {
  override: string | null = null;
  constructor(readonly defaultUrl: string, private readonly onChange: (url: string) => void) {}
  get serverUrl(): string {
    return this.override ?? this.defaultUrl;
  }
  setServerUrl(text: string): void {
    const before = this.serverUrl;
    const url = text.trim();
    this.override = url === '' || url === this.defaultUrl ? null : url;
    if (this.serverUrl !== before) this.onChange(this.serverUrl);
  }
  save(url: string): void {
    this.setServerUrl(url);
  }
}

function setup(options: { invoke?: boolean; approvalWindow?: boolean; defaultUrl?: string; shellDown?: boolean } = {}) {
  const shell = new FakeShell();
  shell.answers.set('host_info', hostInfo());
  if (options.shellDown) shell.rejections.set('host_info', 'down');
  shell.answers.set('agent_list', []);
  shell.answers.set('set_server_url', null);
  const clock = new FakeClock();
  let bridge: DesktopBridge | undefined;
  const settings = new FakeSettings(options.defaultUrl ?? 'ws://viewer.example/ws', (url) => bridge?.serverUrlChanged(url));
  bridge = new DesktopBridge({
    invoke: options.invoke === false ? null : shell.invoke,
    clock,
    cell: plainCell,
    settings,
    approvalWindow: options.approvalWindow ?? false,
  });
  // The page's reaction also runs once when it is set up.
  bridge.serverUrlChanged(settings.serverUrl);
  return { shell, clock, settings, bridge };
}

describe('findDesktopApi', () => {
  const invoke = () => Promise.resolve(null);
  const listen = () => Promise.resolve(() => {});
  it.each([
    ['no global object', {}, false, false],
    ['a global without the core module', { __VELTORA__: { event: { listen } } }, false, true],
    ['a core module whose invoke is not a function', { __VELTORA__: { core: { invoke: 'x' } } }, false, false],
    ['a global that is not an object', { __VELTORA__: 7 }, false, false],
    ['both functions', { __VELTORA__: { core: { invoke }, event: { listen } } }, true, true],
  ])('%s', (_name, scope, hasInvoke, hasListen) => {
    const api = findDesktopApi(scope);
    expect(api.invoke !== null).toBe(hasInvoke);
    expect(api.listen !== null).toBe(hasListen);
  });

  it('calls invoke on its own module, so a method that uses its receiver works', async () => {
    const core = { tag: 'core', invoke(this: { tag: string }) { return Promise.resolve(this.tag); } };
    const api = findDesktopApi({ __VELTORA__: { core } });
    await expect(api.invoke!('host_info')).resolves.toBe('core');
  });
});

describe('readApprovalId', () => {
  afterEach(() => {
    delete (globalThis as { __VELTORA_APPROVAL__?: unknown }).__VELTORA_APPROVAL__;
  });
  it.each([
    [7, 7], [1, 1], ['7', null], [0, null], [-1, null], [2.5, null], [Number.NaN, null], [Infinity, null],
    [undefined, null], [null, null],
  ])('global %s gives %s', (value, expected) => {
    globalThis.__VELTORA_APPROVAL__ = value;
    expect(readApprovalId()).toBe(expected);
  });
});

describe('countdownLabel', () => {
  it.each([
    [45, 'Denied automatically in 45 s'],
    [44.75, 'Denied automatically in 45 s'],
    [44, 'Denied automatically in 44 s'],
    [0.2, 'Denied automatically in 1 s'],
    [0, 'Denying…'],
    [-3, 'Denying…'],
  ])('%s seconds reads "%s"', (seconds, label) => {
    expect(countdownLabel(seconds)).toBe(label);
  });
});

describe('DesktopBridge in a plain browser', () => {
  it('invokes nothing, polls nothing and reports creation as app-only', async () => {
    const { bridge, clock, settings } = setup({ invoke: false });
    expect(bridge.isDesktop).toBe(false);
    expect(clock.pending()).toBe(0);
    settings.save('ws://other.example/ws');
    await bridge.refresh();
    await bridge.setSharing(false);
    await bridge.revokeAgent('a1b2c3d4');
    bridge.openSettings('screen');
    expect(await bridge.call('host_info')).toBeNull();
    expect(await bridge.approvalInfo(1)).toBeNull();
    expect(await bridge.createAgent({ name: 'bot', scopes: ['view'], unattended: false, ttl: 'never' }))
      .toEqual({ error: NOT_IN_APP });
    expect(bridge.info()).toBeNull();
    expect(bridge.agents()).toEqual([]);
    expect(bridge.synced).toBe(false);
  });
});

describe('DesktopBridge in an approval window', () => {
  it('never polls or pushes the address, yet answers its request', async () => {
    const { bridge, shell, clock, settings } = setup({ approvalWindow: true });
    shell.answers.set('approval_info', { agent: null, deviceId: '123 456 789', timeoutSecs: 45 });
    shell.answers.set('approval_answer', null);
    await clock.advance(10_000);
    settings.save('ws://other.example/ws');
    expect(shell.calls).toEqual([]);
    expect(await bridge.approvalInfo(3)).toEqual({ agent: null, deviceId: '123 456 789', timeoutSecs: 45 });
    await bridge.approvalAnswer(3, true);
    expect(shell.calls.map(({ command, args }) => [command, args])).toEqual([
      ['approval_info', { id: 3 }],
      ['approval_answer', { id: 3, allow: true }],
    ]);
  });

  it('reads a failed lookup as no request', async () => {
    const { bridge, shell } = setup({ approvalWindow: true });
    shell.rejections.set('approval_info', 'invalid args `id` for command `approval_info`');
    expect(await bridge.approvalInfo(3)).toBeNull();
  });
});

describe('DesktopBridge polling in the main window', () => {
  it('asks for the status at once and every 2 s, the agent list beside it', async () => {
    const { shell, clock } = setup();
    await settle();
    expect(shell.commands().filter((c) => c !== 'set_server_url')).toEqual(['agent_list', 'host_info']);
    shell.reset();
    await clock.advance(1999);
    expect(shell.calls).toEqual([]);
    await clock.advance(1);
    expect(shell.commands()).toEqual(['agent_list', 'host_info']);
    await clock.advance(4000);
    expect(shell.commands().filter((c) => c === 'host_info')).toHaveLength(3);
  });

  it('keeps the last record and list when the shell fails, and stores an empty list', async () => {
    const { bridge, shell, clock } = setup();
    shell.answers.set('agent_list', [agent('a1b2c3d4', 'bot')]);
    await clock.advance(2000);
    expect(bridge.info()?.deviceId).toBe('123456789');
    expect(bridge.agents()).toHaveLength(1);

    shell.rejections.set('host_info', 'boom');
    shell.rejections.set('agent_list', 'boom');
    await clock.advance(2000);
    expect(bridge.info()?.deviceId).toBe('123456789');
    expect(bridge.agents()).toHaveLength(1);

    shell.rejections.clear();
    shell.answers.set('agent_list', []);
    shell.answers.set('host_info', hostInfo({ sharing: false }));
    await clock.advance(2000);
    expect(bridge.agents()).toEqual([]);
    expect(bridge.info()?.sharing).toBe(false);
  });

  it('starts a poll every 2 s even while earlier answers are outstanding; the last to arrive wins', async () => {
    const { bridge, shell, clock } = setup();
    await settle();
    const pending: ((info: HostInfo) => void)[] = [];
    shell.answers.set('host_info', () => new Promise<HostInfo>((resolve) => pending.push(resolve)));
    await clock.advance(4000);
    expect(pending).toHaveLength(2);
    pending[1](hostInfo({ password: 'second00' }));
    await settle();
    pending[0](hostInfo({ password: 'first000' }));
    await settle();
    expect(bridge.info()?.password).toBe('first000');
  });
});

describe('DesktopBridge address exchange', () => {
  let env: ReturnType<typeof setup>;
  const pushes = () => env.shell.calls.filter((c) => c.command === 'set_server_url').map((c) => c.args?.['url']);

  beforeEach(() => {
    env = setup();
  });

  it('adopts the shell address once, sends it back once, then pushes every change', async () => {
    await settle();
    expect(env.settings.serverUrl).toBe('ws://shell.example/ws');
    expect(env.bridge.synced).toBe(true);
    expect(pushes()).toEqual(['ws://shell.example/ws']);

    // A later shell address is not copied back into the viewer.
    env.shell.answers.set('host_info', hostInfo({ serverUrl: 'ws://elsewhere.example/ws' }));
    await env.clock.advance(2000);
    expect(env.settings.serverUrl).toBe('ws://shell.example/ws');

    env.settings.save('WSS://Upper.example/ws');
    env.settings.save('');
    expect(pushes()).toEqual(['ws://shell.example/ws', 'WSS://Upper.example/ws', 'ws://viewer.example/ws']);
  });

  it('sends nothing before the first status arrives, whatever the user saves', async () => {
    env = setup({ shellDown: true });
    await settle();
    env.settings.save('ws://typed.example/ws');
    await env.clock.advance(2000);
    expect(pushes()).toEqual([]);
    expect(env.bridge.synced).toBe(false);

    env.shell.rejections.clear();
    await env.clock.advance(2000);
    // The first success replaces what the user typed with the shell's address.
    expect(env.settings.serverUrl).toBe('ws://shell.example/ws');
    expect(pushes()).toEqual(['ws://shell.example/ws']);
  });

  it('clears the override and sends nothing when the shell uses the viewer default', async () => {
    const defaults = setup({ defaultUrl: 'ws://shell.example/ws' });
    await settle();
    expect(defaults.settings.override).toBeNull();
    expect(defaults.bridge.synced).toBe(true);
    expect(defaults.shell.commands()).not.toContain('set_server_url');
  });
});

describe('DesktopBridge commands', () => {
  it('invokes commands without arguments with no argument object', async () => {
    const { bridge, shell } = setup({ approvalWindow: true });
    for (const command of ['regenerate_password', 'request_screen_permission', 'open_received_folder']) {
      shell.answers.set(command, null);
    }
    await bridge.regeneratePassword();
    await bridge.requestScreenPermission();
    await bridge.openReceivedFolder();
    const bare = shell.calls.filter((c) => c.command !== 'agent_list' && c.command !== 'host_info');
    expect(bare.map((c) => [c.command, c.arity])).toEqual([
      ['regenerate_password', 1], ['request_screen_permission', 1], ['open_received_folder', 1],
    ]);
  });

  it.each([
    ['setSharing', (b: DesktopBridge) => b.setSharing(false), 'set_sharing', { on: false }],
    ['setRequireApproval', (b: DesktopBridge) => b.setRequireApproval(true), 'set_require_approval', { on: true }],
    ['setAutostart', (b: DesktopBridge) => b.setAutostart(true), 'set_autostart', { on: true }],
    ['regeneratePassword', (b: DesktopBridge) => b.regeneratePassword(), 'regenerate_password', undefined],
    ['requestScreenPermission', (b: DesktopBridge) => b.requestScreenPermission(), 'request_screen_permission', undefined],
  ])('%s refreshes after the command, even when it fails', async (_name, act, command, args) => {
    const { bridge, shell } = setup({ approvalWindow: true });
    shell.rejections.set(command, 'refused');
    shell.answers.set('host_info', hostInfo({ requireApproval: true }));
    await act(bridge);
    expect(shell.calls.map((c) => c.command)).toEqual([command, 'agent_list', 'host_info']);
    expect(shell.calls[0].args).toEqual(args);
    expect(bridge.info()?.requireApproval).toBe(true);
  });

  it('opens a permission pane without waiting for the shell', () => {
    const { bridge, shell } = setup({ approvalWindow: true });
    shell.answers.set('open_permission_settings', () => new Promise(() => {}));
    expect(bridge.openSettings('accessibility')).toBeUndefined();
    expect(shell.calls).toEqual([{ command: 'open_permission_settings', args: { pane: 'accessibility' }, arity: 2 }]);
  });
});

describe('DesktopBridge agent credentials', () => {
  const request = { name: 'build-bot', scopes: ['exec', 'view'], unattended: true, ttl: '24h' };

  it('hands the request over unchanged and refreshes the list before returning the code', async () => {
    const { bridge, shell } = setup({ approvalWindow: true });
    shell.answers.set('agent_create', 'vxk1.abc');
    shell.answers.set('agent_list', [agent('a1b2c3d4', 'build-bot')]);
    const result = await bridge.createAgent(request);
    expect(result).toEqual({ code: 'vxk1.abc' });
    expect(bridge.agents().map((a) => a.name)).toEqual(['build-bot']);
    expect(shell.calls.map((c) => [c.command, c.args])).toEqual([
      ['agent_create', request], ['agent_list', undefined],
    ]);
  });

  it.each([
    ['the shell text unchanged', "an agent named 'build-bot' already exists (revoke it first)",
      "an agent named 'build-bot' already exists (revoke it first)"],
    ['an error object as its message', new Error('bridge gone'), 'bridge gone'],
    ['any other value as text', { code: 5 }, '{"code":5}'],
  ])('reports a failure with %s and keeps the list', async (_name, reason, text) => {
    const { bridge, shell } = setup({ approvalWindow: true });
    shell.rejections.set('agent_create', reason);
    expect(await bridge.createAgent(request)).toEqual({ error: text });
    expect(shell.commands()).toEqual(['agent_create']);
  });

  it('revokes quietly, then refreshes the list and the status in turn', async () => {
    const { bridge, shell } = setup({ approvalWindow: true });
    shell.rejections.set('agent_revoke', 'that agent no longer exists');
    await expect(bridge.revokeAgent('a1b2c3d4')).resolves.toBeUndefined();
    expect(shell.calls.map((c) => [c.command, c.args])).toEqual([
      ['agent_revoke', { id: 'a1b2c3d4' }], ['agent_list', undefined], ['agent_list', undefined],
      ['host_info', undefined],
    ]);
  });
});

// The argument records the shell's dispatch is checked against too: the
// shell reads each call's arguments as JSON text.
describe('the golden command arguments', () => {
  it.each<[string, (b: DesktopBridge) => Promise<unknown> | void]>([
    ['set_sharing', (b) => b.setSharing(true)],
    ['set_require_approval', (b) => b.setRequireApproval(false)],
    ['set_autostart', (b) => b.setAutostart(true)],
    ['set_server_url', (b) => b.serverUrlChanged('wss://relay.example.org/ws')],
    ['agent_create',
      (b) => b.createAgent({ name: 'build-bot', scopes: ['view', 'exec'], unattended: false, ttl: '7d' })],
    ['agent_revoke', (b) => b.revokeAgent('a1b2c3d4')],
    ['open_permission_settings', (b) => b.openSettings('screen')],
    ['approval_info', (b) => b.approvalInfo(3)],
    ['approval_answer', (b) => b.approvalAnswer(3, true)],
  ])('%s', async (command, act) => {
    const { bridge, shell } = setup();
    await settle();
    shell.answers.set(command, null);
    await act(bridge);
    await settle();
    const call = shell.calls.filter((c) => c.command === command).at(-1);
    expect(JSON.stringify(call?.args)).toBe(wireFixture(`shell/commands/${command}.json`));
  });
});
