#!/usr/bin/env bash
# The backup task on the seeded catalogue of 100,000 items beside sqlite3's own VACUUM INTO of
# the same two files, in the same run, as medians and their ratio. The goal: at most 1.1x.
# Usage: bench/backup.sh [build dir] [count]   (configure with -DORVO_BUILD_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ORVO_BUILD_DIR:-$root/build}}
count=${2:-5}
# The seeded files are kept between runs (seeding takes a while).
seeded=${ORVO_BENCH_DIR:-/tmp/orvo-bench-backup}
work=$(mktemp -d /tmp/orvo-backup-bench.XXXXXX)
trap 'rm -rf "$work" "$seeded/bk"' EXIT

echo "seeding (once) and timing runBackup ..." >&2
ours=$("$build/bench/bench_backup" "$seeded" "$count" | awk '/^runBackup/ {print $2}')

echo "timing sqlite3 VACUUM INTO ..." >&2
times=()
for _ in $(seq "$count"); do
  rm -f "$work/o.db" "$work/s.db"
  t0=$(date +%s%N)
  sqlite3 "$seeded/orvo.db" "VACUUM INTO '$work/o.db'"
  sqlite3 "$seeded/stats.db" "VACUUM INTO '$work/s.db'"
  t1=$(date +%s%N)
  times+=("$(( (t1 - t0) / 1000 ))")
done
ref=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int(NR/2)+1]/1000}')

echo "size:        $(du -h "$seeded/orvo.db" | cut -f1) catalogue"
echo "runBackup:   ${ours} ms (median of $count)"
echo "sqlite3:     ${ref} ms (median of $count)"
awk -v a="$ours" -v b="$ref" 'BEGIN {r = a / b; printf "ratio:       %.2fx (goal <= 1.10x) %s\n", r, (r <= 1.10 ? "ok" : "MISSED")}'
