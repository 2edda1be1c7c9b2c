#!/usr/bin/env bash
# An unchanged rescan beside `find -printf` listing the same tree with each entry's size and
# time (the stat a rescan needs). The tree holds about N files (default 20,000): three fifths in
# film folders (the film, an English subtitle and a poster), the rest episodes of shows with four
# seasons of 20. Every video is a real one-frame Matroska file with a few bytes of its own at the
# end, so each has its own content hash.
# Usage: bench/scan_vs_find.sh [file count] [path to orvo-server]   (KEEP=1 keeps the work folder)
# The goal: the unchanged rescan within 2 times `find`. Both ratios are printed: the rescan's own
# time (from its "scan finished" line) and the two dev-scan processes from exec to exit (what a
# person waits for, start-up and catalogue opening included), each over `find` from exec to exit.
#
# The first scans only set the catalogue up. They probe the videos with a prober that answers
# with the real ffprobe's reply for the one-frame file (recorded once at the start), since 20,000
# real ffprobe runs take many minutes and every file is that same clip; the rescans run with the
# real ffprobe and must probe nothing (checked in their logs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-20000}
bin=${2:-${ORVO_BUILD_DIR:-$root/build}/orvo-server}
work=$(mktemp -d /tmp/orvo-scan-vs-find.XXXXXX)
source "$root/bench/common.sh"
trap cleanup EXIT
tree=$work/tree

ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=64x36:r=1:d=1 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p "$work/clip.mkv"
ffmpeg -nostdin -v error -y -f lavfi -i color=c=navy:s=40x60:d=1 -frames:v 1 "$work/poster.jpg"

python3 - "$tree" "$files" "$work/clip.mkv" "$work/poster.jpg" <<'PY'
import os, sys
tree, files = sys.argv[1], int(sys.argv[2])
clip, poster = open(sys.argv[3], "rb").read(), open(sys.argv[4], "rb").read()
srt = b"1\n00:00:00,000 --> 00:00:01,000\nHello.\n"
n = 0
def write(path, data):
    global n
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    n += 1
films = files * 3 // 5 // 3
for i in range(films):
    name = f"Film {i:05d} ({1950 + i % 75})"
    folder = f"{tree}/Films/{name}"
    write(f"{folder}/{name}.mkv", clip + b"film%08d" % i)
    write(f"{folder}/{name}.en.srt", srt)
    write(f"{folder}/poster.jpg", poster)
episodes = files - n
for k in range(episodes):
    show, season, episode = k // 80, k // 20 % 4 + 1, k % 20 + 1
    name = f"Show {show:04d} ({1990 + show % 30})"
    write(f"{tree}/Shows/{name}/Season {season:02d}/{name} - S{season:02d}E{episode:02d}.mkv",
          clip + b"show%08d" % k)
PY
echo "tree: $(find "$tree" -type f | wc -l) files in $(find "$tree" -type d | wc -l) folders"

# The recorded replies: the whole probe, the chapters, and the key frames' side data.
replies=$work/replies
mkdir -p "$replies"
ffprobe -v quiet -print_format json -show_format -show_streams -show_chapters "$work/clip.mkv" > "$replies/full"
ffprobe -v quiet -print_format json -show_chapters "$work/clip.mkv" > "$replies/chapters"
ffprobe -v quiet -skip_frame nokey -print_format json -select_streams v:0 -read_intervals %+#120 \
  -show_entries frame=side_data_list -show_frames "$work/clip.mkv" > "$replies/frames"
cat > "$work/recorded-ffprobe" <<SH
#!/bin/sh
case "\$*" in
  *-show_frames*) exec cat "$replies/frames" ;;
  *-show_streams*) exec cat "$replies/full" ;;
  *) exec cat "$replies/chapters" ;;
esac
SH
chmod +x "$work/recorded-ffprobe"

# Scanning only: no metadata service, so the match stage stays off.
export ORVO_DATA_DIR=$work/data
mkdir -p "$ORVO_DATA_DIR" && printf '[metadata]\nurl = ""\n' > "$ORVO_DATA_DIR/config.toml"
scan() { "$bin" dev-scan --path "$tree/$1" --type "$2" > "$3" 2>&1; }
ORVO_FFPROBE=$work/recorded-ffprobe scan Films movie "$work/first-films.log"
ORVO_FFPROBE=$work/recorded-ffprobe scan Shows show "$work/first-shows.log"
echo "catalogue: $(sqlite3 "$ORVO_DATA_DIR/orvo.db" 'SELECT COUNT(*) FROM parts') parts, $(sqlite3 "$ORVO_DATA_DIR/orvo.db" 'SELECT COUNT(*) FROM items') items"

# "took=850ms", "took=1.5s" or "took=1m2.5s" of the "scan finished" line, in microseconds.
took_us() {
  sed -n 's/.*msg="scan finished" took=\([^ ]*\).*/\1/p' "$1" | awk '{
    t = $0; us = 0
    if (t ~ /µs$/) { sub(/µs$/, "", t); printf "%.0f\n", t; exit }
    if (t ~ /ms$/) { sub(/ms$/, "", t); printf "%.0f\n", t * 1000; exit }
    if (t ~ /m/) { split(t, p, "m"); us += p[1] * 60000000; t = p[2] }
    sub(/s$/, "", t); us += t * 1000000; printf "%.0f\n", us }'
}
now_us() { echo $(($(date +%s%N) / 1000)); }
ms() { printf '%d.%03d ms' $(($1 / 1000)) $(($1 % 1000)); }

# Five rounds, each a find and a rescan of both libraries, in turns (which goes first
# alternates), so both see the same load of the machine; the ratio is taken per round.
ratios=$work/ratios
whole_ratios=$work/whole-ratios
: > "$ratios"
: > "$whole_ratios"
best_find="" best_scan="" best_cmd=""
time_find() {
  t0=$(now_us)
  find "$tree/Films" "$tree/Shows" -printf '%p %s %T@\n' > /dev/null
  find_us=$(($(now_us) - t0))
}
time_scan() {
  t0=$(now_us)
  scan Films movie "$work/again-films.log"
  scan Shows show "$work/again-shows.log"
  cmd=$(($(now_us) - t0))
  for log in "$work/again-films.log" "$work/again-shows.log"; do
    if ! grep -q 'msg="scan finished".* probed=0 added=0 updated=0 removed=0' "$log"; then
      echo "the rescan was not unchanged: $(grep 'scan finished' "$log")" >&2
      exit 1
    fi
  done
  scan_us=$(($(took_us "$work/again-films.log") + $(took_us "$work/again-shows.log")))
}
for round in 1 2 3 4 5; do
  if [ $((round % 2)) = 1 ]; then time_find; time_scan; else time_scan; time_find; fi
  awk "BEGIN { print $scan_us / $find_us }" >> "$ratios"
  awk "BEGIN { print $cmd / $find_us }" >> "$whole_ratios"
  if [ -z "$best_find" ] || [ "$find_us" -lt "$best_find" ]; then best_find=$find_us; fi
  if [ -z "$best_scan" ] || [ "$scan_us" -lt "$best_scan" ]; then best_scan=$scan_us; fi
  if [ -z "$best_cmd" ] || [ "$cmd" -lt "$best_cmd" ]; then best_cmd=$cmd; fi
done
echo "find -printf:                 $(ms "$best_find") (best of 5)"
echo "unchanged rescan (its log):   $(ms "$best_scan") (best of 5)"
echo "rescan / find per round:      $(ratio_summary "$ratios" low) — goal at most 2 x"
echo "two dev-scan runs, exec to exit: $(ms "$best_cmd") (best of 5)"
echo "whole processes / find per round: $(ratio_summary "$whole_ratios" low)"
load_average
