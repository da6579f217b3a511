#!/usr/bin/python3
"""The relay's memory and connections under crowds of clients, on loopback.

Two cases against a veltora-relay of its own (from --build), each bounded in
time:

  memory       1,024 WebSockets from 16 addresses in networks of their own
               (64 each) each send one
               large message (just under 1 MiB, then again with 60 KiB) as part of a
               registration and hold their connection; the relay's resident
               memory is taken before, once every message was sent, and 3 s
               after all of them closed.
  connections  a device registers, then 66 addresses (each in a /24 of its
               own) open 64 idle WebSockets each, reopening any the relay
               closes, for 20 s. Meanwhile a new viewer and the device's host,
               reconnecting with its key, try every second: how many tries
               got an answer, and how long the first took.

  bench/relay_pressure.py [--build build]

Needs Debian's python3-websockets and python3-cryptography.
"""

import argparse
import asyncio
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_soak import Child, Ed25519PrivateKey, Encoding, PublicFormat, open_ws, parse, process_figures, \
    register_message, ws_message  # noqa: E402

import websockets  # noqa: E402


async def start_relay(build):
    relay = Child('veltora-relay', [os.path.join(build, 'tools', 'veltora-relay'), '--listen', '127.0.0.1:0'])
    port = (await relay.wait_for(r'listening on 127\.0\.0\.1:(\d+)')).group(1)
    relay.keep_reading()
    return relay, f'ws://127.0.0.1:{port}/ws'


def rss(relay):
    return process_figures(relay.proc.pid)['rss_mb']


# -- memory --------------------------------------------------------------------

async def large_message(server, source, size, sent, release):
    """Registers with a message padded to `size` and holds the connection."""
    try:
        ws = await open_ws(server, source, max_size=None)
    except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
        sent.append(False)
        return
    try:
        key = Ed25519PrivateKey.generate().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
        await ws.send(ws_message('register', device_id='555555555', public_key=key, pad='x' * size))
        try:
            await asyncio.wait_for(ws.recv(), 10)
            sent.append(True)
        except (asyncio.TimeoutError, websockets.exceptions.WebSocketException):
            sent.append(False)  # closed by the relay: the message was too large
        await release.wait()
    except websockets.exceptions.WebSocketException:
        sent.append(False)
    finally:
        try:
            await ws.close()
        except websockets.exceptions.WebSocketException:
            pass


async def memory_case(server, relay, size):
    before = rss(relay)
    sent, release = [], asyncio.Event()
    sources = [f'127.0.{40 + i}.1' for i in range(16)]  # 16 networks of their own
    tasks = [asyncio.create_task(large_message(server, sources[i % 16], size, sent, release)) for i in range(1024)]
    while len(sent) < len(tasks):
        await asyncio.sleep(0.1)
    peak = rss(relay)
    release.set()
    await asyncio.gather(*tasks)
    await asyncio.sleep(3)
    after = rss(relay)
    answered = sum(sent)
    print(f'  memory  {size // 1024} KiB x 1,024: {answered} answered within 10 s, {1024 - answered} not;'
          f' resident {before:.1f} MB before, {peak:.1f} MB with every message sent, {after:.1f} MB 3 s after')


# -- connections ---------------------------------------------------------------

async def register(server, source, key, device_id, timeout):
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
    ws = await asyncio.wait_for(open_ws(server, source), timeout)
    await ws.send(ws_message('register', device_id=device_id, public_key=public))
    nonce = parse(await asyncio.wait_for(ws.recv(), timeout))['nonce']
    await ws.send(ws_message('register_proof', signature=key.sign(register_message(device_id, nonce)).hex()))
    reply = parse(await asyncio.wait_for(ws.recv(), timeout))
    return ws, reply.get('type')


async def idle_socket(server, source, stop):
    while not stop.is_set():
        try:
            async with open_ws(server, source) as ws:
                await ws.wait_closed()
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
            await asyncio.sleep(0.2)


async def tries(name, attempt, stop, results):
    first = None
    answered = total = 0
    while not stop.is_set():
        started = time.monotonic()
        total += 1
        try:
            await attempt()
            answered += 1
            if first is None:
                first = time.monotonic() - started
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException, KeyError):
            pass
        await asyncio.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    results[name] = (answered, total, first)


async def connections_case(server, relay):
    key = Ed25519PrivateKey.generate()
    host, outcome = await register(server, '127.0.5.1', key, '246801357', 5)
    assert outcome == 'registered', outcome
    await host.close()  # the host's connection is lost; it will come back

    stop = asyncio.Event()
    idle = [asyncio.create_task(idle_socket(server, f'127.0.{10 + a}.1', stop)) for a in range(66) for _ in range(64)]
    await asyncio.sleep(5)  # the crowd gathers
    opened = process_figures(relay.proc.pid)['descriptors']

    async def viewer():
        async with open_ws(server, '127.0.6.1') as ws:
            await ws.send(ws_message('connect', device_id='246801357'))
            await asyncio.wait_for(ws.recv(), 2)

    async def host_back():
        ws, reply = await register(server, '127.0.5.1', key, '246801357', 2)
        await ws.close()
        if reply != 'registered':
            raise KeyError(reply)

    results = {}
    probes = [asyncio.create_task(tries('viewer', viewer, stop, results)),
              asyncio.create_task(tries('host', host_back, stop, results))]
    await asyncio.sleep(20)
    stop.set()
    await asyncio.gather(*probes)
    for task in idle:
        task.cancel()
    await asyncio.gather(*idle, return_exceptions=True)
    print(f'  crowd   66 addresses x 64 idle WebSockets: relay descriptors {opened} once gathered')
    for name in ('viewer', 'host'):
        answered, total, first = results[name]
        when = f'first after {first:.2f} s' if first is not None else 'none'
        print(f'  {name:7} {answered} of {total} tries answered ({when})')


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', default='build')
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))

    print(f'{time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}, load {os.getloadavg()[0]:.1f},'
          f' relay from {args.build}')
    for size in ((1 << 20) - 1024, 60 * 1024):
        relay, server = await start_relay(args.build)
        try:
            await memory_case(server, relay, size)
        finally:
            relay.stop()
    relay, server = await start_relay(args.build)
    try:
        await connections_case(server, relay)
    finally:
        code = relay.stop()
    print(f'  exit    relay {code}')
    return 0


if __name__ == '__main__':
    sys.exit(asyncio.run(main()))
