#!/usr/bin/env bash
# Memory and latency under read load: 200 clients browsing, searching and opening the home hubs
# of the seeded catalogue of 100,000 items (47,000 films; about $ORVO_BENCH_ITEMS in the same
# proportion when set) at once, against the real server over loopback, then the server left alone
# for a minute; once as they are, once while the owner has both libraries rescanned over and over
# (the seeded files exist as sparse files of their recorded size and time, so a rescan walks and
# checks every one of them, as an unchanged rescan does).
#   resident memory, peak during the load           goal: at most 300 MB
#   resident memory a minute after the load         goal: at most 60 MB
#   the slowest request                             goal: under 10 s (none timed out)
#   p99 of the 200 clients against one client's     goal: at most 10 times
#     (one client runs alone just before and just after each load; the ratio is over their mean)
#   descriptors open on orvo.db (and its WAL) at the peak, and the load average
# Usage: bench/read_load.sh [build dir]   (CLIENTS=200, DURATION=30 s, SOLO=15 s, REST=60 s,
#        RESCANS=both|no|only; ORVO_BENCH_DIR keeps the seeded files between runs, KEEP=1 keeps
#        the scratch folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ORVO_BUILD_DIR:-$root/build}}
clients=${CLIENTS:-200}
duration=${DURATION:-30}
solo=${SOLO:-15}
rest=${REST:-60}
rescans=${RESCANS:-both}
work=$(mktemp -d /tmp/orvo-read-load.XXXXXX)
seeded=${ORVO_BENCH_DIR:-$work/seed}
bin="$build/orvo-server"
source "$root/bench/common.sh"
source "$root/bench/claimed_server.sh"
trap cleanup EXIT

start_seeded_catalogue "$seeded"

# The libraries' files, as sparse files where the catalogue says they are (under $work/media).
stop_server
python3 - "$work/data/orvo.db" "$work/media" <<'PY'
import os, sqlite3, sys
db, media = sqlite3.connect(sys.argv[1]), sys.argv[2]
db.execute("UPDATE library_locations SET path = ? || substr(path, 7) WHERE path LIKE '/media/%'", (media,))
db.execute("UPDATE parts SET path = ? || substr(path, 7) WHERE path LIKE '/media/%'", (media,))
db.commit()
for path, size, mtime in db.execute("SELECT path, size_bytes, mtime_ns FROM parts"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
    os.utime(path, ns=(mtime, mtime))
PY
start_server
owner_token=$(curl -sf -X POST "$cloud/__admin/tokens" -H 'Content-Type: application/json' \
  -d "{\"serverId\":\"$server_id\",\"userId\":\"bench-owner\",\"role\":\"owner\",\"deviceId\":\"rescans\"}" | jq -r .token)
films=$(curl -sf -H "Authorization: Bearer $token" "$base/v1/libraries/1/items?limit=1" | jq .meta.total)
pages=$(((films + 49) / 50 - 1))

# Each request a different page of a different order, a search or the hubs, as people browse.
cat > "$work/browse.lua" <<LUA
local sorts = {"title", "added", "year", "rating", "duration", "random"}
local words = {"harb", "the", "night", "river", "star", "blue"}
local n = 0
wrk.headers["Authorization"] = "Bearer $token"
request = function()
  n = n + 1
  local k = math.random(10)
  local path
  if k <= 6 then
    path = string.format("/v1/libraries/1/items?limit=50&offset=%d&sort=%s", math.random(0, $pages) * 50,
                         sorts[math.random(#sorts)])
  elseif k <= 8 then
    path = "/v1/search?q=" .. words[math.random(#words)]
  else
    path = "/v1/hubs/home"
  end
  return wrk.format("GET", path)
end
LUA

rss_mb() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$server_pid/status"; }
# "anonymous MB, file-backed MB" of the resident memory.
rss_parts() { awk '/^RssAnon:/ {a = $2} /^RssFile:/ {f = $2} END {printf "%.0f anonymous, %.0f file-backed", a / 1024, f / 1024}' "/proc/$server_pid/status"; }
# (find fails when a descriptor closes while it looks, as a rescan's do all the time.)
db_fds() { { find "/proc/$server_pid/fd" -lname "$work/data/orvo.db*" 2>/dev/null || true; } | wc -l; }
# "p50_ms p99_ms max_ms requests timeouts" of a wrk report.
wrk_figures() {
  awk '
    function ms(v) { if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 } if (v ~ /ms$/) { sub(/ms$/, "", v); return v }
                     if (v ~ /m$/) { sub(/m$/, "", v); return v * 60000 } sub(/s$/, "", v); return v * 1000 }
    $1 == "Latency" && !max { max = ms($4) }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    / requests in / { n = $1 }
    /Socket errors/ { for (i = 1; i <= NF; i++) if ($i == "timeout") t = $(i + 1) }
    END { printf "%.1f %.1f %.1f %d %d\n", p50, p99, max, n, t }' "$1"
}

# Asks for a scan of every library once a second (the queue holds one more while one runs).
rescan_loop() {
  while :; do
    curl -sf -o /dev/null -X POST -H "Authorization: Bearer $owner_token" "$base/v1/libraries/scan" ||
      echo "the scan request failed" >&2
    sleep 1
  done
}
scans_done() { sqlite3 "$work/data/stats.db" "SELECT count(*) FROM scan_runs WHERE status = 'done'" 2>/dev/null || echo 0; }

# Waits (up to 30 s) until the server spends under a twentieth of a processor in a second.
server_quiet() {
  local hz before
  hz=$(getconf CLK_TCK)
  for _ in $(seq 30); do
    before=$(awk '{print $14 + $15}' "/proc/$server_pid/stat")
    sleep 1
    [ $(($(awk '{print $14 + $15}' "/proc/$server_pid/stat") - before)) -le $((hz / 20)) ] && return 0
  done
}

# One client alone for $solo seconds: "p99_ms" on standard output, its figures on standard error.
solo_run() {
  local p50 p99 max n
  taskset -c 2,3 wrk -t1 -c1 -d"${solo}s" --timeout 30s --latency -s "$work/browse.lua" "$base" > "$work/solo.txt"
  read -r p50 p99 max n _ < <(wrk_figures "$work/solo.txt")
  echo "one client $1: ${n} requests, p50 ${p50} ms, p99 ${p99} ms, max ${max} ms (load $(cut -d' ' -f1 /proc/loadavg))" >&2
  echo "$p99"
}

# One case: $1 names it, $2 is "rescans" to rescan during the load.
load_case() {
  local start_rss peak=0 peak_fds=0 r f wrk_pid scanner_pid="" scans_before p50 p99 max n timeouts load_during end_rss
  local solo_before solo_after ended
  # One client just before and just after the load (no rescans in either, the server quiet again),
  # so the ratio compares runs seconds apart on both sides of the load rather than one run minutes
  # before it.
  solo_before=$(solo_run "before" 2>> "$work/solo-lines.txt")
  start_rss=$(rss_mb)
  scans_before=$(scans_done)
  if [ "$2" = rescans ]; then
    rescan_loop &
    scanner_pid=$!
    pids+=("$scanner_pid")  # an early exit stops it too
  fi
  wrk -t4 -c"$clients" -d"${duration}s" --timeout 30s --latency -s "$work/browse.lua" "$base" > "$work/load.txt" &
  wrk_pid=$!
  while kill -0 "$wrk_pid" 2>/dev/null; do
    r=$(rss_mb); f=$(db_fds)
    [ "$r" -gt "$peak" ] && peak=$r
    [ "$f" -gt "$peak_fds" ] && peak_fds=$f
    sleep 0.5
  done
  wait "$wrk_pid"
  if [ -n "$scanner_pid" ]; then
    kill "$scanner_pid"
    wait "$scanner_pid" 2>/dev/null || true
    curl -s -o /dev/null -X DELETE -H "Authorization: Bearer $owner_token" "$base/v1/libraries/1/scan" || true
    curl -s -o /dev/null -X DELETE -H "Authorization: Bearer $owner_token" "$base/v1/libraries/2/scan" || true
  fi
  ended=$(date +%s)
  read -r p50 p99 max n timeouts < <(wrk_figures "$work/load.txt")
  load_during=$(cut -d' ' -f1 /proc/loadavg)
  end_rss=$(rss_mb)
  # The requests still queued when the load ends are worked off before the lone client starts.
  server_quiet
  solo_after=$(solo_run "after" 2>> "$work/solo-lines.txt")
  # The memory is read $rest seconds after the load ended, the last run over.
  sleep $((rest - ($(date +%s) - ended) > 0 ? rest - ($(date +%s) - ended) : 0))
  echo "== $1"
  tail -2 "$work/solo-lines.txt"
  [ "$2" = rescans ] && echo "scans finished during the load: $(($(scans_done) - scans_before))"
  echo "${clients} clients: ${n} requests, p50 ${p50} ms, p99 ${p99} ms, max ${max} ms, ${timeouts} timed out (load ${load_during})"
  awk -v a="$p99" -v b="$solo_before" -v c="$solo_after" 'BEGIN {
    printf "p99 ratio: %.1f x one client (the mean of before and after; %.1f x before, %.1f x after; goal <= 10)\n",
      a / ((b + c) / 2), a / b, a / c }'
  echo "RSS: ${start_rss} MB before, ${peak} MB peak (goal <= 300), ${end_rss} MB at the end, $(rss_mb) MB ${rest} s after (goal <= 60; $(rss_parts))"
  echo "descriptors on orvo.db at the peak: ${peak_fds}; threads after: $(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")"
  echo "load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
}

[ "$rescans" = only ] || load_case "${clients} clients browsing" plain
[ "$rescans" = no ] || load_case "${clients} clients browsing while every library is rescanned" rescans
