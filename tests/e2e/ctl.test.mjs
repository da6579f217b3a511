// The agent control channel end to end: an agent enrolled through the host's
// own credential store connects in headless Chromium and drives "ctl".
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtemp, readdir, readFile, rm, symlink } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  connectViewer, openViewer, startBrowser, startHost, startRelay, viewerState, waitConnected, waitFor,
} from './harness.mjs';

// An agent session with the given scopes; `call` sends one request and
// resolves with { reply, text, frames }.
async function agentSession(t, scopes) {
  const relay = await startRelay(t);
  const host = await startHost(t, relay);
  const agent = await host.addAgent('e2e-ctl', scopes);
  const { browser } = await startBrowser(t);
  const page = await openViewer(browser, relay);
  await connectViewer(page, { deviceId: host.deviceId, cred: agent.id, token: agent.token, headless: true });
  await waitConnected(page, host, ['input', 'sync', 'ctl']);
  // A request that gets no reply fails the test instead of holding it.
  const call = (request, options = {}) => Promise.race([
    page.evaluate(([r, o]) => window.viewer.ctl(r, o), [request, options]),
    sleep(60_000, undefined, { ref: false }).then(() => {
      throw new Error(`no reply to ${JSON.stringify(request).slice(0, 80)}\n--- host said:\n${host.child.output()}`);
    }),
  ]);
  return { host, agent, page, call };
}

async function scratchDir(t) {
  const dir = await mkdtemp(join(tmpdir(), 'veltora-e2e-ctl-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  return dir;
}

test('an agent drives files, commands and jobs over "ctl", each effect recorded, until its credential is revoked',
  async (t) => {
    const { host, agent, page, call } = await agentSession(t, ['files', 'exec']);
    const dir = await scratchDir(t);

    const { reply: hello } = await call({ op: 'hello' });
    assert.equal(hello.ok, true);
    assert.equal(hello.os, 'linux');
    assert.equal(hello.arch, 'x86_64');
    // The application's version, set once for the whole project.
    const cmake = await readFile(new URL('../../CMakeLists.txt', import.meta.url), 'utf8');
    assert.equal(hello.version, cmake.match(/^project\(veltora VERSION ([0-9.]+)/m)[1]);
    assert.equal(hello.agent, 'e2e-ctl');
    assert.deepEqual(hello.scopes, ['files', 'exec']);
    assert.equal(hello.device_id, host.deviceId);

    // Bytes of every value, written in a request cut into small frames and
    // read back in windows.
    const bytes = randomBytes(300_000);
    const file = join(dir, 'data.bin');
    const { reply: written } = await call(
      { op: 'fs_write', path: file, data: bytes.toString('base64') }, { chunk: 4096 });
    assert.equal(written.written, bytes.length, JSON.stringify(written));
    assert.deepEqual(await readFile(file), bytes);
    const parts = [];
    for (let offset = 0, eof = false; !eof;) {
      const { reply } = await call({ op: 'fs_read', path: file, offset });
      assert.equal(reply.ok, true, JSON.stringify(reply));
      parts.push(Buffer.from(reply.data, 'base64'));
      offset += reply.n;
      eof = reply.eof;
    }
    assert.deepEqual(Buffer.concat(parts), bytes);

    // More output than a reply keeps: the head, the marker, the tail.
    const command = "head -c 700000 /dev/zero | tr '\\0' a";
    // "sh" rather than the login shell, whose profile on a test machine may
    // take long (or wait on a lock of its own) before the command runs.
    const exec = await call({ op: 'exec', command, shell: 'sh' });
    assert.equal(exec.reply.exit_code, 0);
    assert.equal(exec.reply.truncated, true);
    assert.equal(exec.reply.stdout, `${'a'.repeat(131072)}\n[... 175712 bytes omitted ...]\n${'a'.repeat(393216)}`);
    assert.equal(exec.frames, Math.ceil(Buffer.byteLength(exec.text) / 16384));

    const { reply: spawned } = await call({ op: 'spawn', command: 'exec sleep 60', shell: 'sh' });
    assert.equal(spawned.ok, true, JSON.stringify(spawned));
    assert.equal((await call({ op: 'job', job: spawned.job })).reply.state, 'running');
    assert.equal((await call({ op: 'kill', job: spawned.job })).reply.job, spawned.job);
    const killed = await waitFor(async () => {
      const { reply } = await call({ op: 'job', job: spawned.job });
      return reply.state === 'exited' ? reply : null;
    }, { what: 'the killed job to end' });
    assert.equal(killed.signal, 9);
    assert.equal(killed.exit_code, null);

    const { reply: blocked } = await call({ op: 'exec', command: 'rm -rf ~' });
    assert.equal(blocked.code, 'denied');
    assert.equal(blocked.error, 'refused: recursive delete of a root/home directory');

    // Exactly these records: the admission, then one per effect and refusal,
    // nothing for reads, listings, the description or the job reads.
    const records = (await host.activity()).map((entry) => [entry.kind, entry.origin, entry.detail]);
    assert.equal(records[0][0], 'connected');
    assert.deepEqual(records.slice(1), [
      ['agent', 'e2e-ctl', `write ${file}`],
      ['agent', 'e2e-ctl', `exec: ${command}`],
      ['agent', 'e2e-ctl', `spawn job ${spawned.job}: exec sleep 60`],
      ['agent', 'e2e-ctl', `kill job ${spawned.job}`],
      ['agent', 'e2e-ctl', 'BLOCKED (recursive delete of a root/home directory): rm -rf ~'],
    ]);

    // Revoked while connected: the next request ends the session (its own
    // reply may or may not make it out before the channel closes).
    await host.revokeAgent(agent.name);
    void call({ op: 'ping' }).catch(() => {});
    await waitFor(async () => (await viewerState(page)).errors.includes('host: agent access was revoked'), {
      what: () => `the error "agent access was revoked"\n--- host said:\n${host.child.output()}`,
    });
  });

// Every process of this machine as { pid, ppid, name, state } from /proc.
async function processes() {
  const names = (await readdir('/proc')).filter((name) => /^\d+$/.test(name));
  const stats = await Promise.all(names.map((name) => readFile(`/proc/${name}/stat`, 'utf8').catch(() => null)));
  return stats.filter((stat) => stat !== null).map((stat) => {
    const close = stat.lastIndexOf(')');
    const [state, ppid] = stat.slice(close + 2).split(' ');
    return { pid: Number.parseInt(stat, 10), ppid: Number(ppid), name: stat.slice(stat.indexOf('(') + 1, close), state };
  });
}

// The process `root` and every process below it.
async function processTree(root) {
  const all = await processes();
  const tree = all.filter((p) => p.pid === root);
  for (let i = 0; i < tree.length; ++i) tree.push(...all.filter((p) => p.ppid === tree[i].pid));
  return tree;
}

// Whether process `pid` still runs (a zombie has ended).
async function running(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => null);
  return stat !== null && stat[stat.lastIndexOf(')') + 2] !== 'Z';
}

async function waitEnded(pids, what) {
  await waitFor(async () => (await Promise.all(pids.map(running))).every((alive) => !alive), {
    what: () => `${what} to end: ${pids.join(', ')}`,
  });
}

test('a kill, a time limit and the fork-bomb check leave no process of a command running', async (t) => {
  const { call } = await agentSession(t, ['exec']);
  // What a failed check would leave running; emptied once seen to end, so
  // that no id is signalled after it could belong to another process.
  const leftovers = [];
  t.after(() => leftovers.forEach((pid) => { try { process.kill(pid, 'SIGKILL'); } catch {} }));

  // The job's shell runs "sleep" as a child of its own, having more to do after it.
  const { reply: spawned } = await call({ op: 'spawn', command: 'cd ~ && sleep 300; echo done', shell: 'sh' });
  assert.equal(spawned.ok, true, JSON.stringify(spawned));
  leftovers.push(-spawned.pid);  // its group, should the job outlive a failed test
  let found = [];
  const tree = await waitFor(async () => {
    found = await processTree(spawned.pid);
    return found.some((p) => p.name === 'sleep') ? found.map((p) => p.pid) : null;
  }, { what: () => `the job to start sleep: ${JSON.stringify(found)}` });
  leftovers.push(...tree);
  assert.equal((await call({ op: 'kill', job: spawned.job })).reply.job, spawned.job);
  await waitEnded(tree, 'every process of the killed job');
  leftovers.length = 0;

  // A command over its time limit, with a child that would outlive its shell.
  const { reply: timed } = await call({ op: 'exec', command: 'sleep 300 & echo $!; wait', timeout_s: 1, shell: 'sh' });
  assert.equal(timed.timed_out, true, JSON.stringify(timed));
  const child = Number.parseInt(timed.stdout, 10);
  leftovers.push(child);
  await waitEnded([child], "the timed-out command's child");
  leftovers.length = 0;

  const { reply: bomb } = await call({ op: 'exec', command: 'b(){ b|b& };b', shell: 'sh' });
  assert.equal(bomb.code, 'denied');
  assert.equal(bomb.error, 'refused: looks like a fork bomb');
});

test('malformed frames and requests on "ctl" get their refusals and the host keeps serving', async (t) => {
  const { host, page, call } = await agentSession(t, ['files']);
  await page.evaluate(() => window.viewer.sendBytes('ctl', [0, 0, 0, 1]));  // no frame: ignored
  const cases = [
    { text: 'not json', code: 'bad_request', error: 'request is not valid JSON' },
    { text: '{"op":"ping"', code: 'bad_request', error: 'request is not valid JSON' },
    { text: [...Buffer.from('{"op":"ping","x":"'), 0xff, ...Buffer.from('"}')], code: 'bad_request',
      error: 'request is not valid JSON' },
    { text: '['.repeat(60000), code: 'bad_request', error: 'request is not valid JSON' },
    { text: '{"op":"fs_read","path":7}', code: 'bad_request', error: "'path' is required" },
    { text: '{"op":"exec","command":"true"}', code: 'scope', error: "this credential does not have the 'exec' scope" },
    { text: '{"op":"PING"}', code: 'unknown_op', error: "unknown operation 'PING'" },
    { text: '[1,2]', code: 'unknown_op', error: "unknown operation ''" },
  ];
  for (const c of cases) {
    const { reply } = await call(c.text);
    assert.deepEqual({ code: reply.code, error: reply.error, ok: reply.ok }, { code: c.code, error: c.error, ok: false },
      String(c.text).slice(0, 40));
  }

  // One byte over 4 MiB: refused with the request's id.
  const { reply: tooLarge } = await call(`{"op":"ping","pad":"${'p'.repeat(4 * 1024 * 1024)}"}`,
    { chunk: 60000, id: 4242 });
  assert.deepEqual(tooLarge, { code: 'too_large', error: 'request too large', id: 4242, ok: false });

  // Frames are binary: the WebRTC stack cuts text at a NUL byte, so a text
  // message is refused on the id it shows (flag 2 ends it, the id is "ABCD").
  const { reply: text } = await call({ op: 'ping' }, { asText: true, id: 0x41424344, lastFlag: 2 });
  assert.deepEqual(text,
    { code: 'bad_request', error: 'frames are binary messages: a text message is refused', id: 0x41424344, ok: false });
  const { reply: ping } = await call({ op: 'ping' }, { id: 0x41424344 });
  assert.equal(ping.ok, true);
  assert.ok(host.child.running());
});

test('an agent with only "files" reaches nothing of /proc, /sys or /dev/fd, and "exec" stays refused', async (t) => {
  const { host, agent, call } = await agentSession(t, ['files']);
  const dir = await scratchDir(t);
  await symlink('/proc/self', join(dir, 'to-self'));
  const pid = host.child.proc.pid;
  const paths = [
    '/proc/self/maps', '/proc/self/mem', '/proc/self/environ', '/proc/self', '/proc/thread-self/environ',
    `/proc/${pid}/mem`, `/proc/${pid}/environ`, `/proc/${pid}/root${dir}`, join(dir, 'to-self', 'environ'),
    '/dev/fd', '/dev/fd/0', '/proc/self/fd', '/sys/kernel', '/sys/kernel/uevent_seqnum', '/dev/null',
  ];
  const refusal = 'access to /proc, /sys and devices is refused: ';
  const replies = [];
  for (const path of paths) {
    for (const request of [
      { op: 'fs_read', path }, { op: 'fs_list', path }, { op: 'fs_stat', path },
      { op: 'fs_write', path, data: Buffer.alloc(8).toString('base64'), offset: 0 },
    ]) {
      const { reply, text } = await call(request);
      replies.push(text);
      assert.deepEqual({ code: reply.code, error: reply.error, ok: reply.ok },
        { code: 'denied', error: refusal + path, ok: false }, JSON.stringify(request));
    }
  }
  // Nothing of the host's secrets came out, and nothing was recorded.
  assert.ok(!replies.some((text) => text.includes('E2EPASS42') || text.includes(agent.token)));
  assert.deepEqual((await host.activity()).filter((entry) => entry.kind === 'agent'), []);

  const { reply: exec } = await call({ op: 'exec', command: 'true' });
  assert.equal(exec.code, 'scope');
  const { reply: listed } = await call({ op: 'fs_list', path: dir });
  assert.equal(listed.ok, true, JSON.stringify(listed));
});
