// An AI agent's way in: its credential instead of the password, the "ctl"
// channel, and the headless flag that leaves the video out.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  connectViewer, openViewer, sendOn, startBrowser, startHost, startRelay, waitConnected, waitFor,
} from './harness.mjs';

const agent = {
  id: '0e2e7a11',
  name: 'e2e-agent',
  token: `vxk_${'5a'.repeat(24)}`,
  scopes: ['view', 'input'],
  unattended: true,
  created: 1_700_000_000,
  expires: null,
  deny: [],
};

const inputStarted = (entry) => entry.kind === 'agent' && entry.detail === 'mouse/keyboard input started';

const cases = [
  { headless: true, video: false },
  { headless: false, video: true },
];

for (const { headless, video } of cases) {
  const title = `an agent admitted with headless ${headless} gets ${video ? 'a' : 'no'} video section and "ctl"; `
    + 'its first input is recorded';
  test(title, async (t) => {
    const relay = await startRelay(t);
    const host = await startHost(t, relay);
    await host.writeAgents([agent]);
    const { browser } = await startBrowser(t);
    const page = await openViewer(browser, relay);

    await connectViewer(page, { deviceId: host.deviceId, cred: agent.id, token: agent.token, headless });
    const state = await waitConnected(page, host, ['input', 'sync', 'ctl']);

    assert.equal(/^m=video /m.test(state.offerSdp), video, state.offerSdp);
    const connected = (await host.activity()).filter((entry) => entry.kind === 'connected');
    assert.equal(connected.length, 1);
    assert.equal(connected[0].detail, 'AI agent e2e-agent; scopes: view,input');

    await sendOn(page, 'input', JSON.stringify({ t: 'mm', x: 0.5, y: 0.25 }));
    const started = await waitFor(async () => (await host.activity()).find(inputStarted), {
      what: () => `the agent's first input recorded\n--- host said:\n${host.child.output()}`,
    });
    assert.equal(started.origin, agent.name);
  });
}
