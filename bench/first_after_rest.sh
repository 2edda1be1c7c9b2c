#!/usr/bin/env bash
# The first request after the server rests, against the same request warm: on the seeded
# catalogue of 100,000 items, through the real server over loopback. Each round leaves the server
# without a request for REST seconds and up to 3 more, at random (long enough for it to give
# memory back), then times one route's first request and, right after it, the same request warm
# (the median of three); the routes take turns, in a new random order each turn, so each route is
# first after ROUNDS rests, and the server's own tasks that run every few minutes (the cloud
# heartbeat, every 300 s, about one turn) do not fall before the same route turn after turn.
# Every request opens a connection of its own, as an app opened after a pause does. Printed per
# route: the first and the warm time, p50 over the rounds (and the worst), their ratio and the
# median of the per-round ratios, and the processor time the server spent on each (all its
# threads, p50), which the load of a shared machine does not lengthen; per round also what the
# server read meanwhile (its database pages read again, mostly), the resident memory at the end
# of the rest and the load average.
# The machine's own share comes beside them as one more route in the turns: nginx serving the
# films page the server answered, as a static file, first after the same rests against warm (its
# processor time counts its master and worker; what it reads is the file it sends). A rest costs any
# program on the machine the caches its memory fell out of meanwhile (processor caches, address
# translations), and that route shows how much for a lean server that does far less.
#   first after a rest against warm, p50 over rounds        goal: at most 2x
#   resident memory at the end of each rest                 goal: at most 32 MiB
# With BURST=s, each rest follows s seconds of browsing (other sorts, deeper pages, items, other
# searches, on one kept connection), as a person's use before a pause: the server then gives back
# what that use left, and the first request after the rest pays for what it must take again.
# Usage: bench/first_after_rest.sh [build dir]   (REST=60 s, ROUNDS=3 per route, BURST=0 s;
#        ORVO_BENCH_DIR keeps the seeded files between runs, KEEP=1 keeps the scratch folder)
# A run takes about 5 x ROUNDS x (REST + BURST) seconds. nginx-light is installed when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ORVO_BUILD_DIR:-$root/build}}
rest=${REST:-60}
rounds=${ROUNDS:-3}
burst=${BURST:-0}
work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-first-after-rest.XXXXXX")
chmod 755 "$work"  # nginx's workers run as an unprivileged user
seeded=${ORVO_BENCH_DIR:-$work/seed}
bin="$build/orvo-server"
source "$root/bench/common.sh"
source "$root/bench/claimed_server.sh"
trap cleanup EXIT

start_seeded_catalogue "$seeded"
# The stand-in cloud has no relay to assign, and the server asks again every 60 s, the period of
# the rests: its attempts would fall beside the timed requests. This bench measures the server at
# rest, so the relay is off.
stop_server
set_pref relayEnabled 0
start_server
# The reference: one nginx worker, on a page the server answered (written below).
mkdir -p "$work/static"
nginx_port=$(free_port)
start_nginx "$work/nginx" "$work/static" "$nginx_port" 1
load_average
python3 - "$port" "$token" "$server_pid" "$rest" "$rounds" "$burst" "$nginx_port" "$nginx_pid" "$work/static" <<'PY'
import glob, http.client, json, random, statistics, subprocess, sys, time

port, token, pid, rest, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
burst = float(sys.argv[6])
nginx_port, nginx_master, static = int(sys.argv[7]), sys.argv[8], sys.argv[9]
films_page = "/v1/libraries/1/items?sort=title&limit=50"

# nginx's master and its workers.
nginx_pids = [nginx_master] + subprocess.run(["pgrep", "-P", nginx_master], capture_output=True,
                                             text=True).stdout.split()

# Each route: its name, port, path and the processes whose processor time and reads it counts.
routes = [
    ("browse, films by title", port, films_page, [pid]),
    ("browse, shows by added", port, "/v1/libraries/2/items?sort=added&limit=50", [pid]),
    ("home hubs", port, "/v1/hubs/home", [pid]),
    ("search \"harb\"", port, "/v1/search?q=harb", [pid]),
    ("reference: nginx, the films page as a file", nginx_port, "/films.json", nginx_pids),
]

def cpu_ms(pids):
    """The processor time of all the processes' threads so far."""
    ns = 0
    for p in pids:
        for stat in glob.glob(f"/proc/{p}/task/*/schedstat"):
            try:
                ns += int(open(stat).read().split()[0])
            except OSError:  # a thread that ended meanwhile
                pass
    return ns / 1e6

def read_kib(pids):
    """What the processes have read so far (files and sockets), in KiB."""
    kib = 0
    for p in pids:
        for line in open(f"/proc/{p}/io"):
            if line.startswith("rchar:"):
                kib += int(line.split()[1]) / 1024
    return kib

def ask(c, path):
    """One request on the connection: its body (any answer but 200 ends the run)."""
    c.request("GET", path, headers={"Authorization": "Bearer " + token})
    r = c.getresponse()
    body = r.read()
    if r.status != 200:
        sys.exit(f"{path} answered {r.status}")
    return body

def get(port, path):
    """One request on a connection of its own: its body."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        return ask(c, path)
    finally:
        c.close()

def timed(route):
    """The route's request on a connection of its own: milliseconds to the whole answer, the
    processor milliseconds of the processes that answer it and the KiB they read meanwhile."""
    _, port, path, pids = route
    cpu0, read0 = cpu_ms(pids), read_kib(pids)
    t0 = time.perf_counter()
    get(port, path)
    took = (time.perf_counter() - t0) * 1000
    return took, cpu_ms(pids) - cpu0, read_kib(pids) - read0

def browsing():
    """What a person's browsing asks for, in a random order: other sorts and deeper pages of both
    libraries, their facets and letters, items of the first pages, other searches."""
    paths = ["/v1/hubs/home"]
    for lib in (1, 2):
        paths += [f"/v1/libraries/{lib}/facets", f"/v1/libraries/{lib}/items/letters"]
        for sort in ("title", "added", "year", "rating", "duration"):
            paths += [f"/v1/libraries/{lib}/items?sort={sort}&limit=50&offset={o}" for o in (0, 50, 100, 1000, 5000)]
    paths += [f"/v1/search?q={q}" for q in ("the", "star", "love", "night", "war", "blue")]
    for lib in (1, 2):
        page = json.loads(get(port, f"/v1/libraries/{lib}/items?sort=year&limit=50"))
        paths += [f"/v1/items/{item['id']}" for item in page["items"]]
    return paths

def browse(paths, seconds):
    """Asks for the paths in a random order on one kept connection, for the given seconds."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for path in random.sample(paths, len(paths)):
            ask(c, path)
            if time.monotonic() >= end:
                break
    c.close()

def resident():
    """The resident memory in MiB: all, anonymous and file-backed."""
    kb = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                kb[key] = int(value.split()[0]) / 1024
    return f"{kb['VmRSS']:.1f} MiB ({kb['RssAnon']:.1f} anonymous, {kb['RssFile']:.1f} file-backed)"

def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])

with open(f"{static}/films.json", "wb") as f:
    f.write(get(port, films_page))
# Every route once first, so that no round is the first ever of its route.
for route in routes:
    timed(route)
first = {route[0]: [] for route in routes}
warm = {route[0]: [] for route in routes}
others = browsing() if burst > 0 else []
turns = [route for _ in range(rounds) for route in random.sample(routes, len(routes))]
for n, route in enumerate(turns):
    name = route[0]
    if burst > 0:
        browse(others, burst)
    # Up to 3 s more than the rest, at random: the server's own tasks that run every 15, 30 or 60 s
    # would otherwise fall beside the timed requests round after round.
    time.sleep(rest + random.uniform(0, 3))
    resting = resident()
    cold = timed(route)
    again = [timed(route) for _ in range(3)]
    hot = tuple(statistics.median(a[k] for a in again) for k in range(3))
    first[name].append(cold)
    warm[name].append(hot)
    print(f"round {n + 1}: {name}: first {cold[0]:.2f} ms ({cold[1]:.2f} ms processor, {cold[2]:.0f} KiB read), "
          f"warm {hot[0]:.2f} ms ({hot[1]:.2f}, {hot[2]:.0f} KiB); resident at the end of the rest {resting}; load average {load()}", flush=True)

print(f"after {rest:g} s rests{f' that follow {burst:g} s of browsing' if burst > 0 else ''}, p50 (max) over {rounds} rounds per route:")
for name, *_ in routes:
    f, w = (statistics.median(r[0] for r in rows) for rows in (first[name], warm[name]))
    fc, wc = (statistics.median(r[1] for r in rows) for rows in (first[name], warm[name]))
    read = statistics.median(r[2] for r in first[name])
    per_round = statistics.median(a[0] / b[0] for a, b in zip(first[name], warm[name]))
    print(f"  {name}: first {f:.2f} ms ({max(r[0] for r in first[name]):.2f}), warm {w:.2f} ms "
          f"({max(r[0] for r in warm[name]):.2f}); ratio {f / w:.2f}x, per round median {per_round:.2f}x; "
          f"processor {fc:.2f} ms first, {wc:.2f} ms warm; read {read:.0f} KiB first")
PY
load_average
