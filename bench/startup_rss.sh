#!/usr/bin/env bash
# The server's start and idle memory beside `sqlite3 -version`: the time from exec to the first
# answer of /healthz (best and median of 5 starts, each round beside a `sqlite3 -version` in
# turns, with the median and best of the rounds' ratios; one uncounted start first), and the resident memory (anonymous and file-backed)
# after 3 idle seconds, with an empty catalogue and, when given, with a copy of a seeded one
# (bench_store_reads seeds one of $ORVO_BENCH_ITEMS items in $ORVO_BENCH_DIR/orvo.db).
# Usage: bench/startup_rss.sh [path to orvo-server] [catalogue file]
# The goals: exec to /healthz within 50 ms on a quiet machine, idle RSS within 20 MB with a
# catalogue of 100,000 items. Each start is measured twice: as configured (the transcoder's
# start-up probes of ffmpeg run before the listener opens) and with ORVO_FFMPEG naming a missing
# program (no probes), which shows the rest of the start. The shared objects counted at exec
# and at idle show what the loader costs and what is loaded only once used. The start's key-set
# fetch loads the outgoing HTTP client, which is let go after 90 s without a request; one more
# start per catalogue shows the memory once it has been (after 100 idle seconds). By then the
# server has also unmapped the pages of code and constants its start ran through (at its first
# quiet 10 s); they stay in the page cache, so that line also gives the proportional set size,
# which counts each page shared with other processes in part.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${ORVO_BUILD_DIR:-$root/build}/orvo-server}
catalogue=${2:-}
work=$(mktemp -d /tmp/orvo-startup-rss.XXXXXX)
source "$root/bench/common.sh"
trap cleanup EXIT

# A data directory with a catalogue and local discovery off, so that nothing leaves this
# machine; the seeded catalogue replaces the empty one when given.
layout() {
  local data=$1
  mkdir -p "$work/empty"
  ORVO_DATA_DIR="$data" "$bin" dev-scan --path "$work/empty" > "$work/setup.log" 2>&1
  if [ -n "$2" ]; then
    rm -f "$data"/orvo.db*
    sqlite3 "$2" ".backup '$data/orvo.db'"
  fi
  quiet_server_prefs "$data/orvo.db"
}

measure() {
  python3 - "$bin" "$@" <<'PY'
import os, signal, socket, subprocess, sys, time

binary, data = sys.argv[1], sys.argv[2]
extra = dict(kv.split("=", 1) for kv in sys.argv[3:])

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s.getsockname()[1]

def healthz(port):
    try:
        with socket.create_connection(("127.0.0.1", port), 1) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def shared_objects(pid):
    with open(f"/proc/{pid}/maps") as f:
        paths = {line.split()[-1] for line in f if ".so" in line.rsplit("/", 1)[-1]}
    return len(paths)

def status_kb(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                out[key] = int(value.split()[0])
    return out

def sqlite_ms():
    t0 = time.perf_counter()
    q = subprocess.Popen(["sqlite3", "-version"], stdout=subprocess.DEVNULL)
    os.wait4(q.pid, 0)
    return (time.perf_counter() - t0) * 1000
def start():
    """One start: exec to /healthz in ms, then the memory after 3 idle seconds."""
    port = free_port()
    env = dict(os.environ, ORVO_DATA_DIR=data, ORVO_PORT=str(port), ORVO_CLOUD_URL="http://127.0.0.1:1", **extra)
    t0 = time.perf_counter()
    p = subprocess.Popen([binary, "run"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not healthz(port):
        if p.poll() is not None or time.perf_counter() - t0 > 60:
            sys.exit(f"the server did not answer /healthz (exit {p.poll()})")
        time.sleep(0.0005)
    took = (time.perf_counter() - t0) * 1000
    time.sleep(3)
    kb, libs = status_kb(p.pid), shared_objects(p.pid)
    p.send_signal(signal.SIGINT)
    p.wait(30)
    return took, kb, libs
# One start first, not counted: the first start of a data directory does work the next ones
# find done. Then rounds of a start and `sqlite3 -version` in turns (which goes first
# alternates), so both see the same load; the ratio is taken per round.
start()
starts, rss, ratios = [], [], []
for run in range(5):
    if run % 2 == 0:
        bare = sqlite_ms()
        took, kb, libs = start()
    else:
        took, kb, libs = start()
        bare = sqlite_ms()
    starts.append(took)
    rss.append(kb)
    ratios.append(took / bare)
mid = sorted(rss, key=lambda r: r["VmRSS"])[len(rss) // 2]
label = " ".join(sys.argv[3:]) or "as configured"
print(f"{label}:")
print(f"  exec to /healthz: {min(starts):.1f} ms (best of 5; median {sorted(starts)[2]:.1f} ms)")
print(f"  over sqlite3 -version in the same rounds: median {sorted(ratios)[2]:.1f}x, best {min(ratios):.1f}x; "
      f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
print(f"  idle RSS: {mid['VmRSS'] / 1024:.1f} MiB ({mid['RssAnon'] / 1024:.1f} anonymous, "
      f"{mid['RssFile'] / 1024:.1f} file-backed; median of 5), {libs} shared objects mapped")
PY
}

settled() {
  python3 - "$bin" "$1" <<'PY'
import os, signal, socket, subprocess, sys, time
binary, data = sys.argv[1], sys.argv[2]
s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
env = dict(os.environ, ORVO_DATA_DIR=data, ORVO_PORT=str(port), ORVO_CLOUD_URL="http://127.0.0.1:1")
p = subprocess.Popen([binary, "run"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(100)
kb = {}
for name in (f"/proc/{p.pid}/status", f"/proc/{p.pid}/smaps_rollup"):
    with open(name) as f:
        for line in f:
            key, _, value = line.partition(":")
            kb.setdefault(key, value.split()[0] if value.split() else "")
p.send_signal(signal.SIGINT)
p.wait(30)
print(f"  idle RSS after 100 s: {int(kb['VmRSS']) / 1024:.1f} MiB ({int(kb['RssAnon']) / 1024:.1f} anonymous, "
      f"{int(kb['RssFile']) / 1024:.1f} file-backed), proportional {int(kb['Pss']) / 1024:.1f} MiB")
PY
}

python3 - <<'PY'
import os, subprocess, time
times, peaks = [], []
for _ in range(5):
    t0 = time.perf_counter()
    p = subprocess.Popen(["sqlite3", "-version"], stdout=subprocess.DEVNULL)
    os.wait4(p.pid, 0)
    times.append((time.perf_counter() - t0) * 1000)
    # GNU time's own small process forks it, so the peak is sqlite3's alone.
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "sqlite3", "-version"], capture_output=True, text=True).stderr
    peaks.append(int(out.split()[-1]))
print(f"sqlite3 -version: {min(times):.1f} ms (best of 5), peak RSS {min(peaks) / 1024:.1f} MiB")
PY
echo "orvo-server version: $("$bin" version 2>&1 | head -1)"
# What the dynamic loader maps before main; a running server maps more as it loads them later.
echo "shared objects loaded at exec: $(LD_TRACE_LOADED_OBJECTS=1 "$bin" | grep -c '=>')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

layout "$work/data-empty" ""
echo "-- empty catalogue"
measure "$work/data-empty"
measure "$work/data-empty" ORVO_FFMPEG=/nonexistent/ffmpeg
settled "$work/data-empty"
if [ -n "$catalogue" ]; then
  layout "$work/data-seeded" "$catalogue"
  echo "-- $(sqlite3 "$work/data-seeded/orvo.db" 'SELECT COUNT(*) FROM items') items"
  measure "$work/data-seeded"
  measure "$work/data-seeded" ORVO_FFMPEG=/nonexistent/ffmpeg
  settled "$work/data-seeded"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
