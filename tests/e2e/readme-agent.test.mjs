// The README's account of how an agent connects, checked by a client written
// from it alone (readme-agent.mjs) against a real host and relay: the connect
// string the host's store makes, the signalling, the "ctl" frames and the
// reply envelope.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startBrowser, startHost, startRelay, tempDir } from './harness.mjs';
import { installAgentClient } from './readme-agent.mjs';

async function clientPage(t, relay) {
  const { browser } = await startBrowser(t);
  const context = browser.contexts()[0] ?? await browser.newContext();
  const page = await context.newPage();
  await page.goto(relay.url);  // a loopback origin: WebCrypto is there
  await installAgentClient(page);
  return page;
}

// A call that gets no reply fails the test instead of holding it.
function caller(page, host) {
  return (request, options = {}) => Promise.race([
    page.evaluate(async ([r, o]) => {
      const reply = await window.readmeAgent.call(r, o);
      return { reply, frames: window.readmeAgent.replyFrames.get(reply.id) };
    }, [request, options]),
    sleep(60_000, undefined, { ref: false }).then(() => {
      throw new Error(`no reply to ${JSON.stringify(request).slice(0, 80)}\n--- host said:\n${host.child.output()}`);
    }),
  ]);
}

test('a client written from the README connects with a connect string and drives "ctl"', async (t) => {
  const relay = await startRelay(t);
  const host = await startHost(t, relay);
  const agent = await host.addAgent('readme-agent', ['files', 'exec']);
  const code = await host.connectString(agent.id);
  const page = await clientPage(t, relay);

  // A token that is not the credential's is refused with the README's text.
  const forged = await page.evaluate((c) => {
    const fields = JSON.parse(atob(c.slice(5).replace(/-/g, '+').replace(/_/g, '/')
      + '='.repeat((4 - ((c.length - 5) % 4)) % 4)));
    fields.token = `vxk_${'0'.repeat(48)}`;
    return `vxk1.${btoa(JSON.stringify(fields)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')}`;
  }, code);
  await assert.rejects(page.evaluate((c) => window.readmeAgent.connect(c), forged), /invalid password/);

  await page.evaluate((c) => window.readmeAgent.connect(c, { headless: true }), code);
  const call = caller(page, host);

  const { reply: hello } = await call({ op: 'hello' });
  assert.equal(hello.ok, true, JSON.stringify(hello));
  assert.equal(hello.id, 1);
  assert.equal(hello.agent, 'readme-agent');
  assert.deepEqual(hello.scopes, ['files', 'exec']);
  assert.equal(hello.device_id, host.deviceId);

  const dir = await tempDir(t, 'veltora-e2e-readme-');
  const { reply: exec } = await call({
    // "sh" rather than the login shell, whose profile on a test machine may
    // take long (or wait on a lock of its own) before the command runs.
    op: 'exec', command: 'printf "%s|" "$GREETING" "$(pwd)"; cat; exit 3', cwd: dir, env: { GREETING: 'héllo' },
    stdin: 'from stdin', timeout_s: 30, shell: 'sh',
  });
  assert.equal(exec.ok, true, JSON.stringify(exec));
  assert.equal(exec.stdout, `héllo|${dir}|from stdin`);
  assert.equal(exec.exit_code, 3);
  assert.equal(exec.signal, null);
  assert.equal(exec.timed_out, false);
  assert.equal(exec.truncated, false);

  // A request cut into many small frames, a reply that comes in several.
  const bytes = randomBytes(100_000);
  const file = join(dir, 'sub', 'data.bin');
  const { reply: written } = await call(
    { op: 'fs_write', path: file, data: bytes.toString('base64'), mkdirs: true }, { frameBytes: 1000 });
  assert.equal(written.ok, true, JSON.stringify(written));
  assert.equal(written.written, bytes.length);
  assert.deepEqual(await readFile(file), bytes);
  const { reply: read, frames } = await call({ op: 'fs_read', path: file });
  assert.equal(read.ok, true);
  assert.equal(read.eof, true);
  assert.equal(read.n, bytes.length);
  assert.deepEqual(Buffer.from(read.data, 'base64'), bytes);
  assert.ok(frames > 1, `the reply came in ${frames} frame(s)`);

  // Failures in the README's envelope, each with its request's id.
  const failures = [
    [{ op: 'fs_read', path: join(dir, 'missing') }, 'not_found'],
    [{ op: 'fs_read', path: dir }, 'is_dir'],
    [{ op: 'screenshot' }, 'scope'],
    [{ op: 'no_such_op' }, 'unknown_op'],
    [{ op: 'exec' }, 'bad_request'],
  ];
  for (const [request, code] of failures) {
    const { reply } = await call(request);
    assert.equal(reply.ok, false, JSON.stringify(reply));
    assert.equal(reply.code, code, JSON.stringify(reply));
    assert.equal(typeof reply.error, 'string');
    assert.equal(typeof reply.id, 'number');
  }
});
