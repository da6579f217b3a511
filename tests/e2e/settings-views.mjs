// The update banner and the settings sheet as a person sees them: their
// texts, states and buttons read from the page's DOM, for the suites that
// drive them against a stand-in shell and against the real application.
import assert from 'node:assert/strict';

import { waitFor } from './harness.mjs';

// The banner's card, or null when none is drawn.
export function banner(page) {
  return page.evaluate(() => {
    const card = document.querySelector('vx-update-banner .card');
    if (card === null) return null;
    const fill = card.querySelector('.bar .fill');
    return {
      status: card.dataset.status,
      title: card.querySelector('.title')?.textContent.trim(),
      notes: card.querySelector('.notes')?.textContent.trim() ?? null,
      bar: fill === null ? null
        : card.querySelector('.bar').classList.contains('indeterminate') ? 'indeterminate' : fill.style.width,
      buttons: [...card.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') ?? b.textContent.trim()),
      live: card.closest('[role="status"]')?.getAttribute('aria-live') ?? null,
    };
  });
}

// The sheet's fields and its "App & updates" section (null when absent).
export function sheet(page) {
  return page.evaluate(() => {
    const dialog = document.querySelector('vx-settings-sheet dialog');
    const app = [...dialog.querySelectorAll('section')].find((s) => s.querySelector('h3')?.textContent === 'App & updates');
    const button = app?.querySelector('.app-row button');
    return {
      open: dialog.open,
      server: dialog.querySelector('#settings-server-url').value,
      serverInvalid: dialog.querySelector('#settings-server-url').getAttribute('aria-invalid'),
      serverError: dialog.querySelector('[role="alert"]')?.textContent.trim() ?? null,
      ice: [...dialog.querySelectorAll('.ice-row')].map((row) => [...row.querySelectorAll('input')].map((i) => i.value)),
      theme: [...dialog.querySelectorAll('[role="radio"]')].filter((b) => b.getAttribute('aria-checked') === 'true')
        .map((b) => b.textContent.trim()),
      app: app === undefined ? null : {
        version: app.querySelector('.version').textContent.trim(),
        state: app.querySelector('.state').textContent.trim(),
        button: button.textContent.trim(),
        primary: button.classList.contains('primary'),
        disabled: button.disabled,
      },
    };
  });
}

// The page draws a change with its next frame: polls `probe` until it gives
// `expected`, then fails with the last value it gave.
export async function soon(probe, expected, message, timeout = 10_000) {
  let last;
  const same = () => {
    try {
      assert.deepStrictEqual(last, expected);
      return true;
    } catch {
      return false;
    }
  };
  await waitFor(async () => {
    last = await probe();
    return same();
  }, { timeout }).catch(() => undefined);
  assert.deepEqual(last, expected, message);
}
