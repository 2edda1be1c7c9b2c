#!/usr/bin/env bash
# HLS sessions of a generated 1080p film, each figure beside bare ffmpeg running the very
# arguments the server gave its own ffmpeg (read back from the job line of the server's log),
# in the same run; medians of RUNS (5) rounds:
#   time to a served seg-0 of a transcode                 goal: <= 1.1x bare ffmpeg's first segment
#   time to a served seg-0 of a remux                     goal: <= 1.1x
#   time to a served segment 40 s in after a seek         goal: <= 1.2x
#   the server's own CPU time during a whole transcode    goal: <= 5% of its ffmpeg's
# The server plays for a household user of the stand-in cloud; nothing leaves 127.0.0.1.
# Usage: bench/hls.sh [path to orvo-server]   (RUNS=5, KEEP=1 keeps the work folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${ORVO_BUILD_DIR:-$root/build}/orvo-server}
runs=${RUNS:-5}
work=$(mktemp -d /tmp/orvo-hls-bench.XXXXXX)
source "$root/bench/common.sh"
source "$root/bench/claimed_server.sh"
trap cleanup EXIT

# The film: 60 s of 1080p H.264 at 25 fps with a key frame every 2 s, and AAC stereo.
mkdir -p "$work/films/Film (2001)"
film="$work/films/Film (2001)/Film (2001).mkv"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=60 -f lavfi -i sine=sample_rate=48000:d=60 \
  -c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -b:v 8M \
  -c:a aac -ac 2 "$film"

# The catalogue and a household user's grant, then the stand-in cloud and the server claimed.
export ORVO_METADATA_URL="http://127.0.0.1:1"  # matching stays on this machine
ORVO_DATA_DIR="$work/data" "$bin" dev-scan --path "$work/films" \
  > "$work/setup.log" 2>&1
grant_household u-bench
item=$(sqlite3 "$work/data/orvo.db" "SELECT id FROM items WHERE metadata_type = 'movie' LIMIT 1")
start_claimed owner

python3 - "$cloud" "$server_id" "$port" "$item" "$server_pid" "$work" "$runs" <<'PY'
import glob, json, os, shlex, statistics, subprocess, sys, time, urllib.error, urllib.request
cloud, sid, port, item, server, work, runs = sys.argv[1:]
port, server, runs = int(port), int(server), int(runs)
base = "http://127.0.0.1:%d" % port

def call(method, url, body=None, token=None):
    req = urllib.request.Request(url if url.startswith("http") else base + url, method=method,
                                 data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=120) as r:
        raw = r.read()
        return json.loads(raw) if raw and r.headers.get_content_type() == "application/json" else raw

bearer = call("POST", cloud + "/__admin/tokens", {"serverId": sid, "userId": "u-bench", "role": "household",
                                                  "deviceId": "bench", "ttl": 7200})["token"]

def fetch(url):
    """A session file, asking again while it is pending."""
    while True:
        try:
            return call("GET", url)
        except urllib.error.HTTPError as e:
            if e.code != 503:
                raise

def start(constraints, start_ms):
    d = call("POST", "/v1/playback/decisions",
             {"itemId": item, "protocol": "hls", "constraints": constraints}, bearer)
    t0 = time.monotonic()
    s = call("POST", "/v1/playback/sessions", {"decisionId": d["decisionId"], "startMs": start_ms}, bearer)
    return s, t0

def job_line(session_id):
    """The arguments of the session's first ffmpeg, from the job line of the server's log."""
    for path in glob.glob(work + "/data/logs/*.log"):
        for line in open(path, errors="replace"):
            marker = "Jobs: running ffmpeg for session %s from segment " % session_id
            if marker in line:
                return shlex.split(line.split("): ", 1)[1].rstrip("\n").rstrip('"').replace('\\"', '"'))
    raise SystemExit("no job line for session " + session_id)

def server_time(constraints, start_ms):
    s, t0 = start(constraints, start_ms)
    token = s["masterUrl"].split("token=")[1]
    playlist = call("GET", "/v1/playback/sessions/%s/v0/index.m3u8?token=%s" % (s["sessionId"], token)).decode()
    starts, at = [], 0.0
    for line in playlist.splitlines():
        if line.startswith("#EXTINF:"):
            starts.append(at)
            at += float(line[8:].rstrip(","))
    seg = max(i for i, b in enumerate(starts) if b * 1000 <= start_ms + 1)
    fetch("/v1/playback/sessions/%s/v0/seg-%d.m4s?token=%s" % (s["sessionId"], seg, token))
    took = time.monotonic() - t0
    args = job_line(s["sessionId"])
    call("DELETE", "/v1/playback/sessions/" + s["sessionId"], token=bearer)
    return took, args, seg

def bare_time(args, seg):
    """The same ffmpeg into a folder of its own, until its segment seg is complete."""
    out = work + "/bare"
    subprocess.run(["rm", "-rf", out])
    os.makedirs(out + "/v0")
    old = next(a for a in args if a.endswith("/v0/seg-%d.m4s")).rsplit("/v0/", 1)[0]
    args = [a.replace(old, out) for a in args]
    t0 = time.monotonic()
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # ffmpeg renames a segment into place once it is complete; the next one is then begun.
    want = out + "/v0/seg-%d.m4s" % seg
    while not os.path.exists(want) and p.poll() is None:
        time.sleep(0.005)
    took = time.monotonic() - t0
    p.kill()
    p.wait()
    return took

cases = [("transcode seg-0", {"directPlay": False, "directStream": False}, 0, 1.1),
         ("remux seg-0", {"directPlay": False}, 0, 1.1),
         ("transcode seek to 40 s", {"directPlay": False, "directStream": False}, 40000, 1.2)]
# Each round times the server's session and the same ffmpeg bare, back to back, so both see the
# same load; which of them goes first swaps every round, and the ratios are taken per round.
print("HLS sessions of a 60 s 1080p H.264 film, %d rounds of server and bare ffmpeg in turn" % runs)
for name, constraints, start_ms, goal in cases:
    ours, bare, ratios = [], [], []
    for run in range(runs):
        took, args, seg = server_time(constraints, start_ms)
        if run % 2 == 0:
            ours.append(took)
            bare.append(bare_time(args, seg))
        else:
            # The bare run first: it needs the server's arguments, so the session that gave them
            # is not counted and a second one is timed after it.
            bare.append(bare_time(args, seg))
            ours.append(server_time(constraints, start_ms)[0])
        ratios.append(ours[-1] / bare[-1])
    print("  %-24s server %6.0f ms   bare ffmpeg %6.0f ms (medians)   ratio median %.2f, best %.2f (goal <= %.1f)"
          % (name, statistics.median(ours) * 1000, statistics.median(bare) * 1000, statistics.median(ratios),
             min(ratios), goal))
print("  load average: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))

def cpu(pid):
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(f[11]) + int(f[12])) / tick, (int(f[13]) + int(f[14])) / tick  # own, reaped children

own0, kids0 = cpu(server)
s, _ = start({"directPlay": False, "directStream": False}, 0)
token = s["masterUrl"].split("token=")[1]
playlist = call("GET", "/v1/playback/sessions/%s/v0/index.m3u8?token=%s" % (s["sessionId"], token)).decode()
for n in range(playlist.count("#EXTINF:")):
    fetch("/v1/playback/sessions/%s/v0/seg-%d.m4s?token=%s" % (s["sessionId"], n, token))
call("DELETE", "/v1/playback/sessions/" + s["sessionId"], token=bearer)
own1, kids1 = cpu(server)
print("  whole transcode          server CPU %.2f s, its ffmpeg %.2f s: %.1f%% (goal <= 5%%)"
      % (own1 - own0, kids1 - kids0, 100 * (own1 - own0) / max(kids1 - kids0, 1e-9)))
PY
