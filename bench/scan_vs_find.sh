#!/usr/bin/env bash
# Times the library walk and name parsing (bench_scan) beside `find` over the same generated
# tree of 20,000 empty files. Usage: bench/scan_vs_find.sh [path to bench_scan]
# The goal: BM_WalkAndParse within 3 times the time of `find`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${ORVO_BUILD_DIR:-$root/build}/bench/bench_scan}
tree=$(mktemp -d /tmp/orvo-scan-tree.XXXXXX)
trap 'rm -rf "$tree"' EXIT

"$bin" --make-tree "$tree"
echo "tree: $(find "$tree" -type f | wc -l) files in $(find "$tree" -type d | wc -l) folders"

# find: best of 10 warm runs, listing every entry as the walk does.
best=""
for _ in $(seq 10); do
  start=$(date +%s%N)
  find "$tree/Films" "$tree/Shows" > /dev/null
  ms=$(( ($(date +%s%N) - start) / 1000 ))
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
done
printf 'find: %d.%03d ms (best of 10)\n' $((best / 1000)) $((best % 1000))

ORVO_SCAN_TREE="$tree" "$bin" --benchmark_min_time=0.5
