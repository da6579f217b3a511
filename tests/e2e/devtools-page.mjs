// Pages of the desktop application driven over its web engine's DevTools
// port with the protocol's own Runtime.evaluate: the web engine refuses the
// browser-context set-up that playwright's connectOverCDP starts with, and
// evaluating in the page is all these tests need.
import { createRequire } from 'node:module';

import { defer, waitFor } from './harness.mjs';

// Playwright's own WebSocket client; Node 20 has none without a flag.
const { ws: WebSocket } = createRequire(import.meta.url)('playwright-core/lib/utilsBundle');

export class DevToolsPage {
  // The application's pages among the port's targets.
  static async all(port) {
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    return list.filter((target) => target.type === 'page' && target.url.startsWith('veltora://'));
  }

  static async open(target) {
    const socket = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      socket.once('open', resolve);
      socket.once('error', reject);
    });
    return new DevToolsPage(socket);
  }

  constructor(socket) {
    this.socket = socket;
    this.next = 1;
    this.waiting = new Map();
    socket.on('message', (data) => {
      const message = JSON.parse(data.toString());
      this.waiting.get(message.id)?.(message);
      this.waiting.delete(message.id);
    });
    // A page that goes away (its window closed) answers nothing more.
    socket.on('close', () => {
      for (const resolve of this.waiting.values()) resolve({ error: { message: 'the page went away' } });
      this.waiting.clear();
    });
  }

  // The value of `code`, a function (called without arguments) or an
  // expression; a promise is awaited.
  async evaluate(code) {
    const expression = typeof code === 'function' ? `(${code})()` : code;
    const id = this.next++;
    const answer = new Promise((resolve) => this.waiting.set(id, resolve));
    this.socket.send(JSON.stringify({ id, method: 'Runtime.evaluate',
      params: { expression, awaitPromise: true, returnByValue: true } }));
    const { result, error } = await Promise.race([answer, new Promise((resolve) => {
      setTimeout(() => resolve({ error: { message: `no answer to ${expression.slice(0, 80)}` } }), 30_000).unref();
    })]);
    if (error) throw new Error(error.message);
    if (result.exceptionDetails) {
      throw new Error(result.exceptionDetails.exception?.description ?? JSON.stringify(result.exceptionDetails));
    }
    return result.result.value;
  }

  // The click runs on the page's next turn: a button that closes its own
  // window (Allow, Deny) would otherwise take the evaluation's answer with it.
  click(selector) {
    return this.evaluate(`{
      const element = document.querySelector(${JSON.stringify(selector)});
      if (!element) throw new Error('nothing matches ' + ${JSON.stringify(selector)});
      setTimeout(() => element.click(), 0);
    }`);
  }

  text(selector) {
    return this.evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent.trim() ?? null`);
  }

  invoke(command, args) {
    return this.evaluate(`window.__VELTORA__.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`);
  }

  close() {
    this.socket.close();
  }
}

// The page whose global `__VELTORA_APPROVAL__` is `id` (null: window "main")
// once `ready` matches an element in it.
export async function appPage(app, id, ready) {
  return waitFor(async () => {
    for (const target of await DevToolsPage.all(app.port).catch(() => [])) {
      const candidate = await DevToolsPage.open(target).catch(() => null);
      if (!candidate) continue;
      const found = await candidate.evaluate(`(window.__VELTORA_APPROVAL__ ?? null) === ${JSON.stringify(id)}
        && document.querySelector(${JSON.stringify(ready)}) !== null`).catch(() => false);
      if (found) return candidate;
      candidate.close();
    }
    return null;
  }, { timeout: 30_000, what: () => `the page of ${id === null ? 'window "main"' : `request ${id}`}:\n${app.child.output()}` });
}

// Window "main"'s page once its page global is there, closed with the test.
export async function mainPage(t, app) {
  const page = await appPage(app, null, 'body');
  defer(t, () => page.close());
  await waitFor(() => page.evaluate('window.__VELTORA__ !== undefined'), { timeout: 20_000, what: 'the page global' });
  return page;
}
