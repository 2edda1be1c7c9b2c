#!/usr/bin/env bash
# Times the start of orvo-server up to "Listening on" with the real ffmpeg and with ORVO_FFMPEG
# naming a missing program (no probes to wait for), beside one bare `ffmpeg -hide_banner
# -encoders` run. Usage: bench/startup_probe.sh [path to orvo-server]
# The goal: the difference between the two starts is at most 2 times the bare run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${ORVO_BUILD_DIR:-$root/build}/orvo-server}
work=$(mktemp -d /tmp/orvo-startup.XXXXXX)
trap 'rm -rf "$work"' EXIT

now_us() { echo $(( $(date +%s%N) / 1000 )); }

# One start: microseconds from launch to "Listening on", then the server is stopped.
start_us() {
  local data=$work/data-$RANDOM port=$(( 20000 + RANDOM % 20000 ))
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

ms() { printf '%d.%03d ms' $(($1 / 1000)) $(($1 % 1000)); }

real=$(best_of start_us PATH="$PATH")
missing=$(best_of start_us ORVO_FFMPEG=/nonexistent/ffmpeg)
bare=$(best_of bare_us)
diff=$(( real - missing ))
echo "start with ffmpeg:         $(ms "$real") (best of 3)"
echo "start with missing ffmpeg: $(ms "$missing") (best of 3)"
echo "one ffmpeg -encoders run:  $(ms "$bare") (best of 3)"
echo "difference:                $(ms "$diff") — goal at most $(ms $((2 * bare)))"
