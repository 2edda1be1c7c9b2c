"""What the attack benches share (front_attacks.py, relay_attacks.py, stalled_readers.py): the
claimed server they start, the server's memory and threads, direct probes, trickling clients,
the long film they ask for, and the network namespace whose lo carries the non-loopback client
addresses (10.77.x.y), so that the server sees remote peers without any traffic leaving this
machine."""
import asyncio
import base64
import hashlib
import hmac
import json
import os
import socket
import sqlite3
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "api"))
from program_events_test import Program, http, wait_until  # noqa: E402,F401  (the claimed server)

PROBE_EVERY = 0.5
PROBE_LIMIT = 1.0

# The server's address on the namespace's lo, and the network its remote clients come from.
SERVER_ADDRESS = "10.77.0.1"
REMOTE_NET = "10.77."
NETNS_MARK = "ORVO_BENCH_NETNS"


def remote(n):
    """The n-th remote client address (n from 0; at most 250 * 250)."""
    return f"{REMOTE_NET}{1 + n // 250}.{1 + n % 250}"


def target_for(source):
    """Where a client from source reaches the server: 127.0.0.1 from a loopback address, the
    server's namespace address from a remote one."""
    return "127.0.0.1" if source.startswith("127.") else SERVER_ADDRESS


def allowed_source(address):
    return address.startswith("127.") or address.startswith(REMOTE_NET)


def in_own_netns(addresses):
    """Runs the rest of this program in a network namespace of its own (re-executing it under
    unshare once), with lo up and carrying the server's address and the given client addresses;
    everything the bench starts (the stand-in cloud, the server) lives in it, and nothing it
    sends can leave it."""
    if os.environ.get(NETNS_MARK) != "1":
        unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
        env = dict(os.environ, **{NETNS_MARK: "1"})
        sys.stdout.flush()
        os.execvpe(unshare[0], unshare + ["--", sys.executable] + sys.argv, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # One batch: thousands of single ip calls would cost seconds.
    batch = "".join(f"address add {a}/32 dev lo\n" for a in sorted({SERVER_ADDRESS, *addresses}))
    subprocess.run(["ip", "-batch", "-"], input=batch, text=True, check=True)


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def load_text():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def tally(outcomes):
    by = {}
    for o in outcomes:
        by[o] = by.get(o, 0) + 1
    return dict(sorted(by.items()))


class Prober(threading.Thread):
    """Probes path of the server straight (not relayed) from source on a thread of its own (so
    the attack's own load does not delay it) until stopped; counts the probes answered with 200
    within the limit, and the slowest one."""

    def __init__(self, port, path="/healthz", source="127.0.0.1", limit=PROBE_LIMIT):
        super().__init__(daemon=True)
        self.port, self.path, self.ok, self.total, self.worst = port, path, 0, 0, 0.0
        self.source, self.limit = source, limit
        self.stopping = threading.Event()

    def probe(self):
        try:
            with socket.create_connection((target_for(self.source), self.port), timeout=self.limit,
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


async def connect_from(source, port, rcvbuf=None):
    """A non-blocking socket connected to the server from the given local address (with a small
    receive buffer when rcvbuf is given, set before the connection so the window stays small)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.setblocking(False)
    try:
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(s, (target_for(source), port)), 30)
    except BaseException:
        s.close()
        raise
    return s


async def trickle_until(connect, head, until, opened, every=5.0, again=0.2):
    """One trickling client: connect() gives (reader, writer); sends head, then a byte every
    `every` seconds, and connects again whenever the server ends the connection (after `again`
    seconds: 0.2 by default, so that refusals do not turn the client into a connection storm), until
    the time until. opened[0] counts the connections made, opened[1] the answers the server wrote
    ("503" and the like)."""
    while time.monotonic() < until:
        try:
            reader, writer = await connect()
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(0.2)
            continue
        opened[0] += 1
        try:
            writer.write(head)
            await writer.drain()
            while time.monotonic() < until:
                try:
                    got = await asyncio.wait_for(reader.read(256), min(every, max(0.01, until - time.monotonic())))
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
        await asyncio.sleep(again)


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


LONG_FILM = "Long Film (2021).mkv"


def long_film_url(p):
    """The direct-play URL of a long film added to the library (66 MiB: raw frames make a long
    file of a real film quickly, 24 s of 320x240)."""
    owner = p.token("owner-1", "owner", "attack")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-t", "24", "-c:v", "rawvideo", "-pix_fmt", "yuv420p", os.path.join(p.films, LONG_FILM)],
                   check=True)
    p.film(owner)
    return part_url(p, LONG_FILM)
