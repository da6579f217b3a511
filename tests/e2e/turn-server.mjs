// A TURN server of the test's own: Debian's coturn on 127.0.0.1, with one
// long-term credential, a random listening port and relay port range, its
// state in a temporary folder; stopped when the test ends.
import { spawn } from 'node:child_process';
import { randomBytes, randomInt } from 'node:crypto';
import { createSocket } from 'node:dgram';
import { join } from 'node:path';

import { defer, tempDir, waitFor } from './harness.mjs';

const turnBin = process.env.VELTORA_TURNSERVER ?? 'turnserver';

// One STUN binding request; resolves when the server answers it.
function stunAnswers(port) {
  return new Promise((resolve) => {
    const socket = createSocket('udp4');
    const request = Buffer.concat([Buffer.from([0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42]), randomBytes(12)]);
    const done = (answered) => {
      clearTimeout(timer);
      socket.close();
      resolve(answered);
    };
    const timer = setTimeout(() => done(false), 200);
    socket.on('message', (reply) => done(reply.readUInt16BE(0) === 0x0101));
    socket.on('error', () => done(false));
    socket.send(request, port, '127.0.0.1');
  });
}

export async function startTurn(t) {
  const dir = await tempDir(t, 'veltora-e2e-turn-');
  const port = randomInt(20_000, 30_000);
  const relayFrom = randomInt(30_000, 59_000);
  const username = 'veltora';
  const credential = randomBytes(9).toString('base64url');
  const lines = [];
  const proc = spawn(turnBin, [
    '-n', '--verbose', '--no-cli', '--no-tls', '--no-dtls', '--fingerprint', '--lt-cred-mech', '--realm=veltora.test',
    `--user=${username}:${credential}`, '--listening-ip=127.0.0.1', `--listening-port=${port}`,
    '--relay-ip=127.0.0.1', `--min-port=${relayFrom}`, `--max-port=${relayFrom + 200}`,
    // Both peers are on this machine. Verbose: each allocation is logged.
    '--allow-loopback-peers',
    '--log-file=stdout', '--simple-log', `--pidfile=${join(dir, 'turn.pid')}`, `--db=${join(dir, 'turndb')}`,
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  for (const stream of [proc.stdout, proc.stderr]) stream.on('data', (chunk) => lines.push(String(chunk)));
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  defer(t, async () => {
    if (proc.exitCode === null) proc.kill('SIGTERM');
    await exited;
  });
  await waitFor(async () => {
    if (proc.exitCode !== null) throw new Error(`turnserver exited:\n${lines.join('')}`);
    return stunAnswers(port);
  }, { timeout: 10_000, what: () => `turnserver to answer on ${port}\n${lines.join('')}` });
  return {
    url: `turn:127.0.0.1:${port}?transport=udp`,
    username,
    credential,
    output: () => lines.join(''),
  };
}
