#!/usr/bin/env bash
# The scan pipeline against plain ffprobe, measured in one run over 200 generated short clips
# (a show library of 10 shows, so that no frame-grab posters are made):
#   first scan / ffprobe of every file with the same parallelism   goal: under 1.3
#   unchanged rescan per file                                       goal: under 2 ms
#   peak resident memory of the first scan
# Usage: bench/scan_pipeline.sh [path to orvo-server]   (KEEP=1 keeps the work folder and logs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${ORVO_BUILD_DIR:-$root/build}/orvo-server}
files=200
work=$(mktemp -d /tmp/orvo-scan-pipeline.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

# One 2-second clip, remuxed with a different title per file so every file has its own content.
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x180:r=25:d=2 -f lavfi -i sine=f=440:d=2 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "$work/base.mkv"
for i in $(seq 0 $((files - 1))); do
  dir="$work/lib/Show $((i / 20))/Season 1"
  mkdir -p "$dir"
  ffmpeg -nostdin -v error -y -i "$work/base.mkv" -map 0 -c copy -metadata title="clip $i" \
    "$dir/Show $((i / 20)) S01E$(printf %02d $((i % 20 + 1))).mkv"
done
sync

cpus=$(nproc)
workers=$((cpus < 8 ? cpus : 8))
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# "took=850ms", "took=1.5s" or "took=1m2.5s" of the "scan finished" line, in milliseconds.
took_ms() {
  sed -n 's/.*msg="scan finished" took=\([^ ]*\).*/\1/p' "$1" | awk '{
    t = $0; ms = 0
    if (t ~ /ms$/) { sub(/ms$/, "", t); print t + 0; exit }
    if (t ~ /m/) { split(t, p, "m"); ms += p[1] * 60000; t = p[2] }
    sub(/s$/, "", t); ms += t * 1000; printf "%.0f\n", ms }'
}

# Three rounds, each running ffprobe as the probe stage runs it (on the same number of workers)
# and then a first scan into a fresh data folder; the best of each side counts, so both see the
# same load of the machine. The peak memory is the largest of the scans.
best="" first="" peak=0
for run in 1 2 3; do
  start=$(now_ms)
  find "$work/lib" -name '*.mkv' -print0 | xargs -0 -P "$workers" -n 1 \
    ffprobe -v quiet -print_format json -show_format -show_streams -show_chapters > /dev/null
  ms=$(($(now_ms) - start))
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi

  export ORVO_DATA_DIR="$work/data$run"
  # Scanning only: no metadata service, so the match stage stays off.
  mkdir -p "$ORVO_DATA_DIR" && printf '[metadata]\nurl = ""\n' > "$ORVO_DATA_DIR/config.toml"
  /usr/bin/time -v "$bin" dev-scan --path "$work/lib" --type show > "$work/first.log" 2>&1
  ms=$(took_ms "$work/first.log")
  kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/first.log")
  if [ -z "$first" ] || [ "$ms" -lt "$first" ]; then first=$ms; fi
  if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
done
echo "ffprobe of $files files on $workers workers: $best ms (best of 3)"
"$bin" dev-scan --path "$work/lib" --type show > "$work/again.log" 2>&1
again=$(took_ms "$work/again.log")
grep 'scan finished' "$work/first.log" "$work/again.log" | sed 's/^[^:]*\///'

awk -v f="$first" -v p="$best" -v a="$again" -v n="$files" -v k="$peak" 'BEGIN {
  printf "first scan: %d ms (best of 3) = %.2f x ffprobe (goal under 1.3)\n", f, f / p
  printf "unchanged rescan: %d ms = %.2f ms per file (goal under 2)\n", a, a / n
  printf "peak memory of the first scan: %.1f MiB\n", k / 1024
}'
