#!/usr/bin/python3
"""Memory of readers that stall in the middle of a long answer, with bounded counts, against the
real program on 127.0.0.1 (a server claimed by the stand-in cloud, with its certificate and, for
the relayed run, its relay tunnel), printing what they measured:

  tls N       N TLS connections straight to the server's port, each asking for a long direct-play
              file (66 MiB) and never reading it
  relayed N   the same through the relay's public port (end-to-end TLS over the tunnel)
  speed N     the other side of the trade: one reader that keeps up (curl) fetching the film over
              TLS N times in a row, its median and best MB/s

  stalled_readers.py --server BUILD/orvo-server [--source SOURCE_DIR] [tls [N]] [relayed [N]] [speed [N]]

For each run: the server's resident memory before, with every reader stalled (once it has stopped
growing), and then every 5 s for 30 s after the readers left; the growth per stalled reader in
MB (1,000,000 bytes). Goals: at most 0.25 MB per stalled reader, and 30 s after the readers left
the memory back near where it started. Each run starts a server of its own."""
import argparse
import concurrent.futures
import os
import resource
import socket
import ssl
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.abspath(__file__))
from attack_common import Program, long_film_url, rss_mib, wait_until  # noqa: E402
from relay_attacks import Relayed, tls_context  # noqa: E402

RCVBUF = 4096  # the client's receive window stays small, so the server keeps what it sends
SETTLE = 3.0  # seconds of no growth that count as every reader parked
AFTER = 30  # seconds watched after the readers left
WORKERS = 32  # handshakes under way at once


def settle(pid, limit=60.0):
    """Waits until the resident memory has grown by less than 1 MiB for SETTLE seconds; the last
    reading."""
    until = time.monotonic() + limit
    last, since = rss_mib(pid), time.monotonic()
    while time.monotonic() < until:
        time.sleep(0.5)
        now = rss_mib(pid)
        if now > last + 1:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= SETTLE:
            return now
    return rss_mib(pid)


def stalled_reader(port, host, ctx, request):
    """One TLS connection that asks for the film and never reads; None when it could not."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
    s.settimeout(30)
    try:
        s.connect(("127.0.0.1", port))
        t = ctx.wrap_socket(s, server_hostname=host)
        t.sendall(request)
        return t
    except (OSError, ssl.SSLError):
        s.close()
        return None


def speed(p, host, url, count):
    """Fetches the film over TLS count times with curl; its MB/s, median and best."""
    rates = []
    for _ in range(count):
        out = subprocess.run(["curl", "-sfk", "-o", "/dev/null", "-w", "%{speed_download}", "--resolve",
                              f"{host}:{p.port}:127.0.0.1", f"https://{host}:{p.port}{url}"],
                             check=True, capture_output=True, text=True).stdout
        rates.append(float(out) / 1e6)
    print(f"speed: the 66 MiB film over TLS to one reader that keeps up, {count} times: median "
          f"{statistics.median(rates):.0f} MB/s, best {max(rates):.0f} MB/s", flush=True)


def run(mode, count, server, source):
    cloud_args = ["--relay-port", "0", "--relay-public-port", "0"] if mode == "relayed" else []
    p = Program(server, source, cloud_args)
    try:
        ready = ["Certificate installed"] + (["Relay tunnel up at"] if mode == "relayed" else [])
        wait_until("the certificate" + (" and the relay tunnel" if mode == "relayed" else ""),
                   lambda: all(line in p.log() for line in ready))
        url = long_film_url(p)
        # The server's direct host name: the relay routes by it, the certificate is issued for it.
        reg = p.registered
        host = f"192-168-1-20.{reg['serverHash']}.{reg['directZone']}"
        if mode == "speed":
            return speed(p, host, url, count)
        port = Relayed(p).port if mode == "relayed" else p.port
        request = f"GET {url} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
        pid = p.server.pid
        time.sleep(SETTLE)
        before = rss_mib(pid)
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            readers = list(pool.map(lambda _: stalled_reader(port, host, tls_context(), request),
                                    range(count)))
        opened = [r for r in readers if r is not None]
        held = settle(pid)
        for r in opened:
            r.close()
        left = time.monotonic()
        after = []
        for t in range(5, AFTER + 1, 5):
            time.sleep(max(0.0, left + t - time.monotonic()))
            after.append(rss_mib(pid))
        per = (held - before) * 1048576 / 1e6 / max(1, len(opened))
        print(f"{mode}: {len(opened)} of {count} stalled readers of a 66 MiB film; RSS {before:.0f} MiB before, "
              f"{held:.0f} MiB stalled, {per:.2f} MB per stalled reader (goal <= 0.25); after they left "
              f"{', '.join(f'{m:.0f}' for m in after)} MiB at 5 s steps, {after[-1]:.0f} MiB at {AFTER} s", flush=True)
    finally:
        p.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--source", default=os.path.dirname(ROOT))
    ap.add_argument("runs", nargs="*", default=["tls", "1000", "relayed", "400", "speed", "10"])
    args = ap.parse_args()
    runs, words = [], list(args.runs)
    while words:
        mode = words.pop(0)
        defaults, caps = {"tls": 1000, "relayed": 400, "speed": 10}, {"tls": 2000, "relayed": 500, "speed": 100}
        if mode not in defaults:
            sys.exit(f"unknown run {mode!r}: want tls, relayed or speed")
        count = int(words.pop(0)) if words and words[0].isdigit() else defaults[mode]
        # The relay carries at most 512 streams of a server at once.
        if count > caps[mode]:
            sys.exit(f"{mode} runs are capped at {caps[mode]}")
        runs.append((mode, count))
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the server inherits it too
    for mode, count in runs:
        run(mode, count, args.server, args.source)
    print(f"load average: {' '.join(open('/proc/loadavg').read().split()[:3])}")


if __name__ == "__main__":
    main()
