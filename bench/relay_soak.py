#!/usr/bin/python3
"""Soak of the signalling path under hostile clients, all on loopback.

While a legitimate viewer keeps asking the device for a challenge (connect,
then the host's auth_required) every 200 ms from an address of its own, the
script first opens sessions and abandons them:

  abandoned 200 viewers, one after another from one address, that prove the
            password, take the host's offer and vanish before ICE starts:
            each new one replaces the session of the one before, and the
            last session is ended by the host once it has not connected
            within its limit after the offer;

then throws at the relay, at the same time:

  wrong     1,000 wrong proofs, each over a connection of its own, all from one
            address (the host locks that address, then itself, out);
  idle      500 WebSockets that never send anything, spread over --spread
            addresses, held until the end;
  slow      500 connections that trickle their HTTP request one byte a second,
            spread the same way (the relay gives a request 10 s);
  crowd     200 WebSockets from one address (the relay admits 64 per address);
  unread    a client that never reads, sent 32 MiB by a host of the script's
            own (registered under another device id) until the relay drops it.

It prints the viewer's round trips and, before, between the stages and
after, the descriptors, threads and resident memory of the relay and the
host. "after" is taken once the last abandoned session has been ended.

By default it starts veltora-relay and veltora-host from the build directory
(the host with the test pattern, in a state directory of its own). To soak a
relay and host that already run, give --server and --device-id (and
--relay-pid / --host-pid for their figures).

  bench/relay_soak.py [--build build] [--server ws://127.0.0.1:8080/ws
                       --device-id 123456789 --relay-pid N --host-pid N]

Needs Debian's python3-websockets and python3-cryptography.
"""

import argparse
import asyncio
import hashlib
import hmac
import json
import multiprocessing
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

import websockets
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

VIEWER_SOURCE = '127.0.0.2'
WRONG_SOURCE = '127.0.0.10'
CROWD_SOURCE = '127.0.0.20'
UNREAD_SOURCE = '127.0.0.30'
FAKE_HOST_SOURCE = '127.0.0.31'
ABANDON_SOURCE = '127.0.0.40'
PASSWORD = 'soak password 1'
# The host's own limit for a session to connect after its offer, and a margin
# for the teardown of its peer connection.
CONNECT_LIMIT_S = 30


def spread_sources(prefix, count):
    return [f'{prefix}.{i}' for i in range(1, count + 1)]


def ws_message(kind, **fields):
    return json.dumps({'type': kind, **fields}, separators=(',', ':'))


def parse(text):
    try:
        return json.loads(text)
    except (ValueError, TypeError):
        return {}


def open_ws(url, source, **options):
    """Awaited: the open connection; in `async with`: closed at the block's end."""
    return websockets.connect(url, local_addr=(source, 0), compression=None, open_timeout=5,
                                    ping_interval=None, **options)


# -- Processes ---------------------------------------------------------------

def process_figures(pid):
    if pid is None:
        return None
    try:
        status = open(f'/proc/{pid}/status').read()
        descriptors = len(os.listdir(f'/proc/{pid}/fd'))
    except OSError:
        return None
    threads = int(re.search(r'^Threads:\s+(\d+)', status, re.M).group(1))
    rss_kb = int(re.search(r'^VmRSS:\s+(\d+)', status, re.M).group(1))
    return {'descriptors': descriptors, 'threads': threads, 'rss_mb': rss_kb / 1024}


class Child:
    """A process of ours whose output lines are kept."""

    def __init__(self, name, argv, env=None):
        self.name = name
        self.lines = []
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     errors='replace')

    async def wait_for(self, pattern, timeout=15):
        loop = asyncio.get_running_loop()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = await asyncio.wait_for(loop.run_in_executor(None, self.proc.stdout.readline), timeout)
            if not line:
                break
            self.lines.append(line.rstrip('\n'))
            match = re.search(pattern, line)
            if match:
                return match
        raise RuntimeError(f'{self.name} did not log {pattern!r}:\n' + '\n'.join(self.lines))

    def keep_reading(self):
        # Read on in the background so that the child never blocks on a full pipe.
        def pump():
            for line in self.proc.stdout:
                self.lines.append(line.rstrip('\n'))
        threading.Thread(target=pump, daemon=True).start()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


async def start_own(build):
    relay_bin = os.path.join(build, 'tools', 'veltora-relay')
    host_bin = os.path.join(build, 'tools', 'veltora-host')
    relay = Child('veltora-relay', [relay_bin, '--listen', '127.0.0.1:0'])
    port = (await relay.wait_for(r'listening on 127\.0\.0\.1:(\d+)')).group(1)
    relay.keep_reading()
    server = f'ws://127.0.0.1:{port}/ws'

    state = tempfile.mkdtemp(prefix='veltora-soak-')
    device_id = str(random.randrange(100_000_000, 1_000_000_000))
    env = {k: v for k, v in os.environ.items() if not k.startswith('VELTORA_') and k not in ('DISPLAY',)}
    env.update(VELTORA_STATE_DIR=state, VELTORA_DEVICE_ID=device_id, VELTORA_PASSWORD=PASSWORD,
               VELTORA_SERVER=server, VELTORA_STUN='stun:127.0.0.1:9')
    host = Child('veltora-host', [host_bin, '--test-pattern'], env)
    await host.wait_for(r'registered; waiting for a viewer')
    host.keep_reading()
    return relay, host, server, device_id, state


# -- The legitimate viewer ---------------------------------------------------

@dataclass
class Probe:
    times_ms: list = field(default_factory=list)
    at: list = field(default_factory=list)  # wall-clock start of each round trip, answered or not
    misses: int = 0
    missed_at: list = field(default_factory=list)
    errors: list = field(default_factory=list)


async def probe_loop(server, device_id, stop):
    probe = Probe()
    while not stop.is_set():
        started = time.monotonic()
        try:
            async with open_ws(server, VIEWER_SOURCE) as ws:
                await ws.send(ws_message('connect', device_id=device_id))
                while True:
                    reply = parse(await asyncio.wait_for(ws.recv(), 1.0))
                    if reply.get('type') == 'auth_required':
                        break
            probe.times_ms.append((time.monotonic() - started) * 1000)
            probe.at.append(time.time() - (time.monotonic() - started))
        except asyncio.TimeoutError:
            probe.misses += 1
            probe.missed_at.append(time.time() - (time.monotonic() - started))
        except Exception as e:  # noqa: BLE001 - every failure of the viewer counts
            probe.errors.append(f'{type(e).__name__}: {e}')
        await asyncio.sleep(0.2)
    return probe


def run_probe(server, device_id, stop, results):
    """The viewer in a process of its own, so that the attackers' work in this
    one never delays its measurements."""
    async def main():
        stopped = asyncio.Event()
        loop = asyncio.get_running_loop()
        loop.run_in_executor(None, lambda: (stop.wait(), loop.call_soon_threadsafe(stopped.set)))
        return await probe_loop(server, device_id, stopped)
    results.put(asyncio.run(main()))


# -- Attackers ---------------------------------------------------------------

async def wrong_proofs(server, device_id, count, concurrency):
    outcomes = {}
    queue = asyncio.Queue()
    for _ in range(count):
        queue.put_nowait(None)

    async def one():
        async with open_ws(server, WRONG_SOURCE) as ws:
            await ws.send(ws_message('connect', device_id=device_id))
            # The relay gives the host's one challenge to one client at a
            # time; a try that gets none within 2 s is given up.
            while parse(await asyncio.wait_for(ws.recv(), 2)).get('type') != 'auth_required':
                pass
            await ws.send(ws_message('auth', proof='0' * 64, cred='', headless=False))
            while True:
                reply = parse(await asyncio.wait_for(ws.recv(), 2))
                if reply.get('type') == 'error':
                    return re.sub(r'\d+s$', 'Ns', reply.get('message', ''))

    async def worker():
        while not queue.empty():
            queue.get_nowait()
            try:
                outcome = await one()
            except Exception as e:  # noqa: BLE001
                outcome = f'failed: {type(e).__name__}'
            outcomes[outcome] = outcomes.get(outcome, 0) + 1

    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return outcomes


async def hold_idle(server, sources, count, held):
    opened = refused = 0
    for i in range(count):
        try:
            held.append(await open_ws(server, sources[i % len(sources)]))
            opened += 1
        except Exception:  # noqa: BLE001
            refused += 1
    return {'open': opened, 'refused': refused}


async def slow_requests(port, sources, count):
    request = b'GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'

    async def one(source):
        try:
            reader, writer = await asyncio.open_connection('127.0.0.1', port, local_addr=(source, 0))
        except OSError:
            return 'refused'
        started = time.monotonic()
        try:
            for byte in request:
                writer.write(bytes([byte]))
                await writer.drain()
                try:
                    if await asyncio.wait_for(reader.read(1), 1.0) == b'':
                        return time.monotonic() - started
                except asyncio.TimeoutError:
                    pass
            return 'never cut'
        except (ConnectionError, OSError):
            return time.monotonic() - started
        finally:
            writer.close()

    results = await asyncio.gather(*(one(sources[i % len(sources)]) for i in range(count)))
    cut = [r for r in results if isinstance(r, float)]
    return {
        'cut': len(cut),
        'refused': results.count('refused'),
        'never cut': results.count('never cut'),
        'cut after s (median)': round(statistics.median(cut), 1) if cut else None,
    }


async def crowd(server, count, held):
    return await hold_idle(server, [CROWD_SOURCE], count, held)


def register_message(device_id, nonce):
    return f'veltor-register|{device_id}|{nonce}'.encode()


async def unread_client(server, total_bytes):
    """A host of ours floods a client that never reads; the relay should drop the client."""
    key = Ed25519PrivateKey.generate()
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
    device_id = str(random.randrange(100_000_000, 1_000_000_000))
    host = await open_ws(server, FAKE_HOST_SOURCE, max_size=None)
    await host.send(ws_message('register', device_id=device_id, public_key=public))
    nonce = parse(await host.recv())['nonce']
    await host.send(ws_message('register_proof', signature=key.sign(register_message(device_id, nonce)).hex()))
    assert parse(await host.recv()).get('type') == 'registered'

    # Reads one message at most, then lets TCP push back.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.bind((UNREAD_SOURCE, 0))
    sock.setblocking(False)
    port = int(server.split(':')[2].split('/')[0])
    await asyncio.get_running_loop().sock_connect(sock, ('127.0.0.1', port))
    client = await websockets.connect(server, sock=sock, compression=None, ping_interval=None, max_queue=1,
                                      read_limit=4096, max_size=None)
    await client.send(ws_message('connect', device_id=device_id))
    await host.recv()  # the forwarded connect
    await host.send(ws_message('auth_required', nonce='n'))
    # The client answers without reading; the relay passes the answer on
    # once the challenge has gone to the client, and the offer makes the
    # client the session's peer, which the host's candidates go to.
    while True:
        await client.send(ws_message('auth', proof='0' * 64, cred='', headless=False))
        try:
            if parse(await asyncio.wait_for(host.recv(), 1)).get('type') == 'auth':
                break
        except asyncio.TimeoutError:
            pass
    await host.send(ws_message('offer', sdp='v=0'))

    # Each message stays under the relay's 64 KiB limit on a message, so the
    # relay takes them all and the client's outbox is what fills.
    chunk = 60 * 1024
    sent = 0
    started = time.monotonic()
    while sent < total_bytes:
        await host.send(ws_message('ice', candidate='c' * chunk))
        sent += chunk
    # The relay has given up on the client once its connection ends, with
    # what was still buffered for it discarded.
    try:
        while True:
            await asyncio.wait_for(client.recv(), 10)
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        pass
    dropped = client.closed
    await client.close()
    await host.close()
    return {'sent MiB': sent >> 20, 'dropped': dropped, 'seconds': round(time.monotonic() - started, 1)}


def normalize(password):
    return ''.join(c for c in password if c.isascii() and c.isalnum()).upper()


async def abandoned_sessions(server, device_id, count, password):
    """Viewers that are admitted, take the offer and are gone. A try that
    gets no offer is made again."""
    key = normalize(password).encode()
    outcomes = {'offered': 0, 'tried again': 0, 'gave up': 0}
    for _ in range(count):
        for _attempt in range(10):
            async with open_ws(server, ABANDON_SOURCE) as ws:
                try:
                    await ws.send(ws_message('connect', device_id=device_id))
                    while (reply := parse(await asyncio.wait_for(ws.recv(), 5))).get('type') != 'auth_required':
                        pass
                    proof = hmac.new(key, reply['nonce'].encode(), hashlib.sha256).hexdigest()
                    await ws.send(ws_message('auth', proof=proof, cred='', headless=False))
                    while (reply := parse(await asyncio.wait_for(ws.recv(), 10))).get('type') not in ('offer', 'error'):
                        pass
                except (asyncio.TimeoutError, websockets.ConnectionClosed):
                    reply = {}
            if reply.get('type') == 'offer':
                outcomes['offered'] += 1
                break
            outcomes['tried again'] += 1
            wait = re.search(r'try again in (\d+)s', reply.get('message', ''))
            await asyncio.sleep(int(wait.group(1)) if wait else 0.2)
        else:
            outcomes['gave up'] += 1
    return outcomes


# -- Run ---------------------------------------------------------------------

def print_figures(title, relay_pid, host_pid):
    for name, pid in (('relay', relay_pid), ('host', host_pid)):
        figures = process_figures(pid)
        if figures:
            print(f'  {title:<7} {name:<6} descriptors {figures["descriptors"]:>5}  threads {figures["threads"]:>3}'
                  f'  resident {figures["rss_mb"]:6.1f} MB')


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build', default=os.path.join(REPO, 'build'))
    parser.add_argument('--server', help='the signalling URL of a relay that already runs')
    parser.add_argument('--device-id', help='a device registered with that relay')
    parser.add_argument('--relay-pid', type=int)
    parser.add_argument('--host-pid', type=int)
    parser.add_argument('--wrong', type=int, default=1000)
    parser.add_argument('--concurrency', type=int, default=8, help='wrong proofs under way at once')
    parser.add_argument('--idle', type=int, default=500)
    parser.add_argument('--slow', type=int, default=500)
    parser.add_argument('--crowd', type=int, default=200)
    parser.add_argument('--spread', type=int, default=10, help='addresses that share the idle and slow connections')
    parser.add_argument('--unread-mib', type=int, default=32)
    parser.add_argument('--abandoned', type=int, default=200)
    parser.add_argument('--password', default=PASSWORD, help='the access password of a host that already runs')
    args = parser.parse_args()

    own = None
    if args.server:
        if not args.device_id:
            parser.error('--server needs --device-id')
        server, device_id, relay_pid, host_pid = args.server, args.device_id, args.relay_pid, args.host_pid
    else:
        own = await start_own(args.build)
        relay, host, server, device_id, _ = own
        relay_pid, host_pid = relay.proc.pid, host.proc.pid
    port = int(server.split(':')[2].split('/')[0])

    print(f'soak of {server}, device {device_id}')
    print_figures('fresh', relay_pid, host_pid)
    # The first session starts what a host keeps for the rest of its life (the
    # WebRTC stack's threads, the pool for blocking work): one session, left
    # to end by the host's own limit, makes the starting level.
    await abandoned_sessions(server, device_id, 1, args.password)
    await asyncio.sleep(CONNECT_LIMIT_S + 5)
    print_figures('before', relay_pid, host_pid)

    context = multiprocessing.get_context('spawn')
    stop, probe_results = context.Event(), context.Queue()
    prober = context.Process(target=run_probe, args=(server, device_id, stop, probe_results))
    prober.start()
    held = []
    started = time.monotonic()
    abandoned = await abandoned_sessions(server, device_id, args.abandoned, args.password)
    abandoned_done = time.monotonic()
    abandoned_wall = time.time()
    print_figures('between', relay_pid, host_pid)
    results = await asyncio.gather(
        wrong_proofs(server, device_id, args.wrong, args.concurrency),
        hold_idle(server, spread_sources('127.0.1', args.spread), args.idle, held),
        slow_requests(port, spread_sources('127.0.2', args.spread), args.slow),
        crowd(server, args.crowd, held),
        unread_client(server, args.unread_mib << 20),
    )
    print_figures('during', relay_pid, host_pid)
    for ws in held:
        await ws.close()
    stop.set()
    probe = await asyncio.get_running_loop().run_in_executor(None, probe_results.get)
    prober.join()
    elapsed = time.monotonic() - started

    print(f'  abandoned {abandoned}')
    for name, result in zip(('wrong', 'idle', 'slow', 'crowd', 'unread'), results):
        print(f'  {name:<7} {result}')
    times = sorted(probe.times_ms)
    if times:
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
        print(f'  viewer  {len(times)} round trips over {elapsed:.0f} s: median {statistics.median(times):.1f} ms,'
              f' p99 {p99:.1f} ms, max {times[-1]:.1f} ms; {probe.misses} without an answer within 1 s;'
              f' {len(probe.errors)} failed')
        for stage, during in (('abandoned', lambda at: at < abandoned_wall), ('attacks', lambda at: at >= abandoned_wall)):
            part = sorted(ms for ms, at in zip(probe.times_ms, probe.at) if during(at))
            missed = sum(1 for at in probe.missed_at if during(at))
            if part:
                print(f'          during {stage}: {len(part)} round trips, median {statistics.median(part):.1f} ms,'
                      f' max {part[-1]:.1f} ms; {missed} without an answer within 1 s')
    for error in probe.errors[:5]:
        print(f'          {error}')

    # The relay sees the last connections end; the host ends the last
    # abandoned session once it is past its limit.
    await asyncio.sleep(max(3.0, abandoned_done + CONNECT_LIMIT_S + 5 - time.monotonic()))
    print_figures('after', relay_pid, host_pid)

    ok = probe.misses == 0 and not probe.errors and times and times[-1] < 1000
    if own:
        relay, host, _, _, state = own
        codes = (host.stop(), relay.stop())
        shutil.rmtree(state, ignore_errors=True)
        print(f'  exit    host {codes[0]}, relay {codes[1]}')
        dropped = [line for line in relay.lines if 'what it is sent' in line]
        print(f'  relay   {len(dropped)} peers dropped for not reading; {len(relay.lines)} log lines')
        unconnected = [line for line in host.lines if 'not connected' in line and 'after the offer' in line]
        ended = [line for line in host.lines if 'session ended; waiting for a viewer' in line]
        print(f'  host    {len(ended)} sessions ended, {len(unconnected)} of them for not connecting in time;'
              f' {len(host.lines)} log lines')
        ok = ok and codes == (0, 0) and len(unconnected) >= 1
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(asyncio.run(main()))
