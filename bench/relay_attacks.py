#!/usr/bin/python3
"""Idle keep-alive connections through the relay, with bounded counts, against the real program on
127.0.0.1 (a server claimed by the stand-in cloud, whose relay carries its tunnel), printing what
they measured:

  idle N   N TLS connections through the relay's public port, each after one GET /healthz, held
           open and silent (never closed, never read) while relayed /healthz is probed

  trickle N  N TLS connections through the relay, each sending POST /v1/libraries announcing a
           body of 1 MiB and then a byte every 5 s, connecting again whenever it ends
  stalled N  N TLS connections through the relay, each asking for a long direct-play file
           (66 MiB) and never reading it, with a small receive window

  relay_attacks.py --server BUILD/orvo-server [--source SOURCE_DIR] ATTACK [COUNT] [--seconds S]

Relayed /healthz is probed twice a second throughout; a probe passes when it answers 200 within
2 s (a fresh TLS handshake through the relay each time). The server's thread count is read before
the attack and at its peak. The trickle and stalled attacks probe relayed /healthz and /v1/server,
and direct ones from 127.0.0.9, each with a limit of 3 s, and print the load average."""
import argparse
import asyncio
import resource
import socket
import ssl
import sys
import threading
import time

from attack_common import (ROOT, Program, Prober as DirectProber, held_in_waves, http, load_text,
                           long_film_url, probed_by, tally, threads, trickle_until, wait_until)

PROBE_EVERY = 0.5
PROBE_LIMIT = 2.0
PIECE_PAUSE = 0.05  # seconds between the pieces of a head sent in several writes
WAVE = 64
HEALTHZ = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"


def tls_context():
    # The relay routes by the name offered; who answers is not what is measured here.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Relayed:
    """Where the relay's public port is and which name reaches the server through it."""

    def __init__(self, p):
        _, relay, _ = http("GET", p.cloud_url + "/__admin/relay")
        self.port = relay["publicPort"]
        reg = p.registered
        self.host = f"192-168-1-20.{reg['serverHash']}.{reg['directZone']}"
        self.ctx = tls_context()

    async def open(self, limit, rcvbuf=None):
        """A TLS connection through the relay; with rcvbuf, a small receive window (set before the
        connection, so it stays small) and a reader that stops taking bytes early."""
        if not rcvbuf:
            return await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", self.port, ssl=self.ctx, server_hostname=self.host), limit)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.setblocking(False)
        try:
            await asyncio.wait_for(asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", self.port)), limit)
            return await asyncio.wait_for(
                asyncio.open_connection(sock=s, ssl=self.ctx, server_hostname=self.host, limit=rcvbuf), limit)
        except BaseException:
            s.close()
            raise


async def read_answer(reader):
    """The status line of one answer with a Content-Length body, the body read away."""
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    await reader.readexactly(length)
    return head.split(b"\r\n", 1)[0]


class Prober(threading.Thread):
    """Probes relayed /healthz (or path) on a loop of its own until stopped, each request head in
    pieces writes of a line or more, PIECE_PAUSE apart (a header line per write, as some clients
    send them)."""

    def __init__(self, relayed, path="/healthz", limit=PROBE_LIMIT, pieces=1):
        super().__init__(daemon=True)
        self.relayed, self.ok, self.total, self.worst = relayed, 0, 0, 0.0
        self.path, self.limit, self.pieces = path, limit, pieces
        self.misses = []  # seconds from the start at which a probe failed
        self.stopping = threading.Event()

    async def probe(self):
        try:
            reader, writer = await self.relayed.open(self.limit)
        except (OSError, asyncio.TimeoutError):
            return False
        try:
            lines = [f"GET {self.path} HTTP/1.1\r\n", "Host: x\r\n", "Connection: close\r\n\r\n"]
            cut = max(1, len(lines) // self.pieces)
            for at in range(0, len(lines), cut):
                if at:
                    await asyncio.sleep(PIECE_PAUSE)
                writer.write("".join(lines[at:at + cut]).encode())
                await writer.drain()
            status = await asyncio.wait_for(read_answer(reader), self.limit)
            return status.startswith(b"HTTP/1.1 200 ")
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            return False
        finally:
            writer.close()

    async def loop(self):
        began = time.monotonic()
        while not self.stopping.is_set():
            start = time.monotonic()
            answered = await self.probe()
            took = time.monotonic() - start
            self.total += 1
            self.worst = max(self.worst, took)
            if answered and took <= self.limit:
                self.ok += 1
            else:
                self.misses.append(start - began)
            await asyncio.sleep(max(0.0, PROBE_EVERY - took))

    def run(self):
        asyncio.run(self.loop())

    def text(self):
        share = f" ({100 * self.ok / self.total:.1f} %)" if self.total else ""
        misses = f", misses at {' '.join(f'{t:.0f}' for t in self.misses)} s" if self.misses else ""
        split = f" (heads in {self.pieces} writes)" if self.pieces > 1 else ""
        return (f"relayed {self.path}{split} {self.ok}/{self.total}{share} within {self.limit:.0f} s, "
                f"slowest {self.worst * 1000:.0f} ms{misses}")


async def idle(p, relayed, count, hold):
    pid = p.server.pid
    before = threads(pid)
    peak = before

    async def one():
        try:
            reader, writer = await relayed.open(30)
        except (OSError, asyncio.TimeoutError):
            return "no connection", None
        try:
            writer.write(HEALTHZ)
            status = await asyncio.wait_for(read_answer(reader), 30)
            return ("answered" if status.startswith(b"HTTP/1.1 200 ") else "refused"), writer
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            return "no answer", writer

    results = []
    for start in range(0, count, WAVE):
        results += await asyncio.gather(*(one() for _ in range(min(WAVE, count - start))))
        peak = max(peak, threads(pid))
    opened = time.monotonic()
    prober = Prober(relayed)
    prober.start()
    while time.monotonic() < opened + hold:
        await asyncio.sleep(0.5)
        peak = max(peak, threads(pid))
    prober.stopping.set()
    prober.join()
    for _, w in results:
        if w:
            w.close()
    by = {}
    for r, _ in results:
        by[r] = by.get(r, 0) + 1
    print(f"idle: {count} relayed keep-alive connections {dict(sorted(by.items()))}, held {hold} s; "
          f"{prober.text()}; server threads {before} before, {peak} at the peak")


ATTACK_PROBE_LIMIT = 3.0
DIRECT_PROBE_FROM = "127.0.0.9"


async def probed(p, relayed, attack):
    """Runs attack() while relayed and direct /healthz and /v1/server are probed; the probes' texts."""
    probers = [Prober(relayed, path, ATTACK_PROBE_LIMIT) for path in ("/healthz", "/v1/server")]
    probers += [DirectProber(p.port, path, DIRECT_PROBE_FROM, ATTACK_PROBE_LIMIT) for path in ("/healthz", "/v1/server")]
    result = await probed_by(probers, attack)
    return result, "; ".join(prober.text() for prober in probers)


async def trickle(p, relayed, count, seconds):
    head = (b"POST /v1/libraries HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1048576\r\n\r\n{")
    opened = [0, {}]

    async def attack():
        until = time.monotonic() + seconds
        return await asyncio.gather(*(trickle_until(lambda: relayed.open(30), head, until, opened)
                                      for _ in range(count)))

    before = load_text()
    _, probes = await probed(p, relayed, attack)
    print(f"trickle: {count} relayed TLS connections trickling POST /v1/libraries for {seconds} s ({opened[0]} "
          f"connections made, answers {dict(sorted(opened[1].items()))}); {probes}; {before} before, "
          f"{load_text()} after", flush=True)


async def stalled(p, relayed, count, seconds):
    request = f"GET {long_film_url(p)} HTTP/1.1\r\nHost: x\r\n\r\n".encode()

    async def one():
        try:
            # A small window, as the direct stalled attack's: what the client leaves unread is what
            # the server and the relay hold, not what its socket soaks up.
            reader, writer = await relayed.open(30, rcvbuf=4096)
        except (OSError, asyncio.TimeoutError):
            return "no connection", None
        writer.write(request)
        return "asked", writer

    before = load_text()
    held, probes = await probed(p, relayed, lambda: held_in_waves(one, count, WAVE, seconds))
    print(f"stalled: {count} relayed downloads of a 66 MiB file never read, held {seconds} s "
          f"{tally(r for r, _ in held)}; {probes}; {before} before, {load_text()} after", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--source", default=ROOT)
    ap.add_argument("attack", choices=["idle", "trickle", "stalled"])
    ap.add_argument("count", type=int, nargs="?")
    ap.add_argument("--seconds", type=int, default=20, help="how long the connections are held")
    args = ap.parse_args()
    args.count = args.count or {"idle": 511, "trickle": 600, "stalled": 510}[args.attack]
    if args.count > 2000:
        sys.exit("counts are capped at 2000")
    if args.seconds > 300:
        sys.exit("holds are capped at 300 s")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    p = Program(args.server, args.source, ["--relay-port", "0", "--relay-public-port", "0"])
    try:
        wait_until("the relay tunnel and the certificate",
                   lambda: "Relay tunnel up at" in p.log() and "Certificate installed" in p.log())
        relayed = Relayed(p)
        attack = {"idle": idle, "trickle": trickle, "stalled": stalled}[args.attack]
        asyncio.run(attack(p, relayed, args.count, args.seconds))
    finally:
        p.close()


if __name__ == "__main__":
    main()
