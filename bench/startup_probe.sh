#!/usr/bin/env bash
# Times the start of orvo-server up to "Listening on" with the real ffmpeg and with ORVO_FFMPEG
# naming a missing program (no probes to wait for), beside one bare `ffmpeg -hide_banner
# -encoders` run. The real ffmpeg is timed twice: at a first start, which reads its features,
# and at later starts of the same data folder, which take the inventory kept by the first.
# Usage: bench/startup_probe.sh [path to orvo-server]
# The goal: the difference between the later starts and the starts without ffmpeg is at most 2
# times the bare run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${ORVO_BUILD_DIR:-$root/build}/orvo-server}
work=$(mktemp -d /tmp/orvo-startup.XXXXXX)
trap 'rm -rf "$work"' EXIT

now_us() { echo $(( $(date +%s%N) / 1000 )); }

# One start: microseconds from launch to "Listening on", then the server is stopped. A data folder
# of its own unless DATA names one.
start_us() {
  local data=${DATA:-$work/data-$RANDOM} port=$(( 20000 + RANDOM % 20000 ))
  local t0 pid us=""
  t0=$(now_us)
  env "$@" ORVO_DATA_DIR="$data" ORVO_PORT=$port ORVO_CLOUD_URL=http://127.0.0.1:1 "$bin" run 2> "$data.err" &
  pid=$!
  for _ in $(seq 6000); do
    if grep -q 'Listening on' "$data.err" 2> /dev/null; then us=$(( $(now_us) - t0 )); break; fi
    sleep 0.005
  done
  kill -INT "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  echo "${us:?the server did not start: $(tail -3 "$data.err")}"
}

best_of() {
  local best="" us
  for _ in 1 2 3; do
    us=$("$@")
    if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
  done
  echo "$best"
}

bare_us() {
  local t0
  t0=$(now_us)
  ffmpeg -hide_banner -encoders > /dev/null 2>&1
  echo $(( $(now_us) - t0 ))
}

ms() { local a=${1#-}; printf '%s%d.%03d ms' "${1%%[0-9]*}" $((a / 1000)) $((a % 1000)); }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
first=$(best_of start_us PATH="$PATH")
DATA=$work/kept start_us PATH="$PATH" > /dev/null
real=$(DATA=$work/kept best_of start_us PATH="$PATH")
missing=$(best_of start_us ORVO_FFMPEG=/nonexistent/ffmpeg)
bare=$(best_of bare_us)
echo "first start with ffmpeg:   $(ms "$first") (best of 3)"
echo "start with ffmpeg:         $(ms "$real") (best of 3, inventory kept)"
echo "start with missing ffmpeg: $(ms "$missing") (best of 3)"
echo "one ffmpeg -encoders run:  $(ms "$bare") (best of 3)"
echo "difference:                $(ms $(( real - missing ))) — goal at most $(ms $((2 * bare)))"
echo "difference at a first start: $(ms $(( first - missing )))"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
