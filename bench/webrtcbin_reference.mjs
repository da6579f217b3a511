// The same Chromium against a plain GStreamer webrtcbin peer
// (bench/webrtcbin_peer.py), for the session benchmarks' same-run ratios.
// The page signals through a DevTools binding instead of the relay, and
// takes the viewer's steps: its peer connection is made when the offer
// arrives, the offer set, the answer made and set, candidates added as they
// come.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const script = join(dirname(fileURLToPath(import.meta.url)), 'webrtcbin_peer.py');
const BINDING = 'toReferencePeer';

// One peer process in its own process group; `listener` gets its messages.
function startPeer(args) {
  const proc = spawn('/usr/bin/python3', [script, ...args], { stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  const errors = [];
  const peer = {
    listener: () => {},
    send: (message) => proc.stdin.write(`${JSON.stringify(message)}\n`),
    output: () => errors.join('\n'),
    async stop() {
      proc.stdin.end();
      const timer = setTimeout(() => {
        try { process.kill(-proc.pid, 'SIGKILL'); } catch { /* already gone */ }
      }, 5_000);
      await exited;
      clearTimeout(timer);
    },
  };
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  createInterface({ input: proc.stdout }).on('line', (line) => peer.listener(JSON.parse(line)));
  createInterface({ input: proc.stderr }).on('line', (line) => errors.push(line));
  return peer;
}

// A fresh page of `context` wired to `peer` for one session; resolves once
// the page can take the offer.
async function sessionPage(context, peer) {
  const page = await context.newPage();
  await page.exposeBinding(BINDING, (_source, message) => peer.send(message));
  await page.evaluate((name) => {
    const marks = { offerAt: null, channelOpenAt: {}, channels: {}, waiting: [], pc: null };
    window.referenceMarks = marks;
    // One signalling message at a time, in arrival order, as the viewer does.
    let queue = Promise.resolve();
    window.fromReferencePeer = (message) => {
      if (message.offer) marks.offerAt = performance.now();
      queue = queue.then(async () => {
        if (message.offer) {
          const pc = new RTCPeerConnection();
          marks.pc = pc;
          pc.onicecandidate = ({ candidate }) => {
            if (candidate) window[name]({ ice: { candidate: candidate.candidate, sdpMLineIndex: candidate.sdpMLineIndex } });
          };
          pc.ondatachannel = ({ channel }) => {
            marks.channels[channel.label] = channel;
            channel.onopen = () => { marks.channelOpenAt[channel.label] = performance.now(); };
          };
          await pc.setRemoteDescription({ type: 'offer', sdp: message.offer });
          for (const candidate of marks.waiting.splice(0)) await pc.addIceCandidate(candidate);
          await pc.setLocalDescription(await pc.createAnswer());
          window[name]({ answer: pc.localDescription.sdp });
        } else if (message.ice) {
          if (marks.pc) await marks.pc.addIceCandidate(message.ice);
          else marks.waiting.push(message.ice);
        }
      });
    };
  }, BINDING);
  peer.listener = (message) => {
    if (message.offer || message.ice) page.evaluate((m) => window.fromReferencePeer(m), message).catch(() => {});
  };
  return page;
}

async function waitIn(page, peer, predicate, what) {
  try {
    await page.waitForFunction(predicate, undefined, { timeout: 20_000, polling: 10 });
  } catch (e) {
    throw new Error(`${what} did not happen with the plain webrtcbin peer: ${e.message}\n${peer.output()}`);
  }
}

async function endSession(page) {
  await page.evaluate(() => window.referenceMarks.pc?.close()).catch(() => {});
  await page.close();
}

// Set-ups against one plain webrtcbin sender process (the same video and
// channels as the host's): `session(context)` runs one in a fresh page and
// resolves with the ms from the offer's arrival to "input" and "sync" open.
export function plainSender() {
  const peer = startPeer(['send']);
  return {
    async session(context) {
      const page = await sessionPage(context, peer);
      try {
        peer.send({ start: true });
        await waitIn(page, peer, () => ['input', 'sync'].every((l) => window.referenceMarks.channelOpenAt[l]),
          'both channels open');
        return await page.evaluate(() => {
          const m = window.referenceMarks;
          return Math.max(m.channelOpenAt.input, m.channelOpenAt.sync) - m.offerAt;
        });
      } finally {
        await endSession(page);
      }
    },
    stop: () => peer.stop(),
  };
}

// `bytes` pushed from a fresh page of `context` into a plain webrtcbin
// receiver's one channel in 15,004-byte messages, paced as the viewer paces
// uploads (paused above 1 MiB waiting, resumed at 256 KiB): MB/s from the
// first message to the receiver's count of the last byte.
export async function plainUpload(context, bytes) {
  const total = Math.ceil(bytes / 15_004) * 15_004;
  const peer = startPeer(['receive', String(total)]);
  const page = await sessionPage(context, peer);
  try {
    const finished = new Promise((resolve) => {
      const signalling = peer.listener;
      peer.listener = (message) => {
        if (message.received !== undefined) resolve(Date.now());
        else signalling(message);
      };
    });
    peer.send({ start: true });
    await waitIn(page, peer, () => window.referenceMarks.channelOpenAt.sync, 'the channel open');
    const started = await page.evaluate(async (count) => {
      const channel = window.referenceMarks.channels.sync;
      channel.bufferedAmountLowThreshold = 262_144;
      const message = new Uint8Array(15_004);
      const t0 = Date.now();
      for (let sent = 0; sent < count; sent += message.length) {
        if (channel.bufferedAmount > 1_048_576) {
          await new Promise((resolve) => channel.addEventListener('bufferedamountlow', resolve, { once: true }));
        }
        channel.send(message);
      }
      return t0;
    }, total);
    return total / 1e6 / ((await finished - started) / 1000);
  } finally {
    await endSession(page);
    await peer.stop();
  }
}
