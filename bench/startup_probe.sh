#!/usr/bin/env bash
# Times the start of orvo-server up to "Listening on" with the real ffmpeg and with ORVO_FFMPEG
# naming a missing program (no probes to wait for), beside one bare `ffmpeg -hide_banner
# -encoders` run. Both kinds of start are timed on equal set-ups: at first starts, each in a new
# data folder (where the real ffmpeg's features are read), and at later starts, each kind in its
# own data folder started once before (where the inventory kept by the first start is taken).
# The starts run in ROUNDS rounds (default 9), each round one of every start and the bare run,
# in the reverse order every other round, so that every side sees the same load; the differences
# are taken per round.
# Usage: bench/startup_probe.sh [path to orvo-server]   (ROUNDS=9)
# The goal: the difference between the later starts with and without ffmpeg is at most 2 times
# the bare run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${ORVO_BUILD_DIR:-$root/build}/orvo-server}
rounds=${ROUNDS:-9}
work=$(mktemp -d /tmp/orvo-startup.XXXXXX)
source "$root/bench/common.sh"
trap cleanup EXIT

now_us() { echo $(( $(date +%s%N) / 1000 )); }

# One start in data folder $1 with the environment in the other arguments: microseconds from
# launch to "Listening on", then the server is stopped.
start_us() {
  local data=$1 port
  port=$(free_port)
  shift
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

bare_us() {
  local t0
  t0=$(now_us)
  ffmpeg -hide_banner -encoders > /dev/null 2>&1
  echo $(( $(now_us) - t0 ))
}

ms() { local a=${1#-}; printf '%s%d.%03d ms' "${1%%[0-9]*}" $((a / 1000)) $((a % 1000)); }
# "median lowest highest" of the numbers in file $1.
summary() {
  sort -n "$1" | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2); print m, v[1], v[NR] }'
}

with_ffmpeg=(PATH="$PATH")
without_ffmpeg=(ORVO_FFMPEG=/nonexistent/ffmpeg)
# The kept folders, each started once uncounted.
start_us "$work/kept-real" "${with_ffmpeg[@]}" > /dev/null
start_us "$work/kept-missing" "${without_ffmpeg[@]}" > /dev/null

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for f in first real missing bare diff firstdiff; do : > "$work/$f"; done
for round in $(seq "$rounds"); do
  steps=(first-real first-missing real missing bare)
  if [ $((round % 2)) = 0 ]; then steps=(bare missing real first-missing first-real); fi
  for step in "${steps[@]}"; do
    case $step in
      first-real) fr=$(start_us "$work/new-real-$round" "${with_ffmpeg[@]}") ;;
      first-missing) fm=$(start_us "$work/new-missing-$round" "${without_ffmpeg[@]}") ;;
      real) r=$(start_us "$work/kept-real" "${with_ffmpeg[@]}") ;;
      missing) m=$(start_us "$work/kept-missing" "${without_ffmpeg[@]}") ;;
      bare) b=$(bare_us) ;;
    esac
  done
  echo "$fr" >> "$work/first"
  echo "$r" >> "$work/real"
  echo "$m" >> "$work/missing"
  echo "$b" >> "$work/bare"
  echo $((r - m)) >> "$work/diff"
  echo $((fr - fm)) >> "$work/firstdiff"
  echo "round $round: later starts $(ms "$r") with ffmpeg, $(ms "$m") without; first $(ms "$fr"), $(ms "$fm"); bare $(ms "$b")" >&2
done
line() {
  local med low high
  read -r med low high < <(summary "$work/$2")
  echo "$1 $(ms "$med") (median of $rounds rounds; $(ms "$low") to $(ms "$high"))"
}
line "first start with ffmpeg:        " first
line "later start with ffmpeg:        " real
line "later start with missing ffmpeg:" missing
line "one ffmpeg -encoders run:       " bare
read -r bare_med _ _ < <(summary "$work/bare")
line "difference, later starts:       " diff
echo "  goal at most $(ms $((2 * bare_med))) (2 x the median bare run)"
line "difference, first starts:       " firstdiff
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
