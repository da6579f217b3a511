// A stand-in for the desktop shell in a plain Chromium page: the global
// object the shell places into its pages, answering the commands that the
// dashboard, the AI access panel and the approval page use from a state the
// test sets, and recording every invocation in `window.shell.calls`.

export const HOST_INFO = {
  deviceId: '482913775', password: 'K7QM2XPA', sharing: true, serverUrl: '', autostart: false,
  registered: true, inSession: false, screenPermission: true, requireApproval: false, agentSession: null,
  activity: [], agentActivity: [], receivedDir: '~/Downloads/Veltora', version: '0.1.1', platform: 'linux',
};

function standIn(initial) {
  const state = structuredClone(initial);
  const calls = [];
  const fail = (text) => Promise.reject(text);
  const commands = {
    host_info: () => (state.hostInfoFails ? fail('host info down') : { ...state.info }),
    agent_list: () => state.agents.map((a) => ({ ...a })),
    set_server_url: () => null,
    set_sharing: ({ on }) => { state.info.sharing = on; return null; },
    set_require_approval: ({ on }) => { state.info.requireApproval = on; return null; },
    set_autostart: ({ on }) => { state.info.autostart = on; return on; },
    regenerate_password: () => {
      state.info.password = state.nextPassword ?? 'N3WPASS9';
      return state.info.password;
    },
    open_received_folder: () => null,
    open_permission_settings: () => null,
    request_screen_permission: () => true,
    agent_create: (args) => {
      if (state.createError) return fail(state.createError);
      const now = Math.floor(Date.now() / 1000);
      const ttl = { '1h': 3600, '24h': 86_400, '7d': 604_800 }[args.ttl];
      state.agents.push({
        id: `a${String(state.agents.length).padStart(7, '0')}`, name: args.name.trim(), scopes: args.scopes,
        unattended: args.unattended, created: now, expires: ttl ? now + ttl : null, expired: false,
      });
      return state.code ?? 'vxk1.eyJjcmVkIjoiYTAifQ';
    },
    agent_revoke: ({ id }) => {
      const before = state.agents.length;
      state.agents = state.agents.filter((a) => a.id !== id && a.name !== id);
      return state.agents.length === before ? fail('that agent no longer exists') : null;
    },
    approval_info: ({ id }) => (state.approvals?.[id] ?? null),
    approval_answer: () => null,
  };
  window.shell = { state, calls };
  window.__VELTORA__ = {
    core: {
      invoke(command, args) {
        calls.push(args === undefined ? [command] : [command, args]);
        const run = commands[command];
        if (!run) return Promise.reject(`command ${command} not found`);
        try {
          return Promise.resolve(run(args ?? {}));
        } catch (e) {
          return Promise.reject(String(e));
        }
      },
    },
    event: { listen: () => Promise.resolve(() => {}) },
  };
  if (state.approvalId !== undefined) window.__VELTORA_APPROVAL__ = state.approvalId;
}

// Installs the stand-in before the page's scripts. `state`: info (merged
// over HOST_INFO), agents, approvals {id: ApprovalInfo}, approvalId,
// createError, code, nextPassword, hostInfoFails.
export async function installShell(page, state = {}) {
  await page.addInitScript(standIn, {
    agents: [], ...state, info: { ...HOST_INFO, ...(state.info ?? {}) },
  });
}

export function shellCalls(page, filter = () => true) {
  return page.evaluate(() => window.shell.calls).then((calls) => calls.filter(([command]) => filter(command)));
}

// The calls a person's actions caused, without the polling and the update
// service's own check.
export const notPolling = (command) => !['host_info', 'agent_list', 'set_server_url', 'update_check'].includes(command);
