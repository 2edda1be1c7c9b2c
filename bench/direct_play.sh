#!/usr/bin/env bash
# Direct play under load, in one run, against nginx serving the same file: a generated 1 GiB
# film read by several concurrent ranged readers (wrk, each request a random 8 MiB range) over
# loopback, the server and nginx in turns round by round; the ratio's median and best over the
# rounds, with the load average.
#   throughput of the server's part file route and of nginx, and their ratio   goal: >= 0.9
#   the server's resident memory before, at the end, and its peak              goal: it does not
#                                                                               grow with the bytes served
# Both servers run on CPUs 0-1 and wrk on CPUs 2-3. nginx-light is installed when missing.
# Usage: bench/direct_play.sh [path to orvo-server]   (DURATION=10 seconds per run, CONNS=8, ROUNDS=3, KEEP=1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${ORVO_BUILD_DIR:-$root/build}/orvo-server}
duration=${DURATION:-10}
conns=${CONNS:-8}
rounds=${ROUNDS:-3}
work=$(mktemp -d /tmp/orvo-direct-play.XXXXXX)
chmod 755 "$work"  # nginx's workers run as an unprivileged user
source "$root/bench/common.sh"
trap cleanup EXIT

# The film: a real Matroska file of 1 GiB or a little more (uncompressed 1080p frames), so that
# its probe succeeds, as the direct-play route asks, and no layer can shortcut the bytes.
mkdir -p "$work/films"
film="$work/films/Film (2003).mkv"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=1920x1080:r=25" -frames:v 346 -c:v rawvideo -pix_fmt yuv420p "$film"
size=$(stat -c %s "$film")

# A catalogue holding the film, a claimed configuration and the reader's grant, and the part
# token the playback decision would hand out.
export ORVO_DATA_DIR="$work/data"
catalogue_for_player "$work/films"
part=$(sqlite3 "$work/data/orvo.db" "SELECT id FROM parts LIMIT 1")
token=$(part_token "$part")

port=$(free_port)
ORVO_PORT=$port taskset -c 0,1 "$bin" run > "$work/server.log" 2>&1 &
server=$!
pids+=("$server")
wait_port "$port"

# nginx over the same folder, two workers, sendfile on as the server uses it.
nport=$(free_port)
NGINX_CPUS=0,1 start_nginx "$work/nginx" "$work/films" "$nport" 2

# Each request asks for a random 8 MiB range of the film.
cat > "$work/ranges.lua" <<LUA
local size, span = $size, 8 * 1024 * 1024
math.randomseed(os.time())
request = function()
  local start = math.random(0, size - span)
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. start .. "-" .. (start + span - 1) })
end
LUA

# Warm the page cache, so both read the film from memory.
cat "$film" > /dev/null

# Bytes per second of one wrk run against a URL.
throughput() {
  taskset -c 2,3 wrk -t2 -c"$conns" -d"${duration}s" -s "$work/ranges.lua" "$1" > "$work/wrk.txt"
  if grep -q 'Non-2xx' "$work/wrk.txt"; then echo "failed requests at ${1%%\?*}" >&2; cat "$work/wrk.txt" >&2; exit 1; fi
  awk '/^Transfer\/sec:/ {v = $2; u = v; gsub(/[0-9.]/, "", u); sub(/[A-Za-z]+$/, "", v);
       m = (u == "GB") ? 1024^3 : (u == "MB") ? 1024^2 : (u == "KB") ? 1024 : 1; printf "%.0f", v * m}' "$work/wrk.txt"
}
mib() { awk -v b="$1" 'BEGIN {printf "%.0f MiB/s", b / 1048576}'; }
rss_mb() { awk -v k="$1" '$1 == k":" {printf "%.1f", $2 / 1024}' "/proc/$server/status"; }

url_server="http://127.0.0.1:$port/v1/parts/$part/file?token=$token"
url_nginx="http://127.0.0.1:$nport/Film%20(2003).mkv"
for url in "$url_server" "$url_nginx"; do
  curl -sf -r 0-1023 -o /dev/null "$url" || { echo "the film is not served at ${url%%\?*}" >&2; exit 1; }
done

# Rounds of one server run and one nginx run in turns (which goes first alternates), so both
# see the same load of the machine; the ratio is taken per round.
ratios=$work/ratios
: > "$ratios"
rss_before=$(rss_mb VmRSS)
rss_rounds=""
server_all="" nginx_all=""
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then
    server_bps=$(throughput "$url_server")
    nginx_bps=$(throughput "$url_nginx")
  else
    nginx_bps=$(throughput "$url_nginx")
    server_bps=$(throughput "$url_server")
  fi
  rss_rounds="$rss_rounds $(rss_mb VmRSS)"
  server_all="$server_all $(mib "$server_bps")," nginx_all="$nginx_all $(mib "$nginx_bps"),"
  awk -v s="$server_bps" -v n="$nginx_bps" 'BEGIN { print s / n }' >> "$ratios"
done
rss_peak=$(rss_mb VmHWM)

echo "direct play of a 1 GiB film, $conns concurrent readers of random 8 MiB ranges, ${duration}s per run, $rounds rounds"
echo "  orvo-server  ${server_all%,}"
echo "  nginx        ${nginx_all%,}"
echo "  ratio        $(ratio_summary "$ratios" high) of nginx (goal >= 0.90)"
echo "  server RSS   ${rss_before} MiB before, after each round${rss_rounds} MiB, peak ${rss_peak} MiB"
load_average | sed 's/^/  /'
