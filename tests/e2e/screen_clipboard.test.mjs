// An agent's screenshot and clipboard operations on "ctl" end to end: the
// host's own X server is photographed, and its CLIPBOARD selection is read
// and set, with xclip as the other program on that display.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  connectViewer, openViewer, startBrowser, startHost, startRelay, startXvfb, waitConnected, waitFor,
} from './harness.mjs';
import { readClipboard, writeClipboard } from './x-tools.mjs';

async function agentSession(t, scopes) {
  const display = await startXvfb(t, '1280x720x24');
  const relay = await startRelay(t);
  const host = await startHost(t, relay, { display });
  const agent = await host.addAgent('e2e-desk', scopes);
  const { browser } = await startBrowser(t);
  const page = await openViewer(browser, relay);
  await connectViewer(page, { deviceId: host.deviceId, cred: agent.id, token: agent.token, headless: true });
  await waitConnected(page, host, ['ctl']);
  const call = (request) => Promise.race([
    page.evaluate((r) => window.viewer.ctl(r), request).then((answer) => answer.reply),
    sleep(60_000, undefined, { ref: false }).then(() => {
      throw new Error(`no reply to ${JSON.stringify(request)}\n--- host said:\n${host.child.output()}`);
    }),
  ]);
  return { display, host, call };
}

test('an agent takes a screenshot of the host\'s display and reads and sets its clipboard', async (t) => {
  const { display, host, call } = await agentSession(t, ['view', 'input']);

  const shot = await call({ op: 'screenshot', max_width: 640, quality: 300 });
  assert.equal(shot.ok, true, JSON.stringify(shot).slice(0, 300));
  assert.deepEqual([shot.format, shot.width, shot.height, shot.src_width, shot.src_height],
    ['jpeg', 640, 360, 1280, 720]);
  const jpeg = Buffer.from(shot.data, 'base64');
  assert.equal(jpeg.toString('base64'), shot.data, 'standard base64 with padding');
  assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8]);

  assert.deepEqual(await call({ op: 'clip_get' }), { id: 2, ok: true, text: '' });
  assert.deepEqual(await call({ op: 'clip_set', text: 'from the agent 🎉' }), { id: 3, ok: true });
  // The host keeps serving the text after the request is answered.
  assert.equal(await readClipboard(display), 'from the agent 🎉');
  assert.deepEqual(await call({ op: 'clip_get' }), { id: 4, ok: true, text: 'from the agent 🎉' });

  await writeClipboard(t, display, 'copied elsewhere');
  await waitFor(async () => (await call({ op: 'clip_get' })).text === 'copied elsewhere', {
    what: 'the other program\'s text',
  });

  const missing = await call({ op: 'clip_set' });
  assert.equal(missing.code, 'bad_request');
  assert.equal(missing.error, "'text' is required");

  const records = (await host.activity()).filter((entry) => entry.kind === 'agent');
  assert.deepEqual(records.map((entry) => [entry.origin, entry.detail]),
    [['e2e-desk', 'set clipboard (16 chars)']]);
});

test('without the scopes, the screen and the clipboard stay closed to an agent', async (t) => {
  const { call } = await agentSession(t, ['files']);
  const refusals = [
    [{ op: 'screenshot' }, 'view'],
    [{ op: 'clip_get' }, 'input'],
    [{ op: 'clip_set', text: 'x' }, 'input'],
  ];
  for (const [request, scope] of refusals) {
    const reply = await call(request);
    assert.equal(reply.code, 'scope', JSON.stringify(reply));
    assert.equal(reply.error, `this credential does not have the '${scope}' scope`);
  }
});
