// Reading an X server of a test's own back: where the pointer is (xdotool)
// and which keys and buttons reach a window (xev), and its clipboard (xclip).
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';

import { waitFor } from './harness.mjs';

const run = promisify(execFile);

export async function pointer(display) {
  const { stdout } = await run('xdotool', ['getmouselocation'], { env: { ...process.env, DISPLAY: display } });
  const [, x, y] = stdout.match(/x:(\d+) y:(\d+)/);
  return { x: Number(x), y: Number(y) };
}

// An xev window at `geometry` (default 200x200 in the top left corner),
// reporting its key and button events.
export async function startXev(t, display, geometry = '200x200+0+0') {
  const proc = spawn('xev', ['-geometry', geometry, '-event', 'keyboard', '-event', 'button', '-event',
    'structure'], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, DISPLAY: display } });
  let output = '';
  proc.stdout.on('data', (chunk) => { output += chunk; });
  proc.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => proc.on('close', resolve));
  t.after(async () => {
    if (proc.exitCode === null) proc.kill();
    await exited;
  });
  await waitFor(() => /^MapNotify event/m.test(output), { timeout: 5_000, what: () => `xev's window:\n${output}` });
  return {
    output: () => output,
    // Key and button presses in order, with the pointer's place at each.
    presses: () => output.split(/\n\s*\n/).flatMap((block) => {
      const root = block.match(/root:\((\d+),(\d+)\)/);
      const where = root ? `${root[1]},${root[2]}` : '?';
      if (block.startsWith('KeyPress event')) return [`key ${block.match(/keysym 0x[0-9a-f]+, ([^)]+)\)/)[1]} @${where}`];
      if (block.startsWith('ButtonPress event')) return [`button ${block.match(/button (\d+)/)[1]} @${where}`];
      return [];
    }),
    // Key releases in order, by keysym name.
    releases: () => output.split(/\n\s*\n/).flatMap((block) =>
      block.startsWith('KeyRelease event') ? [block.match(/keysym 0x[0-9a-f]+, ([^)]+)\)/)[1]] : []),
  };
}

const xclipEnv = (display) => ({ ...process.env, DISPLAY: display });

/** The CLIPBOARD text of `display`, or null when nothing owns it. */
export async function readClipboard(display) {
  try {
    const { stdout } = await run('xclip', ['-o', '-selection', 'clipboard'], { env: xclipEnv(display), timeout: 5_000 });
    return stdout;
  } catch {
    return null;
  }
}

/** Makes xclip own the CLIPBOARD of `display` with `text`; it keeps serving
 *  it in the background until another client takes the selection over. */
export async function writeClipboard(t, display, text) {
  const proc = spawn('xclip', ['-i', '-selection', 'clipboard', '-quiet'], {
    stdio: ['pipe', 'ignore', 'ignore'], env: xclipEnv(display),
  });
  const exited = new Promise((resolve) => proc.on('close', resolve));
  t.after(async () => {
    if (proc.exitCode === null) proc.kill();
    await exited;
  });
  proc.stdin.end(text);
  await waitFor(async () => (await readClipboard(display)) === text, { timeout: 5_000, what: 'xclip to own the clipboard' });
}
