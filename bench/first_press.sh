#!/usr/bin/env bash
# The first press after a film is touched, against the same press warm: one of a folder of 50
# films, on a server whose metadata service (the stand-in) answers every request in 500 ms and
# knows none of the films, through the real program over loopback. Each round touches the film
# (a new modification time, the same content), times the first direct-play request (a 64 KiB range,
# as a player's first read, on a connection of its own) and right after it the same request warm
# (the median of three). Printed: the first and the warm press, p50 over the rounds and the worst,
# beside the film's own probe (the two ffprobe runs the server makes of it, timed bare, p50), and
# the metadata requests the presses caused (none is the goal).
#   first press after a touch                       goal: within 1 s plus the film's own probe
# Usage: bench/first_press.sh [path to orvo-server]   (ROUNDS=7, KEEP=1 keeps the scratch folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${ORVO_BUILD_DIR:-$root/build}/orvo-server}
rounds=${ROUNDS:-7}
work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-first-press.XXXXXX")
source "$root/bench/common.sh"
trap cleanup EXIT

# The folder: 50 films of their own content (one generated film, copied with another title each).
folder="$work/films/All"
mkdir -p "$folder"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=320x180:r=25:d=20" -f lavfi -i "sine=d=20" -c:v libx264 \
  -preset ultrafast -c:a aac "$work/source.mkv"
for n in $(seq 1 50); do
  ffmpeg -nostdin -v error -i "$work/source.mkv" -map 0 -c copy -metadata "title=film $n" \
    "$folder/Film $n ($((1950 + n))).mkv"
done
film="$folder/Film 1 (1951).mkv"

# The stand-in metadata service, every answer 500 ms late.
"$root/tools/standin-metadata" --port 0 > "$work/metadata.out" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do grep -q "listening on" "$work/metadata.out" && break; sleep 0.1; done
metadata=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/metadata.out")
curl -sf -X POST "$metadata/__admin/faults" -H 'Content-Type: application/json' -d '{"path":"/*","delayMs":500}' \
  > /dev/null

# The catalogue, made without the metadata service (nothing matched), with the player's grant,
# and the part token the playback decision would hand out.
export ORVO_DATA_DIR="$work/data"
catalogue_for_player "$work/films"
part=$(sqlite3 "$work/data/orvo.db" "SELECT id FROM parts WHERE path = '$film'")
token=$(part_token "$part")

port=$(free_port)
ORVO_PORT=$port ORVO_METADATA_URL=$metadata "$bin" run > "$work/server.log" 2>&1 &
pids+=("$!")
wait_port "$port"
curl -sf -X DELETE "$metadata/__admin/requests" > /dev/null

python3 - "$port" "$part" "$token" "$film" "$rounds" "$metadata" <<'PY'
import http.client, json, os, statistics, subprocess, sys, time, urllib.request

port, part, token, film, rounds, metadata = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(
    sys.argv[5]), sys.argv[6]
url = "/v1/parts/%s/file?token=%s" % (part, token)


def press():
    c = http.client.HTTPConnection("127.0.0.1", port)
    t = time.perf_counter()
    c.request("GET", url, headers={"Range": "bytes=0-65535"})
    r = c.getresponse()
    r.read()
    ms = (time.perf_counter() - t) * 1000
    c.close()
    if r.status != 206:
        sys.exit("press answered %d" % r.status)
    return ms


def probe():
    t = time.perf_counter()
    subprocess.run(["ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
                    "-show_chapters", film], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ffprobe", "-v", "quiet", "-skip_frame", "nokey", "-print_format", "json", "-select_streams", "v:0",
                    "-read_intervals", "%+#120", "-show_entries", "frame=side_data_list", "-show_frames", film],
                   check=True, stdout=subprocess.DEVNULL)
    return (time.perf_counter() - t) * 1000


press()
firsts, warms, probes = [], [], []
for n in range(rounds):
    os.utime(film, (time.time(), 1_700_000_000 + n))
    firsts.append(press())
    warms.append(statistics.median(press() for _ in range(3)))
    probes.append(probe())
asked = json.load(urllib.request.urlopen(metadata + "/__admin/requests"))["requests"]
p50 = statistics.median
print("first press after a touch, one film of a folder of 50, metadata service answering in 500 ms, %d rounds" % rounds)
print("  first press   p50 %7.1f ms, worst %7.1f ms" % (p50(firsts), max(firsts)))
print("  warm press    p50 %7.1f ms, worst %7.1f ms" % (p50(warms), max(warms)))
print("  film's probe  p50 %7.1f ms (two ffprobe runs, bare)" % p50(probes))
print("  first - probe p50 %7.1f ms (goal: at most 1000 ms)" % (p50(firsts) - p50(probes)))
print("  metadata requests during the presses: %d (goal: 0)" % len(asked))
PY
load_average | sed 's/^/  /'
