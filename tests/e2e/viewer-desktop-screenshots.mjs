// Not a test: screenshots of the screens that manage this device, with a
// stand-in for the desktop shell, at the main window's minimum (380 × 560)
// and default (1180 × 800) sizes and the approval window's 440 × 348, light
// and dark, for people to look at.
//
//   node tests/e2e/viewer-desktop-screenshots.mjs OUTDIR [name filter]
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { startBrowser } from './harness.mjs';
import { installShell } from './desktop-standin.mjs';
import { startViewerRelay } from './viewer-app.mjs';

const out = process.argv[2] ?? '/tmp/veltora-desktop-screens';
const only = process.argv[3] ?? '';
await mkdir(out, { recursive: true });

const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
const mainSizes = [['min', 380, 560], ['default', 1180, 800]];
const approvalSizes = [['window', 440, 348]];
const themes = ['light', 'dark'];
const now = Math.floor(Date.now() / 1000);

const agents = [
  { id: 'c1a0d2e3', name: 'claude', scopes: ['exec', 'files', 'view', 'input'], unattended: false, created: now - 4000, expires: now + 80_000, expired: false },
  { id: 'b0b0b0b0', name: 'nightly-build-runner', scopes: ['exec', 'files'], unattended: true, created: now - 9000, expires: null, expired: false },
  { id: 'd00dfeed', name: 'old-helper', scopes: ['view'], unattended: false, created: now - 900_000, expires: now - 3600, expired: true },
];
const activity = [
  { ts: now - 20, kind: 'connected', origin: '203.0.113.9:51234', detail: '' },
  { ts: now - 400, kind: 'agent_enrolled', origin: 'claude', detail: 'scopes: exec,files,view,input' },
  { ts: now - 5000, kind: 'wrong_password', origin: '198.51.100.7', detail: '' },
  { ts: now - 90_000, kind: 'approval_timeout', origin: '192.0.2.44', detail: '' },
];
const agentActivity = [
  { ts: now - 30, kind: 'agent', origin: 'claude', detail: 'exec apt-get install -y ripgrep' },
  { ts: now - 200, kind: 'agent', origin: 'claude', detail: 'screenshot 1568×882' },
];
const full = { agents, info: { activity, agentActivity, agentSession: 'claude', inSession: true } };

try {
  const relay = await startViewerRelay(t);
  const { browser } = await startBrowser(t);

  async function shot(name, sizes, shell, setup = async () => {}) {
    if (only && !name.includes(only)) return;
    for (const [size, width, height] of sizes) {
      for (const theme of themes) {
        const context = await browser.newContext({ viewport: { width, height }, colorScheme: theme, reducedMotion: 'reduce' });
        const page = await context.newPage();
        await page.addInitScript((th) => localStorage.setItem('veltora.settings.v1', JSON.stringify({ theme: th })), theme);
        await installShell(page, shell);
        try {
          await page.goto(relay.url);
          await setup(page, width);
          await sleep(400);
          await page.screenshot({ path: join(out, `${name}-${size}-${theme}.png`), fullPage: name.includes('full') });
        } catch (e) {
          console.error(`${name} ${size} ${theme}: ${e.message}`);
        }
        await context.close();
      }
    }
  }

  const cards = async (page) => {
    await page.waitForSelector('vx-ai-access section');
    await page.locator('vx-this-device').scrollIntoViewIfNeeded();
  };
  await shot('dashboard', mainSizes, full, async (page) => {
    await cards(page);
    await page.getByRole('button', { name: 'Show' }).click();
    await page.locator('vx-this-device summary').click();
    await page.locator('vx-this-device').evaluate((el) => el.scrollIntoView({ block: 'start' }));
  });
  await shot('dashboard-off', mainSizes, { info: { sharing: false, registered: false } }, async (page) => {
    await cards(page);
    await page.locator('vx-this-device').evaluate((el) => el.scrollIntoView({ block: 'start' }));
  });
  await shot('dashboard-macos', mainSizes, { info: { platform: 'macos', screenPermission: false, registered: false } }, async (page) => {
    await cards(page);
    await page.getByRole('button', { name: 'Generate a new password' }).click();
    await page.locator('vx-this-device .permissions').evaluate((el) => el.scrollIntoView({ block: 'end' }));
  });
  await shot('ai-panel', mainSizes, full, async (page) => {
    await cards(page);
    await page.getByRole('button', { name: 'Revoke access for claude' }).click();
    await page.locator('vx-ai-access summary').click();
    await page.locator('vx-ai-access').evaluate((el) => el.scrollIntoView({ block: 'start' }));
  });
  await shot('ai-form', mainSizes, { agents: agents.slice(0, 1), createError: "an agent named 'x' already exists (revoke it first)" }, async (page) => {
    await cards(page);
    await page.getByRole('button', { name: 'Add an AI agent' }).click();
    await page.locator('vx-ai-access vx-switch .row').click();
    await page.getByRole('button', { name: 'Create access' }).click();
    await page.locator('#agent-name').fill('my agent');
    await page.locator('vx-ai-access form').evaluate((el) => el.scrollIntoView({ block: 'start' }));
  });
  await shot('ai-created', mainSizes, { code: 'vxk1.eyJjcmVkIjoiOWYzYTEyYmMiLCJkZXZpY2UiOiI0ODI5MTM3NzUiLCJuYW1lIjoiY2xhdWRlIiwic2VydmVyIjoid3NzOi8vcmVsYXkuZXhhbXBsZS5jb20vd3MiLCJ0b2tlbiI6InZ4a18wMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYiLCJ2IjoxfQ' }, async (page) => {
    await cards(page);
    await page.getByRole('button', { name: 'Add an AI agent' }).click();
    await page.getByRole('button', { name: 'Create access' }).click();
    await page.waitForSelector('.result');
    await page.locator('vx-ai-access').evaluate((el) => el.scrollIntoView({ block: 'start' }));
  });
  // A code that names a server on this computer only: the note beside it.
  const loopbackCode = `vxk1.${Buffer.from(JSON.stringify({
    cred: '9f3a12bc', device: '482913775', name: 'claude', server: 'ws://127.0.0.1:8080/ws',
    token: `vxk_${'0123456789abcdef'.repeat(3)}`, v: 1,
  })).toString('base64url')}`;
  await shot('ai-created-loopback', mainSizes, { code: loopbackCode }, async (page) => {
    await cards(page);
    await page.getByRole('button', { name: 'Add an AI agent' }).click();
    await page.getByRole('button', { name: 'Create access' }).click();
    await page.waitForSelector('.loopback-note');
    await page.locator('vx-ai-access').evaluate((el) => el.scrollIntoView({ block: 'start' }));
  });
  await shot('home-full', mainSizes, full, cards);
  // The stand-in has no update commands: the page's own check fails, silently.
  await shot('settings-check-failed', mainSizes, full, async (page) => {
    await cards(page);
    await page.waitForFunction(() => window.shell.calls.some(([command]) => command === 'update_check'));
    await page.locator('button[aria-label="Settings"]').first().click();
    await page.locator('vx-settings-sheet .app-row').evaluate((el) => el.scrollIntoView({ block: 'end' }));
  });

  const approval = (info) => ({ approvalId: 1, approvals: { 1: info } });
  await shot('approval-person', approvalSizes, approval({ agent: null, deviceId: '482 913 775', timeoutSecs: 45 }),
    (page) => page.waitForSelector('vx-approve .badge'));
  await shot('approval-agent', approvalSizes, approval({ agent: 'nightly-build-runner-with-a-long-name', deviceId: '482 913 775', timeoutSecs: 45 }),
    (page) => page.waitForSelector('vx-approve .badge'));
  // A request already gone: the page stays in its loading state while the shell closes it.
  await shot('approval-loading', approvalSizes, { approvalId: 1, approvals: {} },
    (page) => page.waitForSelector('vx-approve h1'));
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
