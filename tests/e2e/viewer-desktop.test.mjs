// The screens that manage this device, in the built web interface in
// Chromium, with a stand-in for the desktop shell's global object: the
// this-device dashboard, the AI access panel and the approval page, and
// that none of them draws or invokes anything in a plain browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startBrowser, waitFor } from './harness.mjs';
import { installShell, notPolling, shellCalls } from './desktop-standin.mjs';
import { startViewerRelay } from './viewer-app.mjs';

const squash = (s) => s?.replace(/\s+/g, ' ').trim() ?? null;
const textOf = (page, selector) => page.locator(selector).first().textContent().then(squash);

// The page's clock is paused once `ready` shows, so timers move only when a
// test says; `tick` lets the page render after an action.
async function setup(t, { shell, size = { width: 1180, height: 800 }, path = '', ready } = {}) {
  const relay = await startViewerRelay(t);
  const { browser } = await startBrowser(t);
  const context = await browser.newContext({ viewport: size });
  t.after(() => context.close().catch(() => {}));
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: relay.url });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
  page.on('console', (m) => m.type() === 'error' && m.text().startsWith('ERROR') && problems.push(m.text()));
  if (shell) await installShell(page, shell);
  await page.clock.install();
  await page.goto(relay.url + path);
  if (ready) await page.waitForSelector(ready);
  await page.clock.pauseAt(Date.now() + 1000);
  await page.clock.runFor(100);
  // A timer that fires at the very end of a step renders in the next frame: one more.
  const tick = async (ms = 100) => {
    await page.clock.runFor(ms);
    await page.clock.runFor(20);
  };
  return { page, problems, relay, tick };
}

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
const button = (page, name) => page.getByRole('button', { name, exact: true });
const DEVICE = 'vx-this-device section';
const AI = 'vx-ai-access section';

test('in a plain browser the device cards draw nothing and the page never looks for the shell', async (t) => {
  const { page, problems, tick } = await setup(t, { ready: 'vx-connect .recents' });
  await tick(5000);
  assert.equal(await page.locator('vx-this-device section, vx-ai-access section').count(), 0);
  assert.deepEqual(problems, []);
});

test('the dashboard shows the identifier, hides and shows the password, copies both and confirms each copy',
  async (t) => {
    const { page, problems, tick } = await setup(t, { shell: {}, ready: DEVICE });
    assert.equal(await textOf(page, 'vx-this-device .chip'), 'Ready for connections');
    const values = () => page.locator('vx-this-device .value').allTextContents().then((v) => v.map(squash));
    assert.deepEqual(await values(), ['482 913 775', '••••-••••']);

    await button(page, 'Show').click();
    await tick();
    assert.deepEqual(await values(), ['482 913 775', 'K7QM-2XPA']);
    assert.equal(await button(page, 'Hide').getAttribute('aria-pressed'), 'true');

    await button(page, 'Copy device ID').click();
    await waitFor(async () => (await clipboard(page)) === '482913775', { what: 'the bare identifier copied' });
    await tick();
    const labels = () => page.locator('vx-this-device .icon-btn').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
    assert.deepEqual(await labels(), ['Copied', 'Copy password']);
    await tick(1000);
    await button(page, 'Copy password').click();
    await waitFor(async () => (await clipboard(page)) === 'K7QM-2XPA', { what: 'the formatted password copied' });
    // The confirmation moved to the password button and runs a full 1.6 s from there.
    await tick(1400);
    assert.deepEqual(await labels(), ['Copy device ID', 'Copied']);
    await tick(200);
    assert.deepEqual(await labels(), ['Copy device ID', 'Copy password']);
    assert.deepEqual(problems, []);
  });

test('at the window\'s narrowest, with a scroll bar, the dashboard keeps inside its border, its masked hyphen sits on the bullets\' middle, and every switch is drawn alike, without a tooltip',
  async (t) => {
    const { page, problems, tick } = await setup(t, { shell: { info: { inSession: true, requireApproval: true } },
      size: { width: 380, height: 560 }, ready: DEVICE });
    const measured = await page.evaluate((selector) => {
      const card = document.querySelector(selector);
      const box = card.getBoundingClientRect();
      const border = parseFloat(getComputedStyle(card).borderRightWidth);
      const outside = [...card.querySelectorAll('*')].filter((el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && (r.left < box.left + border - 0.5 || r.right > box.right - border + 0.5);
      }).map((el) => `${el.localName}.${el.className}`);

      // Where the hyphen's and a bullet's glyphs have their middle, from the
      // font's own measures and where each character is placed.
      const mask = card.querySelector('.hidden-pw');
      const walker = document.createTreeWalker(mask, NodeFilter.SHOW_TEXT);
      const chars = {};
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const ch of ['•', '-']) {
          const at = node.data.indexOf(ch);
          if (at < 0 || chars[ch]) continue;
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + 1);
          chars[ch] = { rect: range.getBoundingClientRect(), style: getComputedStyle(node.parentElement) };
        }
      }
      const middle = (ch) => {
        const { rect, style } = chars[ch];
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        ctx.textBaseline = 'alphabetic';
        const m = ctx.measureText(ch);
        const f = ctx.measureText('•-');
        // The baseline lies the font's ascent below the top of the character's box.
        const baseline = rect.top + f.fontBoundingBoxAscent;
        return baseline - (m.actualBoundingBoxAscent - m.actualBoundingBoxDescent) / 2;
      };
      return {
        scrollBar: innerWidth - document.documentElement.clientWidth,
        outside,
        maskText: mask.textContent,
        offset: middle('-') - middle('•'),
      };
    }, DEVICE);
    assert.ok(measured.scrollBar > 0, 'the page shows a classic scroll bar');
    assert.equal(measured.maskText, '••••-••••');
    const wrong = [
      ...measured.outside.map((what) => `${what} crosses the card's border`),
      ...(Math.abs(measured.offset) <= 1 ? [] : [`the hyphen's middle is ${measured.offset} px off the bullets'`]),
    ];

    // The dashboard's switches and the settings sheet's, on.
    await page.click('button[aria-label="Settings"]');
    await tick(400);
    const switches = await page.evaluate(() => [...document.querySelectorAll('vx-switch')].map((s) => ({
      title: s.querySelector('.title').textContent,
      tooltip: s.closest('[title]')?.getAttribute('title') ?? null,
      on: s.querySelector('input').checked,
      fill: getComputedStyle(s.querySelector('.track')).backgroundImage,
    })));
    assert.deepEqual(switches.map((s) => [s.title, s.on]), [['Allow remote access', true],
      ['Ask me before each connection', true], ['Start at login', false], ['Sync clipboard', true]]);
    for (const s of switches) {
      if (s.tooltip !== null) wrong.push(`${s.title}: a tooltip "${s.tooltip}"`);
      if (s.on && !s.fill.startsWith('linear-gradient(')) wrong.push(`${s.title}: on, filled with ${s.fill}`);
    }
    assert.deepEqual(wrong, []);
    assert.deepEqual(problems, []);
  });

test('a new password takes two presses within 3.5 s and shows at once when revealed', async (t) => {
  const { page, problems, tick } = await setup(t, { shell: { nextPassword: 'ZZ99YY88' }, ready: DEVICE });
  await button(page, 'Show').click();
  const newBtn = button(page, 'Generate a new password');
  await newBtn.click();
  await tick();
  assert.equal(squash(await newBtn.textContent()), 'Confirm');
  assert.match(await newBtn.getAttribute('class'), /\bdanger\b/);
  await tick(3400);
  assert.equal(squash(await newBtn.textContent()), 'New');
  assert.deepEqual(await shellCalls(page, notPolling), []);

  await newBtn.click();
  await tick(3000);
  await newBtn.click();
  await newBtn.click();
  await tick();
  assert.deepEqual(await shellCalls(page, (c) => c === 'regenerate_password'), [['regenerate_password']]);
  assert.equal(await textOf(page, 'vx-this-device .field:nth-of-type(2) .value'), 'ZZ99-YY88');
  // The third press armed the button again.
  assert.equal(squash(await newBtn.textContent()), 'Confirm');
  assert.deepEqual(problems, []);
});

test('each switch sends its new position, and the chip follows the host', async (t) => {
  const { page, problems, tick } = await setup(t, { shell: { info: { registered: false } }, ready: DEVICE });
  assert.equal(await textOf(page, 'vx-this-device .chip'), 'Connecting to server…');
  for (const title of ['Ask me before each connection', 'Start at login', 'Allow remote access']) {
    await page.locator('vx-switch', { hasText: title }).locator('.row').click();
    await tick();
  }
  assert.equal(await textOf(page, 'vx-this-device .chip'), 'Remote access off');
  assert.deepEqual(await shellCalls(page, notPolling), [
    ['set_require_approval', { on: true }], ['set_autostart', { on: true }], ['set_sharing', { on: false }],
  ]);
  const checked = await page.locator('vx-this-device input[role=switch]').evaluateAll((i) => i.map((x) => x.checked));
  assert.deepEqual(checked, [false, true, true]);

  await page.evaluate(() => Object.assign(window.shell.state.info, { sharing: true, inSession: true }));
  await tick(2000);
  assert.equal(await textOf(page, 'vx-this-device .chip'), 'Someone is connected');
  assert.equal(await page.locator('vx-this-device .chip').getAttribute('data-tone'), 'live');
  assert.deepEqual(await page.locator('vx-this-device input[role=switch]').evaluateAll((i) => i.map((x) => x.checked)),
    [true, true, true]);
  assert.deepEqual(problems, []);
});

test('the dashboard lists recent activity with labels, subjects and times, and opens the received folder',
  async (t) => {
    const at = (s) => Math.floor(Date.now() / 1000) - s;
    const { page, problems, tick } = await setup(t, {
      shell: {
        info: {
          activity: [
            { ts: at(10), kind: 'agent_enrolled', origin: 'claude-2', detail: 'scopes: view' },
            { ts: at(75), kind: 'denied', origin: 'abcdefghij', detail: '' },
            { ts: at(7300), kind: 'foo', origin: '', detail: '' },
          ],
        },
      },
      ready: DEVICE,
    });
    assert.equal(await textOf(page, 'vx-this-device summary'), '▸Recent activity3');
    await page.locator('vx-this-device summary').click();
    await tick();
    const lines = await page.locator('vx-this-device .log li').evaluateAll((lis) => lis.map((li) => ({
      text: li.querySelector('.what').textContent.replace(/\s+/g, ' ').trim(),
      when: li.querySelector('.when').textContent.trim(),
      tone: li.querySelector('.dot').dataset.tone,
    })));
    assert.deepEqual(lines, [
      { text: 'AI agent added · claude-2', when: 'just now', tone: 'ok' },
      { text: 'Connection declined · source abcdef', when: '1 min ago', tone: 'warn' },
      { text: 'foo', when: '2 h ago', tone: 'info' },
    ]);
    assert.equal(await page.locator('vx-this-device .folder').getAttribute('title'), '~/Downloads/Veltora');
    await button(page, 'Open the folder where received files are saved').click();
    await tick();
    assert.deepEqual(await shellCalls(page, notPolling), [['open_received_folder']]);
    // Not on macOS: no permission block.
    assert.equal(await page.locator('vx-this-device .permissions').count(), 0);
    assert.deepEqual(problems, []);
  });

test('an empty activity list and no received folder', async (t) => {
  const { page, problems, tick } = await setup(t, { shell: { info: { receivedDir: '' } }, ready: DEVICE });
  await page.locator('vx-this-device summary').click();
  await tick();
  assert.equal(await textOf(page, 'vx-this-device summary .count'), '0');
  assert.equal(await textOf(page, 'vx-this-device .log .empty'), 'Nobody has tried to connect yet.');
  assert.equal(await page.locator('vx-this-device .received').count(), 0);
  assert.deepEqual(problems, []);
});

test('the permission block shows on macOS while sharing, and each button opens its pane', async (t) => {
  const { page, problems, tick } = await setup(t, {
    shell: { info: { platform: 'macos', screenPermission: false } }, ready: 'vx-this-device [role=alert]',
  });
  await button(page, 'Grant access').click();
  await tick();
  await button(page, 'Open Settings').click();
  await button(page, 'Accessibility settings').click();
  await tick();
  assert.deepEqual(await shellCalls(page, notPolling), [
    ['request_screen_permission'], ['open_permission_settings', { pane: 'screen' }],
    ['open_permission_settings', { pane: 'accessibility' }],
  ]);
  await page.evaluate(() => { window.shell.state.info.sharing = false; });
  await tick(2000);
  assert.equal(await page.locator('vx-this-device .permissions').count(), 0);
  assert.deepEqual(problems, []);
});

const agentRows = (page) => page.locator('vx-ai-access .agent').evaluateAll((rows) => rows.map((r) => [
  r.querySelector('.agent-name').textContent.trim(),
  r.querySelector('.agent-meta').textContent.trim(),
  [...r.querySelectorAll('.pill')].map((p) => p.textContent.trim()),
  r.querySelector('button').textContent.trim(),
]));

test('the AI panel checks the name, sends the picked scopes in order and shows the command once', async (t) => {
  const { page, problems, tick } = await setup(t, {
    shell: { agents: [{ id: 'c1a0d2e3', name: 'claude', scopes: ['view'], unattended: false, created: 1, expires: null, expired: false }], code: 'vxk1.TESTCODE' },
    ready: AI,
  });
  assert.equal(await textOf(page, 'vx-ai-access .chip'), '1 agent allowed');
  await button(page, 'Add an AI agent').click();
  await tick();
  const name = page.locator('#agent-name');
  assert.equal(await name.inputValue(), 'claude-2');
  const create = button(page, 'Create access');
  for (const [typed, message] of [
    [' claude ', 'An agent with this name already exists'], ['my agent', 'Use letters, digits, - or _ (up to 40)'],
    ['   ', 'Give the agent a name'], ['', ''], ['Claude', ''],
  ]) {
    await name.fill(typed);
    await tick();
    assert.equal(await textOf(page, '#agent-name-error'), message, typed);
    assert.equal(await create.isDisabled(), message !== '' || typed === '', typed);
    assert.equal(await name.getAttribute('aria-invalid'), String(message !== ''), typed);
  }

  const scope = (label) => page.locator('.scope', { hasText: label }).locator('input');
  // Files reach what runs at the next login, and the form says so.
  assert.match(await textOf(page, '.scope:has-text("Read and write files")'),
    /can change what runs at the next login \(~\/\.profile, autostart\), much like running commands/);
  for (const label of ['Run commands', 'Read and write files', 'See the screen', 'Use mouse and keyboard']) {
    await scope(label).uncheck();
  }
  await tick();
  assert.equal(await create.isDisabled(), true);
  assert.equal(await page.locator('#agent-name-error').textContent(), '');
  await scope('Use mouse and keyboard').check();
  await scope('Run commands').check();
  await page.locator('vx-ai-access vx-switch .row').click();
  await tick();
  assert.match(await textOf(page, '.caution'), /^This agent will be able to run commands/);
  await page.selectOption('#agent-ttl', '7d');
  await name.fill('  build-bot ');
  await tick();
  await name.press('Enter');
  await tick();

  assert.deepEqual(await shellCalls(page, notPolling), [
    ['agent_create', { name: 'build-bot', scopes: ['exec', 'input'], unattended: true, ttl: '7d' }],
  ]);
  assert.equal(await textOf(page, '.result-title'), '“build-bot” can now connect');
  assert.equal(await textOf(page, '.command'), 'veltor add vxk1.TESTCODE');
  assert.equal(await button(page, 'Add an AI agent').count(), 0);
  assert.equal(await page.locator('vx-ai-access form').count(), 0);
  await button(page, 'Copy command').click();
  await waitFor(async () => (await clipboard(page)) === 'veltor add vxk1.TESTCODE', { what: 'the command copied' });
  await tick();
  assert.equal(await button(page, 'Copied').count(), 1);
  await tick(1800);
  assert.equal(await button(page, 'Copy command').count(), 1);

  assert.deepEqual(await agentRows(page), [
    ['claude', 'Never expires · Asks before connecting', ['See the screen'], 'Revoke'],
    ['build-bot', 'Expires in 7 d · Connects without asking', ['Run commands', 'Use mouse and keyboard'], 'Revoke'],
  ]);
  assert.equal(await textOf(page, 'vx-ai-access .chip'), '2 agents allowed');

  // Done forgets the code; the form opens again with the last choices and the next free name.
  await button(page, 'Done').click();
  await tick();
  assert.equal(await page.locator('.result').count(), 0);
  await button(page, 'Add an AI agent').click();
  await tick();
  assert.equal(await name.inputValue(), 'claude-2');
  assert.equal(await page.locator('#agent-ttl').inputValue(), '7d');
  assert.deepEqual(await page.locator('.scope input').evaluateAll((i) => i.map((x) => x.checked)), [true, false, false, true]);
  assert.equal(await page.locator('vx-ai-access input[role=switch]').isChecked(), true);
  assert.deepEqual(problems, []);
});

test('a refused creation shows the shell text unchanged and keeps the form', async (t) => {
  const refusal = "unknown scope 'View' (valid: view, input, files, exec)";
  const { page, problems, tick } = await setup(t, { shell: { createError: refusal }, ready: AI });
  assert.equal(await textOf(page, 'vx-ai-access .chip'), 'No agents');
  await button(page, 'Add an AI agent').click();
  await tick();
  await button(page, 'Create access').click();
  await tick();
  assert.equal(await textOf(page, '.form-error'), refusal);
  assert.equal(await page.locator('#agent-name').inputValue(), 'claude');
  await page.evaluate(() => { window.shell.state.createError = undefined; });
  await button(page, 'Create access').click();
  await tick();
  assert.equal(await page.locator('.result').count(), 1);
  assert.equal(await page.locator('.form-error').count(), 0);
  assert.deepEqual(problems, []);
});

test('revoking takes a confirmation per agent; another agent’s press moves it; the activity lists what agents did',
  async (t) => {
    const agent = (id, name, extra = {}) => ({ id, name, scopes: ['exec'], unattended: false, created: 1, expires: null, expired: false, ...extra });
    const { page, problems, tick } = await setup(t, {
      shell: {
        agents: [agent('aaaaaaaa', 'alpha'), agent('bbbbbbbb', 'beta'), agent('cccccccc', 'gamma', { expires: 5, expired: true })],
        info: {
          agentSession: 'alpha',
          agentActivity: [{ ts: Math.floor(Date.now() / 1000) - 300, kind: 'agent', origin: 'alpha', detail: 'exec ls -la' }],
        },
      },
      ready: 'vx-ai-access .agent',
    });
    assert.equal(await textOf(page, 'vx-ai-access .chip'), 'alpha is connected');
    assert.equal(await page.locator('.agent.expired').evaluate((r) => getComputedStyle(r).opacity), '0.6');
    assert.equal((await agentRows(page))[2][1], 'Expired · Asks before connecting');
    const revokeBtn = (name) => button(page, `Revoke access for ${name}`);
    const texts = async () => (await agentRows(page)).map((row) => row[3]);
    await revokeBtn('alpha').click();
    await tick();
    await revokeBtn('beta').click();
    await tick();
    assert.deepEqual(await texts(), ['Revoke', 'Confirm', 'Revoke']);
    await revokeBtn('beta').click();
    await tick();
    assert.deepEqual((await agentRows(page)).map((row) => row[0]), ['alpha', 'gamma']);
    assert.deepEqual(await shellCalls(page, (c) => c === 'agent_revoke'), [['agent_revoke', { id: 'bbbbbbbb' }]]);

    await revokeBtn('alpha').click();
    await tick(3500);
    assert.deepEqual(await texts(), ['Revoke', 'Revoke']);
    assert.equal((await shellCalls(page, (c) => c === 'agent_revoke')).length, 1);

    // A credential already gone: no error, the list simply refreshes.
    await page.evaluate(() => { window.shell.state.agents = window.shell.state.agents.filter((a) => a.name !== 'gamma'); });
    await revokeBtn('gamma').click();
    await revokeBtn('gamma').click();
    await tick();
    assert.deepEqual((await agentRows(page)).map((row) => row[0]), ['alpha']);

    await page.locator('vx-ai-access summary').click();
    await tick();
    const line = await page.locator('vx-ai-access .log li').evaluate((li) => [
      li.querySelector('.what').textContent.replace(/\s+/g, ' ').trim(), li.querySelector('.when').textContent.trim()]);
    assert.deepEqual(line, ['alpha exec ls -la', '5 min ago']);
    assert.deepEqual(problems, []);
  });

const APPROVAL = (approval) => ({ approvalId: 3, approvals: approval === undefined ? {} : { 3: approval } });
const APPROVAL_SIZE = { width: 440, height: 348 };

test('the approval page tells who asks and sends exactly one answer on double clicks and Escape', async (t) => {
  const cases = [
    ['a person, Allow twice then Escape', { agent: null, deviceId: '482 913 775', timeoutSecs: 45 },
      async (page) => { await button(page, 'Allow').dblclick(); await page.keyboard.press('Escape'); },
      'Someone wants to control this device', 'lock', true],
    ['an agent, Escape then Allow', { agent: 'build-bot', deviceId: '482 913 775', timeoutSecs: 45 },
      async (page) => { await page.keyboard.press('Escape'); await button(page, 'Allow').click({ force: true }); },
      'AI agent build-bot wants to connect', 'sparkles', false],
    ['an empty agent name, Enter on the focused Deny', { agent: '', deviceId: '482 913 775', timeoutSecs: 45 },
      async (page) => { await page.keyboard.press('Enter'); await page.keyboard.press('Enter'); },
      'Someone wants to control this device', 'lock', false],
    ['the close button', { agent: 'x', deviceId: '482 913 775', timeoutSecs: 45 },
      async (page) => { await button(page, 'Deny and close').click(); await button(page, 'Deny').click({ force: true }); },
      'AI agent x wants to connect', 'sparkles', false],
  ];
  for (const [name, approval, act, heading, icon, allow] of cases) {
    const { page, problems, tick } = await setup(t, { shell: APPROVAL(approval), size: APPROVAL_SIZE, ready: 'vx-approve .badge' });
    assert.equal(await page.title(), 'Veltora connection request', name);
    assert.equal(await textOf(page, 'vx-approve h1'), heading, name);
    assert.equal(await page.locator('vx-approve .badge.agent').count(), icon === 'sparkles' ? 1 : 0, name);
    assert.equal(await textOf(page, 'vx-approve .device'), 'This device · 482 913 775', name);
    // The interface's apostrophe is the typographic one.
    assert.doesNotMatch(await page.locator('vx-approve').innerText(), /'/, name);
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Deny', name);
    await act(page);
    await tick();
    assert.equal(await page.locator('vx-approve button:disabled').count(), 3, name);
    assert.deepEqual(await shellCalls(page), [['approval_info', { id: 3 }], ['approval_answer', { id: 3, allow }]], name);
    assert.deepEqual(problems, [], name);
  }
});

test('the approval page denies at once when the request is gone, and never polls', async (t) => {
  const { page, problems, tick } = await setup(t, { shell: APPROVAL(undefined), size: APPROVAL_SIZE, ready: 'vx-approve h1' });
  await tick(6000);
  assert.deepEqual(await shellCalls(page), [['approval_info', { id: 3 }], ['approval_answer', { id: 3, allow: false }]]);
  assert.deepEqual([await textOf(page, 'vx-approve h1'), await textOf(page, 'vx-approve p')], ['Connection request', 'Loading…']);
  assert.equal(await button(page, 'Allow').isDisabled(), true);
  assert.deepEqual(problems, []);
});

test('the approval countdown runs on the page clock and only informs', async (t) => {
  const { page, problems, tick } = await setup(t, {
    shell: APPROVAL({ agent: null, deviceId: '482 913 775', timeoutSecs: 30 }), size: APPROVAL_SIZE, ready: 'vx-approve .badge',
  });
  const label = () => textOf(page, 'vx-approve .timer .label');
  const fill = () => page.locator('vx-approve .fill').evaluate((f) => f.style.transform);
  // The page started before the clock was paused; count from its first tick on.
  const start = await page.evaluate(() => Date.now());
  await tick(300);
  assert.match(await label(), /^Denied automatically in (30|29) s$/);
  await tick(30_000);
  assert.equal(await label(), 'Denying…');
  assert.equal(await fill(), 'scaleX(0)');
  assert.ok(await page.evaluate(() => Date.now()) - start >= 30_000);
  assert.deepEqual(await shellCalls(page), [['approval_info', { id: 3 }]]);
  assert.deepEqual(problems, []);
});

test('the main window adopts the shell address once and sends the viewer’s address back on each change', async (t) => {
  const { page, problems, relay, tick } = await setup(t, { shell: { info: { serverUrl: 'ws://127.0.0.1:9/ws' } }, ready: DEVICE });
  await tick(4000);
  const pushes = () => shellCalls(page, (c) => c === 'set_server_url');
  assert.deepEqual(await pushes(), [['set_server_url', { url: 'ws://127.0.0.1:9/ws' }]]);
  // The page's test entry reaches the settings through window.vx.
  await page.evaluate(() => window.vx.settings.setServerUrl(''));
  await tick(2000);
  assert.deepEqual(await pushes(), [['set_server_url', { url: 'ws://127.0.0.1:9/ws' }], ['set_server_url', { url: relay.ws }]]);
  assert.deepEqual(problems, []);
});
