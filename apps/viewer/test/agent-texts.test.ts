import { describe, expect, it } from 'vitest';

import {
  agentsStatus, expiryText, loopbackNote, loopbackServer, nameError, pickedScopes, scopeLabel, suggestName,
} from '../src/app/desktop/agent-texts';
import { AgentInfo } from '../src/app/desktop/bridge';

const agent = (name: string, expired = false): AgentInfo => ({
  id: name.padEnd(8, '0').slice(0, 8), name, scopes: ['view'], unattended: false, created: 0,
  expires: expired ? 1 : null, expired,
});

describe('nameError', () => {
  const agents = [agent('claude'), agent('old', true)];
  it.each([
    ['', 'Give the agent a name'],
    ['   ', 'Give the agent a name'],
    ['my agent', 'Use letters, digits, - or _ (up to 40)'],
    ['bot.1', 'Use letters, digits, - or _ (up to 40)'],
    ['zoë', 'Use letters, digits, - or _ (up to 40)'],
    ['a'.repeat(41), 'Use letters, digits, - or _ (up to 40)'],
    [' claude ', 'An agent with this name already exists'],
    ['old', 'An agent with this name already exists'],
    ['Claude', null],
    ['a'.repeat(40), null],
    ['build_bot-2', null],
  ])('"%s" gives %s', (name, message) => {
    expect(nameError(name, agents)).toBe(message);
  });
});

describe('suggestName', () => {
  it.each([
    [[], 'claude'],
    [['claude', 'claude-2'], 'claude-3'],
    [['claude-2'], 'claude'],
    [['claude', 'claude-3'], 'claude-2'],
    [['Claude'], 'claude'],
  ])('with %j suggests %s', (names, suggestion) => {
    expect(suggestName(names.map((n) => agent(n, n === 'claude-2')))).toBe(suggestion);
  });
});

describe('agentsStatus', () => {
  it.each([
    ['an agent in session wins', 'ops', [], 'ops is connected', 'live'],
    ['one live and one expired', null, [agent('a'), agent('b', true)], '1 agent allowed', 'ok'],
    ['two live', null, [agent('a'), agent('b')], '2 agents allowed', 'ok'],
    ['only expired', null, [agent('b', true)], 'No agents', 'off'],
    ['an empty session name', '', [], 'No agents', 'off'],
  ])('%s', (_name, session, agents, text, tone) => {
    expect(agentsStatus(session, agents)).toEqual({ text, tone });
  });
});

describe('expiryText', () => {
  const now = 1_700_000_000_000;
  it.each([
    [null, 'Never expires'], [0, 'Expired'], [-5, 'Expired'], [0.5, 'Expires in under a minute'],
    [89, 'Expires in under a minute'], [90, 'Expires in 2 min'], [149, 'Expires in 2 min'],
    [3599, 'Expires in 60 min'], [3600, 'Expires in 1 h'], [5400, 'Expires in 2 h'],
    [86_399, 'Expires in 24 h'], [86_400, 'Expires in 1 d'], [604_800, 'Expires in 7 d'],
  ])('%s s ahead reads "%s"', (ahead, text) => {
    expect(expiryText(ahead === null ? null : now / 1000 + ahead, now)).toBe(text);
  });
});

describe('scopes', () => {
  it('sends the picked scopes in the table order, whatever order they were ticked in', () => {
    expect(pickedScopes(new Set(['input', 'exec', 'view']))).toEqual(['exec', 'view', 'input']);
    expect(pickedScopes(new Set(['bogus']))).toEqual([]);
  });

  it('labels known scopes and shows unknown keys as they are', () => {
    expect(['exec', 'files', 'view', 'input', 'shell'].map(scopeLabel))
      .toEqual(['Run commands', 'Read and write files', 'See the screen', 'Use mouse and keyboard', 'shell']);
  });
});

describe('loopbackServer', () => {
  // A connect code as the host's store writes it: "vxk1." and unpadded
  // base64url of the compact JSON object with sorted keys.
  const code = (server: unknown) => {
    const json = JSON.stringify({
      cred: '0a1b2c3d', device: '123456789', name: 'claude', server, token: `vxk_${'ab'.repeat(24)}`, v: 1,
    });
    const b64 = btoa(String.fromCharCode(...new TextEncoder().encode(json)));
    return `vxk1.${b64.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')}`;
  };

  it.each([
    ['ws://127.0.0.1:8080/ws', '127.0.0.1'],
    ['wss://127.200.3.4/ws', '127.200.3.4'],
    ['ws://127.1/ws', '127.0.0.1'],
    ['ws://0x7f000001:9/ws', '127.0.0.1'],
    ['ws://LOCALHOST:8080/ws', 'localhost'],
    ['ws://localhost./ws', 'localhost'],
    ['ws://relay.localhost/ws', 'relay.localhost'],
    ['ws://[::1]:8080/ws', '::1'],
    ['ws://[0:0:0:0:0:0:0:1]/ws', '::1'],
    ['ws://[::ffff:127.0.0.1]/ws', '::ffff:7f00:1'],
  ])('%s names this computer only (%s)', (server, host) => {
    expect(loopbackServer(code(server))).toBe(host);
  });

  it.each([
    'wss://relay.example.org/ws',
    'ws://192.168.1.20:8080/ws',
    'ws://128.0.0.1/ws',
    'ws://10.127.0.1/ws',
    'ws://[::2]/ws',
    'ws://127.0.0.1.example.org/ws',
    'ws://localhost.example.org/ws',
    'ws://[::ffff:10.0.0.1]/ws',
  ])('%s is reachable from elsewhere', (server) => {
    expect(loopbackServer(code(server))).toBeNull();
  });

  it.each([
    ['no marker', code('ws://127.0.0.1/ws').slice('vxk1.'.length)],
    ['not base64', 'vxk1.@@@@'],
    ['not JSON', `vxk1.${btoa('127.0.0.1').replace(/=+$/, '')}`],
    ['no server', code(undefined)],
    ['a server that is no URL', code('127.0.0.1')],
  ])('a code with %s gives no note', (_, text) => {
    expect(loopbackServer(text)).toBeNull();
  });

  it('words the note with the host', () => {
    expect(loopbackNote('127.0.0.1')).toBe(
      'This code names a server on this computer only (127.0.0.1); agents on other machines cannot reach it.');
  });
});
