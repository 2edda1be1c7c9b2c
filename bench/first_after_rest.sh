#!/usr/bin/env bash
# The first request after the server rests, against the same request warm: on the seeded
# catalogue of 100,000 items, through the real server over loopback. Each round leaves the server
# without a request for REST seconds and up to 3 more, at random (long enough for it to give
# memory back), then times one route's first request and, right after it, the same request warm
# (the median of three); the routes take turns, so every rest ends with a different route first
# and each route is first after ROUNDS rests. Every request opens a connection of its own, as an
# app opened after a pause does. Printed per route: the first and the warm time, p50 over the
# rounds (and the worst), their ratio and the median of the per-round ratios, and the processor
# time the server spent on each (all its threads, p50), which the load of a shared machine does
# not lengthen; per round also what the server read meanwhile (its database pages read again,
# mostly), the resident memory at the end of the rest and the load average.
#   first after a rest against warm, p50 over rounds        goal: at most 2x
#   resident memory at the end of each rest                 goal: at most 32 MiB
# With BURST=s, each rest follows s seconds of browsing (other sorts, deeper pages, items, other
# searches, on one kept connection), as a person's use before a pause: the server then gives back
# what that use left, and the first request after the rest pays for what it must take again.
# Usage: bench/first_after_rest.sh [build dir]   (REST=60 s, ROUNDS=3 per route, BURST=0 s;
#        ORVO_BENCH_DIR keeps the seeded files between runs, KEEP=1 keeps the scratch folder)
# A run takes about 4 x ROUNDS x (REST + BURST) seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ORVO_BUILD_DIR:-$root/build}}
rest=${REST:-60}
rounds=${ROUNDS:-3}
burst=${BURST:-0}
work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-first-after-rest.XXXXXX")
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
load_average
python3 - "$port" "$token" "$server_pid" "$rest" "$rounds" "$burst" <<'PY'
import glob, http.client, json, random, statistics, sys, time

port, token, pid, rest, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
burst = float(sys.argv[6])
routes = [
    ("browse, films by title", "/v1/libraries/1/items?sort=title&limit=50"),
    ("browse, shows by added", "/v1/libraries/2/items?sort=added&limit=50"),
    ("home hubs", "/v1/hubs/home"),
    ("search \"harb\"", "/v1/search?q=harb"),
]

def server_cpu_ms():
    """The processor time of all the server's threads so far."""
    ns = 0
    for stat in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            ns += int(open(stat).read().split()[0])
        except OSError:  # a thread that ended meanwhile
            pass
    return ns / 1e6

def server_read_kib():
    """What the server has read so far (files and sockets), in KiB."""
    for line in open(f"/proc/{pid}/io"):
        if line.startswith("rchar:"):
            return int(line.split()[1]) / 1024

def timed(path):
    """One request on a connection of its own: milliseconds to the whole answer, the server's
    processor milliseconds and the KiB it read meanwhile."""
    cpu0, read0 = server_cpu_ms(), server_read_kib()
    t0 = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", path, headers={"Authorization": "Bearer " + token})
    r = c.getresponse()
    r.read()
    took = (time.perf_counter() - t0) * 1000
    c.close()
    if r.status != 200:
        sys.exit(f"{path} answered {r.status}")
    return took, server_cpu_ms() - cpu0, server_read_kib() - read0

def browsing():
    """What a person's browsing asks for, in a random order: other sorts and deeper pages of both
    libraries, their facets and letters, items of the first pages, other searches."""
    paths = ["/v1/hubs/home"]
    for lib in (1, 2):
        paths += [f"/v1/libraries/{lib}/facets", f"/v1/libraries/{lib}/items/letters"]
        for sort in ("title", "added", "year", "rating", "duration"):
            paths += [f"/v1/libraries/{lib}/items?sort={sort}&limit=50&offset={o}" for o in (0, 50, 100, 1000, 5000)]
    paths += [f"/v1/search?q={q}" for q in ("the", "star", "love", "night", "war", "blue")]
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for lib in (1, 2):
        c.request("GET", f"/v1/libraries/{lib}/items?sort=year&limit=50", headers={"Authorization": "Bearer " + token})
        paths += [f"/v1/items/{item['id']}" for item in json.loads(c.getresponse().read())["items"]]
    c.close()
    return paths

def browse(paths, seconds):
    """Asks for the paths in a random order on one kept connection, for the given seconds."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for path in random.sample(paths, len(paths)):
            c.request("GET", path, headers={"Authorization": "Bearer " + token})
            c.getresponse().read()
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

# Every route once first, so that no round is the first ever of its route.
for _, path in routes:
    timed(path)
first = {name: [] for name, _ in routes}
warm = {name: [] for name, _ in routes}
others = browsing() if burst > 0 else []
for n in range(rounds * len(routes)):
    name, path = routes[n % len(routes)]
    if burst > 0:
        browse(others, burst)
    # Up to 3 s more than the rest, at random: the server's own tasks that run every 15, 30 or 60 s
    # would otherwise fall beside the timed requests round after round.
    time.sleep(rest + random.uniform(0, 3))
    resting = resident()
    cold = timed(path)
    again = [timed(path) for _ in range(3)]
    hot = tuple(statistics.median(a[k] for a in again) for k in range(3))
    first[name].append(cold)
    warm[name].append(hot)
    print(f"round {n + 1}: {name}: first {cold[0]:.2f} ms ({cold[1]:.2f} ms processor, {cold[2]:.0f} KiB read), "
          f"warm {hot[0]:.2f} ms ({hot[1]:.2f}, {hot[2]:.0f} KiB); resident at the end of the rest {resting}; load average {load()}", flush=True)

print(f"after {rest:g} s rests{f' that follow {burst:g} s of browsing' if burst > 0 else ''}, p50 (max) over {rounds} rounds per route:")
for name, _ in routes:
    f, w = (statistics.median(r[0] for r in rows) for rows in (first[name], warm[name]))
    fc, wc = (statistics.median(r[1] for r in rows) for rows in (first[name], warm[name]))
    read = statistics.median(r[2] for r in first[name])
    per_round = statistics.median(a[0] / b[0] for a, b in zip(first[name], warm[name]))
    print(f"  {name}: first {f:.2f} ms ({max(r[0] for r in first[name]):.2f}), warm {w:.2f} ms "
          f"({max(r[0] for r in warm[name]):.2f}); ratio {f / w:.2f}x, per round median {per_round:.2f}x; "
          f"server processor {fc:.2f} ms first, {wc:.2f} ms warm; read {read:.0f} KiB first")
PY
load_average
