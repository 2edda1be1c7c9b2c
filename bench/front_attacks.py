#!/usr/bin/python3
"""Attacks on the HTTP front and the events socket, with bounded counts, against the real program
on 127.0.0.1 (a server claimed by the stand-in cloud), printing what they measured:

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
  flood N        from each of --addresses client addresses (127.0.0.2 on), N connections that
                 send POST /v1/libraries announcing a body of 1 MiB and then a byte every 5 s,
                 connecting again whenever the server ends one; /healthz and /v1/server are probed
                 from another address (127.0.0.9) with a limit of 3 s, and the fraction answered
                 is printed with the load average

  front_attacks.py --server BUILD/orvo-server [--source SOURCE_DIR] ATTACK [COUNT]

/healthz is probed twice a second throughout; a probe passes when it answers 200 within 1 s.
The trickle, nonreading and stalled attacks come from --from (127.0.0.1), the probes from 127.0.0.1."""
import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import resource
import socket
import sqlite3
import subprocess
import struct
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "api"))
from program_events_test import Program, wait_until  # noqa: E402  (the claimed server the socket test uses)
from relay_attacks import threads  # noqa: E402

PROBE_EVERY = 0.5
PROBE_LIMIT = 1.0
WAVE = 200


class Prober(threading.Thread):
    """Probes /healthz on a thread of its own (so the attack's own load does not delay it) until
    stopped; counts the probes answered with 200 within the limit, and the slowest one."""

    def __init__(self, port, path="/healthz", source="127.0.0.1", limit=PROBE_LIMIT):
        super().__init__(daemon=True)
        self.port, self.path, self.ok, self.total, self.worst = port, path, 0, 0, 0.0
        self.source, self.limit = source, limit
        self.stopping = threading.Event()

    def probe(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=self.limit,
                                          source_address=(self.source, 0)) as s:
                s.settimeout(self.limit)
                s.sendall(f"GET {self.path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                return s.recv(64).startswith(b"HTTP/1.1 200 ")
        except OSError:
            return False

    def run(self):
        while not self.stopping.is_set():
            start = time.monotonic()
            answered = self.probe()
            took = time.monotonic() - start
            self.total += 1
            self.worst = max(self.worst, took)
            if answered and took <= self.limit:
                self.ok += 1
            self.stopping.wait(max(0.0, PROBE_EVERY - took))

    def text(self):
        share = f" ({100 * self.ok / self.total:.1f} %)" if self.total else ""
        return (f"{self.path} from {self.source} {self.ok}/{self.total}{share} within {self.limit:.0f} s, "
                f"slowest {self.worst * 1000:.0f} ms")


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


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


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


async def held_in_waves(one, count, wave, hold):
    """Runs count clients, wave at a time, each one() giving (outcome, writer or None); holds them
    hold seconds, then closes them; the outcomes with their writers."""
    results = []
    for start in range(0, count, wave):
        results += await asyncio.gather(*(one() for _ in range(min(wave, count - start))))
    await asyncio.sleep(hold)
    for _, w in results:
        if w:
            w.close()
    return results


async def probed_by(probers, attack):
    """attack()'s result, run while the probers (threads with a stopping event) probe."""
    for prober in probers:
        prober.start()
    try:
        return await attack()
    finally:
        for prober in probers:
            prober.stopping.set()
            prober.join()


async def with_probes(port, attack, paths=("/healthz",), source="127.0.0.1", limit=PROBE_LIMIT):
    probers = [Prober(port, path, source, limit) for path in paths]
    return (await probed_by(probers, attack), *probers)


async def connect_from(source, port, rcvbuf=None):
    """A non-blocking socket connected to 127.0.0.1:port from the given local address (with a
    small receive buffer when rcvbuf is given, set before the connection so the window stays small)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.setblocking(False)
    try:
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", port)), 30)
    except BaseException:
        s.close()
        raise
    return s


async def small_window(source, port):
    """A connection from source with a small receive window, or None when none could be made."""
    try:
        return await connect_from(source, port, rcvbuf=4096)
    except (OSError, asyncio.TimeoutError):
        return None


def tally(outcomes):
    by = {}
    for o in outcomes:
        by[o] = by.get(o, 0) + 1
    return dict(sorted(by.items()))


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


def load_text():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


FLOOD_PROBE_FROM = "127.0.0.9"
FLOOD_PROBE_LIMIT = 3.0


async def trickle_until(connect, head, until, opened, sleep=asyncio.sleep):
    """One trickling client: connect() gives (reader, writer); sends head, then a byte every 5 s,
    and connects again whenever the server ends the connection (after 0.2 s, so that refusals
    do not turn the client into a connection storm), until the time until. opened[0] counts the
    connections made, opened[1] the answers the server wrote ("503" and the like)."""
    while time.monotonic() < until:
        try:
            reader, writer = await connect()
        except (OSError, asyncio.TimeoutError):
            await sleep(0.2)
            continue
        opened[0] += 1
        try:
            writer.write(head)
            await writer.drain()
            while time.monotonic() < until:
                try:
                    got = await asyncio.wait_for(reader.read(256), min(5, max(0.01, until - time.monotonic())))
                    if not got:
                        break
                    status = got[9:12].decode(errors="replace")
                    opened[1][status] = opened[1].get(status, 0) + 1
                    break
                except asyncio.TimeoutError:
                    pass
                if writer.is_closing():
                    break
                writer.write(b" ")
                await writer.drain()
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()
        await sleep(0.2)


async def flood(p, count, seconds, addresses):
    """count trickling POST /v1/libraries connections from each of the addresses."""
    head = (f"POST /v1/libraries HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{{").encode()
    sources = [f"127.0.0.{2 + i}" for i in range(addresses)]
    opened = [0, {}]

    async def one(source):
        async def connect():
            return await asyncio.open_connection(sock=await connect_from(source, p.port))
        await trickle_until(connect, head, time.monotonic() + seconds, opened)

    async def attack():
        return await asyncio.gather(*(one(s) for s in sources for _ in range(count)))

    before = load_text()
    _, health, server = await with_probes(p.port, attack, ("/healthz", "/v1/server"), FLOOD_PROBE_FROM,
                                          FLOOD_PROBE_LIMIT)
    print(f"flood: {count} trickling POST /v1/libraries connections from each of {', '.join(sources)} for "
          f"{seconds} s ({opened[0]} connections made, answers {dict(sorted(opened[1].items()))}); "
          f"{health.text()}; {server.text()}; {before} before, {load_text()} after", flush=True)


def part_url(p, film):
    """The direct-play URL of the film's part once the scan has catalogued it, with a part token as
    the playback decision hands it out, for a household user with a grant."""
    data = os.path.join(p.tmp, "data")
    db = sqlite3.connect(os.path.join(data, "orvo.db"), timeout=10)
    try:
        # Only a part the scan probed as media is served.
        row = wait_until("the scan to probe " + film, lambda: db.execute(
            "SELECT id FROM parts WHERE path LIKE ? AND probe_version > 0", ("%/" + film,)).fetchone())
        with db:
            db.execute("INSERT INTO grants(grant_id, principal_id, user_type, display_name, library_ids, restrictions, "
                       "revoked, version, updated_at, watch_sync) VALUES ('g-attack', 'u-attack', 'household', "
                       "'attack', '*', '{}', 0, 1, 0, 0)")
    finally:
        db.close()
    part = str(row[0])
    with open(os.path.join(data, "identity", "server-id")) as f:
        audience = "os:" + f.read().strip()
    with open(os.path.join(data, "identity", "asset.secret")) as f:
        key = base64.b64decode(f.read().strip())
    b64 = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=")  # noqa: E731
    now = int(time.time())
    signed = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode()) + b"." + b64(json.dumps(
        {"iss": audience, "aud": [audience], "sub": "u-attack", "iat": now, "exp": now + 3600,
         "scope": "part:" + part}).encode())
    token = (signed + b"." + b64(hmac.new(key, signed, hashlib.sha256).digest())).decode()
    return f"/v1/parts/{part}/file?token={token}"


def long_film_url(p):
    """The direct-play URL of a long film added to the library (66 MiB: raw frames make a long
    file of a real film quickly, 24 s of 320x240)."""
    owner = p.token("owner-1", "owner", "attack")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-t", "24", "-c:v", "rawvideo", "-pix_fmt", "yuv420p",
                    os.path.join(p.films, "Long Film (2021).mkv")], check=True)
    p.film(owner)
    return part_url(p, "Long Film (2021).mkv")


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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--source", default=ROOT)
    ap.add_argument("attack", choices=["sockets", "handshakes", "pingflood", "bodies", "trickle", "nonreading",
                                           "stalled", "flood"])
    ap.add_argument("count", type=int, nargs="?")
    ap.add_argument("--seconds", type=int, default=10, help="how long each attack holds or floods")
    ap.add_argument("--from", dest="client", default="127.0.0.1", help="the trickle, nonreading and stalled clients' address")
    ap.add_argument("--expect", action="store_true", help="trickle: announce the body with Expect: 100-continue")
    ap.add_argument("--addresses", type=int, default=4, help="flood: how many client addresses (at most 6)")
    args = ap.parse_args()
    if not args.client.startswith("127."):
        sys.exit("the attacks stay on the loopback network")
    defaults = {"sockets": 2000, "handshakes": 2000, "pingflood": 8, "bodies": 300, "trickle": 4100,
                "nonreading": 300, "stalled": 300, "flood": 1025}
    count = args.count or defaults[args.attack]
    if count > 5000 or (args.attack == "flood" and count * args.addresses > 5000):
        sys.exit("counts are capped at 5000")
    if not 1 <= args.addresses <= 6:
        sys.exit("flood: 1 to 6 addresses")
    if args.seconds > 300:
        sys.exit("attacks are capped at 300 s")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the server inherits it too
    p = Program(args.server, args.source)
    try:
        if args.attack == "trickle":
            asyncio.run(trickle(p, count, args.seconds, args.client, args.expect))
        elif args.attack == "nonreading":
            asyncio.run(nonreading(p, count, args.seconds, args.client))
        elif args.attack == "stalled":
            asyncio.run(stalled(p, count, args.seconds, args.client))
        elif args.attack == "flood":
            asyncio.run(flood(p, count, args.seconds, args.addresses))
        else:
            attack = {"sockets": sockets, "handshakes": handshakes, "pingflood": pingflood, "bodies": bodies}[args.attack]
            asyncio.run(attack(p, count, args.seconds))
    finally:
        p.close()


if __name__ == "__main__":
    main()
