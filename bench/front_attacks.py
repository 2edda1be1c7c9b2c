#!/usr/bin/python3
"""Attacks on the HTTP front and the events socket, with bounded counts, against the real program
(a server claimed by the stand-in cloud), printing what they measured. The bench runs in a network
namespace of its own: its lo carries 127.0.0.1 and the remote addresses 10.77.x.y, from which the
server sees clients that are not loopback peers; nothing leaves the namespace.

  sockets N      N authenticated events sockets held open while /healthz is probed
  handshakes N   N events sockets that never authenticate, held for the auth limit
  pingflood S    S sockets that send pings without reading the answers; the server's RSS
  bodies N       N clients trickling request bodies, on each route that takes one in turn
  trickle N      N connections, each a head announcing a body of
                 1,000 bytes and then a byte every 5 s (with --expect: "Expect: 100-continue" and
                 then silence)
  nonreading N   N connections that pipeline requests for the
                 landing page (more answers than the socket buffers hold) and never read them;
                 /v1/server is probed as well
  stalled N      N connections that each ask for a long direct-play file (66 MiB) and never
                 read it; /v1/server (answered on a handler thread) is probed as well, and the
                 server's threads are counted
  flood N        from each of --addresses remote addresses (10.77.1.1 on), N connections that
                 send POST /v1/libraries announcing a body of 1 MiB and then a byte every 5 s,
                 connecting again whenever the server ends one; /healthz and /v1/server are probed
                 from another remote address (10.77.1.250: what the per-address cap leaves other
                 clients) and from 127.0.0.1 (the loopback reserve) with a limit of 3 s, and the
                 fraction answered is printed with the load average
  jsonstall N    N owner connections, spread over --addresses remote addresses, that each ask for
                 the listing of a folder of --folders (20,000) folders (a JSON answer of about
                 9 MB) and never read it, held --seconds (20; 1 for clients that leave at once);
                 the server's RSS before, at its peak, and every 10 s for 60 s after they left
                 (goal: back within 64 MiB of the start), its threads, and /v1/server from another
                 remote address; --rounds repeats it
  slowreader N   a fill as flood's (N connections from each of --addresses, default 20) for
                 --seconds (90); 5 s into it, from remote addresses of their own: one client reads
                 the 66 MiB film steadily at 64 KiB/s, the owner reads the listing of 20,000
                 folders (9 MB of JSON) at 32 KiB/s, one sends /healthz requests whose heads take
                 5 s each, one reads 3 MiB of the film at 1 MiB/s and then stalls on the next
                 answer, and a fresh one stalls on the film: how long the readers kept their
                 answers and what they took, how the slow heads fared, and how long into their
                 stalls the server gave the stalled answers up; --wmem 16384 makes the server's
                 send buffers as small as on a slow link, --rcvbuf sets the readers' receive
                 buffers (0: the kernel's own; default: their rate)
  storm N        from each of --addresses remote addresses (default 4), N sockets (50) that each
                 connect, send a GET /healthz head, reset the connection (SO_LINGER 0) and connect
                 again, for --seconds (40); with --required plain HTTP from other hosts is refused
                 (the 426 path). /healthz is probed from 127.0.0.1 and, unless refused, from another
                 remote address, and the long film read from 127.0.0.1, each with a limit of 3 s
                 (goal: 90 %); the server's descriptors are sampled against its open-file limit
                 (--nofile sets it, e.g. 20000; goal: below a quarter of it, and never "Too many
                 open files")
  slowheads N    from each of --addresses remote addresses (default 20), N connections that each
                 send the start of a GET /healthz head and then a byte a second, connecting again
                 at once whenever the server ends one, for 5 + --seconds (60) s; from 5 s into it,
                 /healthz is probed from another remote address with a limit of 3 s (goal: 90 %
                 answered); then --relayed (560) such connections through the relay, from one
                 address, while relayed /healthz is probed the same way, with heads in one write
                 and in three (with --relayed 64: one client at the relayed heads' cap)

  front_attacks.py --server BUILD/orvo-server [--source SOURCE_DIR] ATTACK [COUNT]

/healthz is probed twice a second throughout; a probe passes when it answers 200 within 1 s.
The trickle, nonreading and stalled attacks come from --from (127.0.0.1; a 10.77.x.y address
makes them remote), the probes from 127.0.0.1. Every run starts a server of its own."""
import argparse
import asyncio
import base64
import json
import os
import resource
import socket
import struct
import subprocess
import sys
import time
import urllib.parse

from attack_common import (PROBE_LIMIT, REMOTE_NET, ROOT, Program, Prober, allowed_source, connect_from,
                           held_in_waves, http, in_own_netns, load_text, long_film_url, probed_by, remote,
                           rss_mib, tally, target_for, threads, trickle_until, wait_until)
from relay_attacks import Prober as RelayedProber, Relayed

WAVE = 200


def frame(opcode, payload=b""):
    """A masked client frame."""
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


async def ws_open(port):
    """A socket after its handshake: (status, reader, writer); reader and writer are None unless 101."""
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 30)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write((f"GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
        status = int(head.split()[1])
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
        return None, None, None
    if status != 101:
        writer.close()
        return status, None, None
    return status, reader, writer


async def read_frame(reader):
    """(opcode, payload) of the next server frame."""
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    return b0 & 0x0F, await reader.readexactly(n)


class PeakRss:
    """The server's resident memory and its thread count when made, and their peaks, sampled
    every 0.1 s until stopped (within a running event loop)."""

    def __init__(self, pid):
        self.pid = pid
        self.before = self.peak = rss_mib(pid)
        self.threads_before = self.threads_peak = threads(pid)
        self.task = asyncio.ensure_future(self.sample())

    async def sample(self):
        while True:
            self.peak = max(self.peak, rss_mib(self.pid))
            self.threads_peak = max(self.threads_peak, threads(self.pid))
            await asyncio.sleep(0.1)

    def text(self):
        return (f"RSS {self.before:.0f} MiB before, {self.peak:.0f} MiB peak; server threads {self.threads_before} "
                f"before, {self.threads_peak} peak")

    def stop(self):
        self.task.cancel()


async def with_probes(port, attack, paths=("/healthz",), source="127.0.0.1", limit=PROBE_LIMIT):
    probers = [Prober(port, path, source, limit) for path in paths]
    return (await probed_by(probers, attack), *probers)


async def small_window(source, port):
    """A connection from source with a small receive window, or None when none could be made."""
    try:
        return await connect_from(source, port, rcvbuf=4096)
    except (OSError, asyncio.TimeoutError):
        return None


async def sockets(p, count, hold):
    token = p.token("owner-1", "owner", "attack")

    async def one():
        status, reader, writer = await ws_open(p.port)
        if status != 101:
            return status, None
        writer.write(frame(1, json.dumps({"type": "auth", "token": token}).encode()))
        try:
            while True:
                op, payload = await asyncio.wait_for(read_frame(reader), 60)
                if op == 1 and json.loads(payload).get("type") == "ready":
                    return "ready", writer
                if op == 8:
                    return "closed", writer
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            return "no ready", writer

    # In waves that authenticate before the next opens, as clients do: a socket that has not
    # authenticated yet counts against its address's small allowance.
    results, prober = await with_probes(p.port, lambda: held_in_waves(one, count, WAVE, hold))
    ready = sum(1 for r, _ in results if r == "ready")
    print(f"sockets: {ready}/{count} authenticated and ready, held {hold} s; {prober.text()}")


async def handshakes(p, count, hold):
    async def attack():
        opened = await asyncio.gather(*(ws_open(p.port) for _ in range(count)))
        await asyncio.sleep(hold)
        for _, _, w in opened:
            if w:
                w.close()
        return opened

    opened, prober = await with_probes(p.port, attack)
    by = {}
    for status, _, _ in opened:
        by[status] = by.get(status, 0) + 1
    print(f"handshakes: {count} unauthenticated, answers {dict(sorted(by.items(), key=str))}, held {hold} s; "
          f"{prober.text()}")


async def pingflood(p, count, seconds):
    pid = p.server.pid
    ping = frame(9, b"p" * 125)
    batch = ping * 256

    async def flood():
        status, reader, writer = await ws_open(p.port)
        if status != 101:
            return status
        start = time.monotonic()
        try:
            while time.monotonic() < start + seconds:
                writer.write(batch)
                await writer.drain()
        except OSError:
            # The server reset the connection; what it sent before is lost with the reset.
            return f"reset by the server after {time.monotonic() - start:.1f} s of pings"
        # Now read what came back: the answers, then how the server closed.
        pongs = 0
        try:
            while True:
                op, payload = await asyncio.wait_for(read_frame(reader), 30)
                if op == 10:
                    pongs += 1
                elif op == 8:
                    code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                    return f"closed {code} after {pongs} pongs"
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            return f"ended without a close after {pongs} pongs"
        finally:
            writer.close()

    rss = PeakRss(pid)
    outcomes, prober = await with_probes(p.port, lambda: asyncio.gather(*(flood() for _ in range(count))))
    await asyncio.sleep(3)
    rss.stop()
    after = rss_mib(pid)
    print(f"pingflood: {count} sockets for {seconds} s: {sorted(set(map(str, outcomes)))}; RSS {rss.before:.0f} MiB "
          f"before, {rss.peak:.0f} MiB peak, {after:.0f} MiB 3 s after; {prober.text()}")


# Every route whose handler reads a request body, with whether it needs the owner's token.
BODY_ROUTES = [
    ("POST", "/v1/auth/local-token", False),
    ("POST", "/v1/setup/claim/start", False),
    ("POST", "/v1/setup/claim", False),
    ("POST", "/v1/setup/owner-token", False),
    ("POST", "/v1/playback/decisions", True),
    ("POST", "/v1/playback/sessions", True),
    ("POST", "/v1/timeline", True),
    ("PUT", "/v1/items/1/rating", True),
    ("PUT", "/v1/items/1/streams", True),
    ("POST", "/v1/items/1/subtitles", True),
    ("POST", "/v1/libraries", True),
    ("PATCH", "/v1/libraries/1", True),
    ("POST", "/v1/items/1/analyze", True),
    ("PUT", "/v1/items/1/match", True),
    ("PATCH", "/v1/prefs", True),
    ("POST", "/v1/now-playing/x/command", True),
    ("POST", "/v1/tasks/optimize/run", True),
]


async def bodies(p, count, seconds):
    token = p.token("owner-1", "owner", "attack")

    async def trickle(method, path, bearer):
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", p.port), 30)
        except (OSError, asyncio.TimeoutError):
            return "no connection"
        auth = f"Authorization: Bearer {token}\r\n" if bearer else ""
        writer.write(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}Content-Type: application/json\r\n"
                     f"Content-Length: 4096\r\n\r\n{{".encode())
        until = time.monotonic() + seconds
        try:
            while time.monotonic() < until:
                await asyncio.sleep(1)
                writer.write(b" ")
                await writer.drain()
            return "held"
        except OSError:
            return "closed by the server"
        finally:
            writer.close()

    for method, path, bearer in BODY_ROUTES:
        outcomes, prober = await with_probes(
            p.port, lambda: asyncio.gather(*(trickle(method, path, bearer) for _ in range(count))))
        by = {}
        for o in outcomes:
            by[o] = by.get(o, 0) + 1
        print(f"bodies: {count} trickling {method} {path} for {seconds} s: {by}; {prober.text()}", flush=True)


async def trickle(p, count, seconds, source, expect):
    """Heads that announce a body which then comes a byte every 5 s (or, with expect, never)."""
    head = (f"POST /v1/auth/local-token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"{'Expect: 100-continue' + chr(13) + chr(10) if expect else ''}Content-Length: 1000\r\n\r\n").encode()

    async def one():
        try:
            reader, writer = await asyncio.open_connection(sock=await connect_from(source, p.port))
        except (OSError, asyncio.TimeoutError):
            return "no connection"
        start = time.monotonic()
        until = start + seconds
        try:
            writer.write(head)
            await writer.drain()
            while time.monotonic() < until:
                try:
                    # The server's side: "100 Continue", or the end of the connection.
                    got = await asyncio.wait_for(reader.read(256), 5)
                    if not got:
                        return f"closed by the server within {int((time.monotonic() - start) // 10 * 10 + 10)} s"
                except asyncio.TimeoutError:
                    pass
                if not expect:
                    writer.write(b" ")
                    await writer.drain()
            return "held to the end"
        except OSError:
            return f"closed by the server within {int((time.monotonic() - start) // 10 * 10 + 10)} s"
        finally:
            writer.close()

    async def attack():
        return await asyncio.gather(*(one() for _ in range(count)))

    outcomes, prober = await with_probes(p.port, attack)
    kind = "Expect: 100-continue and silence" if expect else "a byte every 5 s"
    print(f"trickle: {count} connections from {source}, {kind}, for {seconds} s: {tally(outcomes)}; "
          f"{prober.text()}", flush=True)


async def nonreading(p, count, seconds, source):
    """Connections that pipeline requests and never read; each gets a small receive window."""
    request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

    async def one():
        s = await small_window(source, p.port)
        if s is None:
            return "no connection"
        try:
            # The server stops taking requests once its answers back up: the rest waits here.
            await asyncio.wait_for(asyncio.get_running_loop().sock_sendall(s, request * 2000), seconds)
            await asyncio.sleep(seconds)
            return "all requests sent"
        except asyncio.TimeoutError:
            return "requests backed up"
        except OSError:
            return "closed by the server"
        finally:
            s.close()

    print(f"nonreading: {count} connections from {source} pipelining / unread for {seconds} s: "
          f"{await unread(p, one, count)}", flush=True)


async def unread(p, one, count):
    """Runs count clients at once while /healthz and /v1/server are probed; what they came to."""
    rss = PeakRss(p.server.pid)
    outcomes, health, server = await with_probes(p.port, lambda: asyncio.gather(*(one() for _ in range(count))),
                                                 ("/healthz", "/v1/server"))
    rss.stop()
    return f"{tally(outcomes)}; {rss.text()}; {health.text()}; {server.text()}"


# The other clients of a flood: a remote one (its share of the places left beside the
# attackers' cap) and a local one (the loopback reserve).
FLOOD_PROBE_FROM = remote(249)
FLOOD_PROBE_LIMIT = 3.0
FILL_HEAD = (b"POST /v1/libraries HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             b"Content-Length: 1048576\r\n\r\n{")


def flood_sources(addresses):
    return [remote(i) for i in range(addresses)]


async def fill(p, count, sources, until, opened):
    """count trickling POST /v1/libraries connections from each of the sources until the time until."""
    async def one(source):
        async def connect():
            return await asyncio.open_connection(sock=await connect_from(source, p.port))
        await trickle_until(connect, FILL_HEAD, until, opened)

    return await asyncio.gather(*(one(s) for s in sources for _ in range(count)))


def fill_text(count, sources, seconds, opened):
    return (f"{count} trickling POST /v1/libraries connections from each of {len(sources)} addresses "
            f"{sources[0]}..{sources[-1]} for {seconds} s ({opened[0]} connections made, answers "
            f"{dict(sorted(opened[1].items()))})")


def flood_probers(p):
    return [Prober(p.port, path, source, FLOOD_PROBE_LIMIT)
            for source in (FLOOD_PROBE_FROM, "127.0.0.1") for path in ("/healthz", "/v1/server")]


async def flood(p, count, seconds, addresses):
    sources = flood_sources(addresses)
    opened = [0, {}]
    before = load_text()
    probers = flood_probers(p)
    await probed_by(probers, lambda: fill(p, count, sources, time.monotonic() + seconds, opened))
    print(f"flood: {fill_text(count, sources, seconds, opened)}; {'; '.join(pr.text() for pr in probers)}; "
          f"{before} before, {load_text()} after", flush=True)


async def stalled(p, count, seconds, source):
    """Connections that each ask for a long file and never read it; each gets a small window."""
    request = f"GET {long_film_url(p)} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()

    async def one():
        s = await small_window(source, p.port)
        if s is None:
            return "no connection"
        try:
            await asyncio.get_running_loop().sock_sendall(s, request)
            await asyncio.sleep(seconds)
            try:  # the status line, left in the socket
                status = s.recv(12, socket.MSG_PEEK | socket.MSG_DONTWAIT).decode(errors="replace")[9:]
            except BlockingIOError:
                status = "nothing"
            return f"{status or 'nothing'} held unread"
        except OSError:
            return "closed by the server"
        finally:
            s.close()

    print(f"stalled: {count} connections from {source} each asking for a 66 MiB file, unread for {seconds} s: "
          f"{await unread(p, one, count)}", flush=True)


# The figures of the program each row was written against, on an 8-core machine under the load
# given, printed beside a run's own: for jsonstall and the film reader of slowreader, the program
# before JSON answers were parked and slow readers kept their places; for slowheads, the other
# clients of slowreader and jsonstall with clients that leave at once, the program before
# unfinished heads gave way and answers were metered each on its own.
TODAY = {
    "jsonstall": ("300 clients, 20 s, 2 rounds (load 20-44): RSS 47 MiB at the start, 1967 and 2309 MiB at the "
                  "end of the holds and up to 3134 MiB after the clients left; 60 s after they left +9 MiB, then "
                  "+2852 MiB; threads 46 -> 302; /v1/server from another remote address 1/8 and 2/9 within 3 s. "
                  "100 clients, 2 rounds (load 23-53): 1469 and 1903 MiB at the end of the holds, -8 and -5 MiB "
                  "60 s after. 300 clients that leave after 1 s, 100,000 folders (a 45.6 MB listing; load 13-19): "
                  "RSS 47 MiB at the start, 2811 MiB at the peak, 2813 MiB 60 s after they left (+2765 MiB); "
                  "threads 46 -> 302"),
    "slowheads": ("20 x 256 heads for 65 s (load 2-7): /healthz from another remote address 25/117 (21.4 %) within "
                  "3 s; 560 heads through the relay from one address: relayed /healthz 15/120 (12.5 %) within 3 s"),
    "slowreader": ("20 x 256 for 90 s (load 33-45): the reader ended by the server after 67 s with 3.9 MB taken; "
                   "5 s heads 0 of 30 answered (all ended by the server); every probe answered, 176/176 from "
                   "each address. The other clients (load 16-19): the listing's reader held to the end, 2.5 MB "
                   "taken; 5 s heads 2 of 8 answered; the stalled answer after a fast one given up 59.8 s into the "
                   "stall (the write deadline), a fresh one 3.2 s into it. With send buffers of 16 KiB: the "
                   "listing's reader ended by the server after 6 s with 0.2 MB taken; 5 s heads 9 of 9 answered; "
                   "the stalled answers given up after 60.2 s and 3.2 s"),
}

# Answers of the listing route, one entry a folder: 20,000 folders of 200-character names
# make an answer of about 9 MB.
LISTED_FOLDERS = 20000
JSONSTALL_AFTER = 60  # seconds watched after the clients left
JSONSTALL_GOAL_MIB = 64  # back within this of the start


def listing_folder(p, folders=LISTED_FOLDERS):
    """A folder of that many folders with names of 200 characters; its path."""
    top = os.path.join(p.tmp, "listing")
    digits = max(5, len(str(folders - 1)))
    for i in range(folders):
        os.makedirs(os.path.join(top, f"{i:0{digits}d}-" + "x" * (199 - digits)), exist_ok=True)
    return top


async def jsonstall(p, count, seconds, addresses, rounds, folders):
    """Rounds of count owner connections, spread over addresses remote addresses, that each ask for
    the listing of a large folder (a JSON answer of megabytes) and never read it; the server's
    memory before, while they hold and for 60 s after they left."""
    owner = p.token("owner-1", "owner", "attack")
    path = "/v1/filesystem?path=" + urllib.parse.quote(listing_folder(p, folders))
    status, _, headers = http("GET", p.url + path, owner)
    size = int(headers.get("Content-Length", 0)) / 1e6
    request = f"GET {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {owner}\r\n\r\n".encode()
    sources = flood_sources(addresses)
    pid = p.server.pid
    start = rss_mib(pid)
    print(f"jsonstall: the listing answers {status}, {size:.1f} MB; server RSS {start:.0f} MiB at the start, "
          f"{threads(pid)} threads", flush=True)

    async def one(source):
        s = await small_window(source, p.port)
        if s is None:
            return "no connection", None
        try:
            await asyncio.get_running_loop().sock_sendall(s, request)
            return "asked", s
        except OSError:
            s.close()
            return "closed by the server", None

    for n in range(1, rounds + 1):
        rss = PeakRss(pid)

        async def attack():
            held = await asyncio.gather(*(one(sources[i % len(sources)]) for i in range(count)))
            await asyncio.sleep(seconds)
            return held

        before = load_text()
        probers = [Prober(p.port, "/v1/server", FLOOD_PROBE_FROM, FLOOD_PROBE_LIMIT),
                   Prober(p.port, "/healthz", "127.0.0.1", FLOOD_PROBE_LIMIT)]
        held = await probed_by(probers, attack)
        holding = rss_mib(pid)
        for _, s in held:
            if s:
                s.close()
        left = time.monotonic()
        after = []
        for t in range(10, JSONSTALL_AFTER + 1, 10):
            await asyncio.sleep(max(0.0, left + t - time.monotonic()))
            after.append(rss_mib(pid))
        rss.stop()
        back = after[-1] - start <= JSONSTALL_GOAL_MIB
        print(f"jsonstall round {n}: {count} owner connections from {len(sources)} addresses "
              f"{sources[0]}..{sources[-1]} asking for the {size:.1f} MB listing, unread for {seconds} s "
              f"{tally(o for o, _ in held)}; {rss.text()} (the hold and the minute after), {holding:.0f} MiB at "
              f"the end of the hold; after they left {', '.join(f'{m:.0f}' for m in after)} MiB at 10 s steps: "
              f"{after[-1] - start:+.0f} MiB against the start at {JSONSTALL_AFTER} s "
              f"({'within' if back else 'beyond'} {JSONSTALL_GOAL_MIB} MiB); "
              f"{'; '.join(pr.text() for pr in probers)}; {before} before, {load_text()} after", flush=True)
    print(f"jsonstall, the program these rows were written against: {TODAY['jsonstall']}", flush=True)


SLOW_RATE = 64 * 1024  # bytes a second the honest slow reader of the film takes
SLOW_READER_FROM = remote(248)
SLOW_HEAD_FROM = remote(247)
SLOW_HEAD_SECONDS = 5.0  # a request head sent over this long, within the server's head limit
FILL_SETTLE = 5.0  # seconds the fill runs before the honest clients start
JSON_RATE = 32 * 1024  # bytes a second the honest reader of the folder listing takes
JSON_READER_FROM = remote(246)
FAST_ANSWER = 3 << 20  # bytes of the film read first by the client that then stalls, at FAST_RATE
FAST_RATE = 1 << 20
FAST_THEN_STALLED_FROM = remote(245)
FRESH_STALLED_FROM = remote(244)
STALL_WATCHED = 70.0  # seconds a stalled client is watched before it counts as kept


async def paced_reader(p, source, request, rate, until, rcvbuf=None):
    """Sends request from source and reads its answer at rate bytes a second until the time until
    or until the server ends it, with a receive buffer of rcvbuf bytes (None: rate; 0: the kernel's
    own); (seconds it ran, bytes taken, how it ended)."""
    s = await connect_from(source, p.port, rcvbuf=rate if rcvbuf is None else rcvbuf)
    loop = asyncio.get_running_loop()
    started = time.monotonic()
    taken = 0
    try:
        await loop.sock_sendall(s, request)
        while time.monotonic() < until:
            second = time.monotonic()
            want = rate
            while want > 0 and time.monotonic() < until:
                try:
                    got = await asyncio.wait_for(loop.sock_recv(s, min(want, 16384)),
                                                 max(0.01, until - time.monotonic()))
                except asyncio.TimeoutError:
                    break
                if not got:
                    return time.monotonic() - started, taken, "ended by the server"
                taken += len(got)
                want -= len(got)
            await asyncio.sleep(max(0.0, second + 1 - time.monotonic()))
        return time.monotonic() - started, taken, "held to the end"
    except OSError as e:
        return time.monotonic() - started, taken, f"reset by the server ({e.strerror})"
    finally:
        s.close()


def reader_text(what, source, outcome):
    ran, taken, ended = outcome
    return (f"{what} from {source}: {ended} after {ran:.0f} s, {taken / 1e6:.1f} MB taken "
            f"({taken / max(ran, 0.001) / 1024:.0f} KiB/s)")


async def slow_heads(p, until):
    """Requests for /healthz from SLOW_HEAD_FROM whose heads each take SLOW_HEAD_SECONDS, one
    after another until the time until; the outcomes."""
    head = b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    step = SLOW_HEAD_SECONDS / len(head)
    outcomes = []
    while time.monotonic() + SLOW_HEAD_SECONDS + 1 < until:
        try:
            reader, writer = await asyncio.open_connection(sock=await connect_from(SLOW_HEAD_FROM, p.port))
        except (OSError, asyncio.TimeoutError):
            outcomes.append("no connection")
            await asyncio.sleep(0.2)
            continue
        try:
            for i in range(len(head)):
                writer.write(head[i:i + 1])
                await writer.drain()
                await asyncio.sleep(step)
            got = await asyncio.wait_for(reader.read(64), 5)
            outcomes.append("answered" if got.startswith(b"HTTP/1.1 200 ") else f"answer {got[9:12].decode()}"
                            if got else "ended by the server")
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            outcomes.append("ended by the server")
        finally:
            writer.close()
    return outcomes


def server_keeps(port, client):
    """Whether the server's side of the connection from client (its (address, port)) is still
    established, read from the namespace's own table of TCP sockets: a client that reads nothing
    cannot see the server give its answer up until it reads again."""
    # The table writes an address as the hexadecimal of its four bytes read in the host's order.
    peer_wanted = f"{int.from_bytes(socket.inet_aton(client[0]), sys.byteorder):08X}:{client[1]:04X}"
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            local, peer, state = line.split()[1:4]
            if peer == peer_wanted and int(local.split(":")[1], 16) == port:
                return state == "01"
    return False


async def read_answer_head(loop, s):
    """The head of an answer and the body bytes that came with it."""
    got = b""
    while b"\r\n\r\n" not in got:
        more = await loop.sock_recv(s, 4096)
        if not more:
            raise ConnectionResetError("ended before the answer")
        got += more
    head, rest = got.split(b"\r\n\r\n", 1)
    return head, len(rest)


async def stalls(p, source, url, fast_first):
    """A client that asks for the film and stops reading it (when fast_first, after reading
    FAST_ANSWER bytes of it at FAST_RATE on the same connection); how long the server kept the
    stalled answer."""
    s = await connect_from(source, p.port)
    loop = asyncio.get_running_loop()
    whole = f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    try:
        if fast_first:
            await loop.sock_sendall(s, f"GET {url} HTTP/1.1\r\nHost: x\r\nRange: bytes=0-{FAST_ANSWER - 1}\r\n\r\n"
                                    .encode())
            _, read = await read_answer_head(loop, s)
            # The next request goes before the first answer ends, as a player's does: the connection
            # never idles between the two, where it would give way as any idle one.
            await loop.sock_sendall(s, whole)
            began = time.monotonic()
            while read < FAST_ANSWER:
                got = await loop.sock_recv(s, min(65536, FAST_ANSWER - read))
                if not got:
                    return "ended during the first answer"
                read += len(got)
                await asyncio.sleep(max(0.0, began + read / FAST_RATE - time.monotonic()))
        else:
            await loop.sock_sendall(s, whole)
        stalled = time.monotonic()
        client = s.getsockname()
        while time.monotonic() < stalled + STALL_WATCHED:
            if not server_keeps(p.port, client):
                return f"given up {time.monotonic() - stalled:.1f} s into the stall"
            await asyncio.sleep(0.1)
        return f"kept past {STALL_WATCHED:.0f} s"
    except OSError as e:
        return f"reset by the server ({e.strerror})"
    finally:
        s.close()


def listing_request(p):
    """An owner's request for the listing of the large folder."""
    owner = p.token("owner-1", "owner", "attack")
    path = "/v1/filesystem?path=" + urllib.parse.quote(listing_folder(p))
    return f"GET {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {owner}\r\n\r\n".encode()


async def slowreader(p, count, seconds, addresses, wmem, rcvbuf):
    """Honest clients, each from a remote address of its own, while a fill of count trickling
    connections from each of addresses remote addresses holds the server's places: a reader of the
    long film at SLOW_RATE, a reader of the folder listing at JSON_RATE, requests whose heads take
    SLOW_HEAD_SECONDS, and two clients that stall on the film, one after reading an answer fast on
    the same connection, one fresh."""
    url = long_film_url(p)
    listing = listing_request(p)
    sources = flood_sources(addresses)
    opened = [0, {}]
    until = time.monotonic() + seconds
    before = load_text()

    async def attack():
        filling = asyncio.ensure_future(fill(p, count, sources, until, opened))
        await asyncio.sleep(FILL_SETTLE)
        film = f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
        honest = await asyncio.gather(
            paced_reader(p, SLOW_READER_FROM, film, SLOW_RATE, until, rcvbuf),
            paced_reader(p, JSON_READER_FROM, listing, JSON_RATE, until, rcvbuf), slow_heads(p, until),
            stalls(p, FAST_THEN_STALLED_FROM, url, True), stalls(p, FRESH_STALLED_FROM, url, False))
        await filling
        return honest

    probers = flood_probers(p)
    film, listed, heads, fast_stalled, fresh_stalled = await probed_by(probers, attack)
    buffers = f" (server send buffers of at most {wmem} bytes)" if wmem else ""
    if rcvbuf is not None:
        buffers += f" (readers' receive buffers {rcvbuf or 'left to the kernel'})"
    print(f"slowreader: during a fill of {fill_text(count, sources, seconds, opened)}{buffers}, from "
          f"{FILL_SETTLE:.0f} s into it: "
          f"{reader_text(f'a {SLOW_RATE // 1024} KiB/s reader of the 66 MiB film', SLOW_READER_FROM, film)}; "
          f"{reader_text(f'a {JSON_RATE // 1024} KiB/s reader of the folder listing', JSON_READER_FROM, listed)}; "
          f"requests from {SLOW_HEAD_FROM} whose heads take {SLOW_HEAD_SECONDS:.0f} s: {tally(heads)}; "
          f"a client from {FAST_THEN_STALLED_FROM} that read {FAST_ANSWER >> 20} MiB of the film at "
          f"{FAST_RATE >> 20} MiB/s, then stalled on the next answer: {fast_stalled}; a fresh client from "
          f"{FRESH_STALLED_FROM} stalled on the film: {fresh_stalled}; {'; '.join(pr.text() for pr in probers)}; "
          f"{before} before, {load_text()} after", flush=True)
    print(f"slowreader, the program these rows were written against: {TODAY['slowreader']}", flush=True)


HEAD_START = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: "  # its last field never ends
RELAYED_HEADS = 560  # more streams than the relay carries to one server at once (512)


async def heads_held(connect, total, seconds, probers):
    """total clients that each send HEAD_START and then a byte a second, connecting again at once
    whenever the server ends them, for FILL_SETTLE + seconds, the probers probing after the
    settle; (connections made, answers)."""
    opened = [0, {}]
    until = time.monotonic() + FILL_SETTLE + seconds

    async def trickling():
        await asyncio.gather(*(trickle_until(connect(i), HEAD_START, until, opened, every=1, again=0)
                               for i in range(total)))

    filling = asyncio.ensure_future(trickling())
    await asyncio.sleep(FILL_SETTLE)
    await probed_by(probers, lambda: filling)
    return opened


async def slowheads(p, count, seconds, addresses, relayed_count):
    """Unfinished request heads: count connections from each of addresses remote addresses while
    /healthz is probed from another remote address, then relayed_count through the relay from one
    address while relayed /healthz is probed."""
    sources = flood_sources(addresses)

    def direct(i):
        async def connect():
            return await asyncio.open_connection(sock=await connect_from(sources[i % len(sources)], p.port))
        return connect

    before = load_text()
    probers = [Prober(p.port, "/healthz", FLOOD_PROBE_FROM, FLOOD_PROBE_LIMIT)]
    opened = await heads_held(direct, count * len(sources), seconds, probers)
    print(f"slowheads: {count} connections from each of {len(sources)} addresses {sources[0]}..{sources[-1]} "
          f"sending GET /healthz heads a byte a second, connecting again at once when ended, for "
          f"{FILL_SETTLE + seconds:.0f} s ({opened[0]} connections made, answers {dict(sorted(opened[1].items()))}); "
          f"from {FILL_SETTLE:.0f} s into it {probers[0].text()} (goal: 90 %); {before} before, {load_text()} after",
          flush=True)

    wait_until("the relay tunnel and the certificate",
               lambda: "Relay tunnel up at" in p.log() and "Certificate installed" in p.log())
    relayed = Relayed(p)
    before = load_text()
    probers = [RelayedProber(relayed, "/healthz", FLOOD_PROBE_LIMIT),
               RelayedProber(relayed, "/healthz", FLOOD_PROBE_LIMIT, pieces=3)]
    opened = await heads_held(lambda i: lambda: relayed.open(30), relayed_count, seconds, probers)
    print(f"slowheads: {relayed_count} TLS connections through the relay from 127.0.0.1 sending GET /healthz heads "
          f"a byte a second, connecting again at once when ended, for {FILL_SETTLE + seconds:.0f} s "
          f"({opened[0]} connections made, answers {dict(sorted(opened[1].items()))}); from {FILL_SETTLE:.0f} s "
          f"into it {probers[0].text()} (goal: 90 %); {probers[1].text()}; {before} before, {load_text()} after",
          flush=True)
    print(f"slowheads, the program these rows were written against: {TODAY['slowheads']}", flush=True)


STORM_HEAD = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"


def storm_from(source, port, count, until, out):
    """count sockets from source, each in a loop until the time until: connect, send STORM_HEAD,
    reset (SO_LINGER 0), connect again; writes how many heads went out to the pipe out. Runs in a
    process of its own, so that the storm's rate does not wait on the bench's other threads."""
    import selectors
    sel = selectors.DefaultSelector()
    linger = struct.pack("ii", 1, 0)
    sent = 0

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((source, 0))
            s.connect_ex((target_for(source), port))
        except OSError:
            s.close()
            return False
        sel.register(s, selectors.EVENT_WRITE)
        return True

    missing = count
    while time.monotonic() < until:
        while missing and open_one():
            missing -= 1
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            sel.unregister(s)
            try:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    s.send(STORM_HEAD)
                    sent += 1
            except OSError:
                pass
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            s.close()
            missing += 1
    for key in list(sel.get_map().values()):
        key.fileobj.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        key.fileobj.close()
    os.write(out, f"{sent}\n".encode())
    os.close(out)


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def open_file_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return 0


async def storm(p, count, seconds, addresses, required):
    """count sockets from each of addresses remote addresses, each connecting, sending a /healthz
    head and resetting in a loop for seconds (optionally while plain HTTP from other hosts is
    refused); /healthz probed from another remote address (unless refused) and from 127.0.0.1, a
    film read from 127.0.0.1, and the server's descriptors sampled."""
    film = long_film_url(p)
    if required:
        owner = p.token("owner-1", "owner", "attack")
        status, answer = p.call("PATCH", "/v1/prefs", owner, {"secureConnections": "required"})
        assert status == 200, (status, answer)
    sources = flood_sources(addresses)
    limit = open_file_limit(p.server.pid)
    before, fds_before = load_text(), descriptors(p.server.pid)
    # While plain HTTP from other hosts is refused, only this machine's own clients are answered.
    probe_from = ("127.0.0.1",) if required else (FLOOD_PROBE_FROM, "127.0.0.1")
    probers = [Prober(p.port, "/healthz", source, FLOOD_PROBE_LIMIT) for source in probe_from]
    probers.append(Prober(p.port, film, "127.0.0.1", FLOOD_PROBE_LIMIT))
    peak = [fds_before]

    async def attack():
        until = time.monotonic() + seconds
        pipes, children = [], []
        for source in sources:
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                storm_from(source, p.port, count, until, w)
                os._exit(0)
            os.close(w)
            pipes.append(r)
            children.append(pid)
        while time.monotonic() < until:
            peak[0] = max(peak[0], descriptors(p.server.pid))
            await asyncio.sleep(0.05)
        for pid in children:
            os.waitpid(pid, 0)
        made = 0
        for r in pipes:
            with os.fdopen(r) as f:
                made += int(f.read() or 0)
        return made

    made = await probed_by(probers, attack)
    emfile = p.log().count("Too many open files")
    path = "refused plain HTTP (426)" if required else "plain HTTP"
    print(f"storm: {count} sockets from each of {len(sources)} addresses {sources[0]}..{sources[-1]}, {path}, "
          f"connect, GET /healthz, reset, again, for {seconds} s ({made} connections); server descriptors "
          f"{fds_before} before, {peak[0]} at the peak of a limit of {limit} (goal: below {limit // 4}); "
          f"\"Too many open files\" logged {emfile} times; "
          f"{'; '.join(pr.text().replace(film, film.split('?')[0]) for pr in probers)} "
          f"(goal: 90 %); {before} before, {load_text()} after", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--source", default=ROOT)
    ap.add_argument("attack", choices=["sockets", "handshakes", "pingflood", "bodies", "trickle", "nonreading",
                                       "stalled", "flood", "jsonstall", "slowreader", "slowheads", "storm"])
    ap.add_argument("count", type=int, nargs="?")
    ap.add_argument("--seconds", type=int, help="how long each attack holds or floods (default 10; jsonstall 20, "
                    "slowheads 60, slowreader 90)")
    ap.add_argument("--from", dest="client", default="127.0.0.1",
                    help="the trickle, nonreading and stalled clients' address (127.x.y.z, or 10.77.x.y on the "
                    "namespace's lo)")
    ap.add_argument("--expect", action="store_true", help="trickle: announce the body with Expect: 100-continue")
    ap.add_argument("--addresses", type=int,
                    help="flood, slowreader, slowheads, jsonstall: how many remote client addresses (at most 32; "
                    "default 4, slowreader and slowheads 20)")
    ap.add_argument("--rounds", type=int, default=1, help="jsonstall: rounds of stalled clients, one after another")
    ap.add_argument("--folders", type=int, default=LISTED_FOLDERS,
                    help=f"jsonstall: folders in the folder listed (default {LISTED_FOLDERS}, about 9 MB of JSON)")
    ap.add_argument("--relayed", type=int, default=RELAYED_HEADS,
                    help=f"slowheads: connections through the relay (default {RELAYED_HEADS})")
    ap.add_argument("--wmem", type=int, help="slowreader: the most a socket's send buffer holds in the namespace "
                    "(net.ipv4.tcp_wmem), as on a slow link")
    ap.add_argument("--rcvbuf", type=int, help="slowreader: the readers' receive buffer, set before they connect "
                    "(0: left to the kernel; default: their rate)")
    ap.add_argument("--required", action="store_true",
                    help="storm: plain HTTP from other hosts refused (secureConnections required: the 426 path)")
    ap.add_argument("--nofile", type=int, help="the server's open-file limit (default: this shell's hard limit)")
    args = ap.parse_args()
    if not allowed_source(args.client):
        sys.exit("the attacks stay on this machine: loopback, or the namespace's 10.77.x.y")
    defaults = {"sockets": 2000, "handshakes": 2000, "pingflood": 8, "bodies": 300, "trickle": 4100,
                "nonreading": 300, "stalled": 300, "flood": 1025, "jsonstall": 300, "slowreader": 256,
                "slowheads": 256, "storm": 50}
    count = args.count or defaults[args.attack]
    addresses = args.addresses or (20 if args.attack in ("slowreader", "slowheads") else 4)
    seconds = args.seconds or {"jsonstall": 20, "slowreader": 90, "slowheads": 60, "storm": 40}.get(args.attack, 10)
    filling = args.attack in ("flood", "slowreader", "slowheads")
    if count > 5000 or (filling and count * addresses > 6000) or (args.attack == "jsonstall" and count > 1000):
        sys.exit("counts are capped at 5000 (6000 connections for a fill, 1000 for jsonstall)")
    if not 1 <= args.relayed <= 2000:
        sys.exit("1 to 2000 relayed connections")
    if args.wmem is not None and not 4096 <= args.wmem <= 4 << 20:
        sys.exit("--wmem takes 4096 to 4 MiB")
    if not 1 <= args.folders <= 200000:
        sys.exit("1 to 200,000 folders")
    if not 1 <= addresses <= 32:
        sys.exit("1 to 32 addresses")
    if seconds > 300 or not 1 <= args.rounds <= 5:
        sys.exit("attacks are capped at 300 s and 5 rounds")
    # Remote peers come from the namespace's lo: the attackers, the slow honest clients and the
    # remote prober.
    in_own_netns(flood_sources(addresses) + [FLOOD_PROBE_FROM, SLOW_READER_FROM, SLOW_HEAD_FROM, JSON_READER_FROM,
                                             FAST_THEN_STALLED_FROM, FRESH_STALLED_FROM] +
                 ([args.client] if args.client.startswith(REMOTE_NET) else []))
    if args.wmem:
        subprocess.run(["sysctl", "-qw", f"net.ipv4.tcp_wmem=4096 {args.wmem} {args.wmem}"], check=True)
    hard = args.nofile or resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the server inherits it too
    relay = ["--relay-port", "0", "--relay-public-port", "0"] if args.attack == "slowheads" else []
    p = Program(args.server, args.source, relay)
    try:
        if args.attack == "trickle":
            asyncio.run(trickle(p, count, seconds, args.client, args.expect))
        elif args.attack in ("nonreading", "stalled"):
            asyncio.run({"nonreading": nonreading, "stalled": stalled}[args.attack](p, count, seconds, args.client))
        elif args.attack == "flood":
            asyncio.run(flood(p, count, seconds, addresses))
        elif args.attack == "slowreader":
            asyncio.run(slowreader(p, count, seconds, addresses, args.wmem, args.rcvbuf))
        elif args.attack == "slowheads":
            asyncio.run(slowheads(p, count, seconds, addresses, args.relayed))
        elif args.attack == "storm":
            asyncio.run(storm(p, count, seconds, addresses, args.required))
        elif args.attack == "jsonstall":
            asyncio.run(jsonstall(p, count, seconds, addresses, args.rounds, args.folders))
        else:
            attack = {"sockets": sockets, "handshakes": handshakes, "pingflood": pingflood, "bodies": bodies}[args.attack]
            asyncio.run(attack(p, count, seconds))
    finally:
        p.close()


if __name__ == "__main__":
    main()
