#!/usr/bin/env bash
# The backup task on the seeded catalogue of 100,000 items beside the same two VACUUM INTO
# statements run bare in one process, in turns round by round (bench_backup does both, which goes
# first swapping every round): medians and the rounds' own ratios. The goal: at most 1.1x.
# Usage: bench/backup.sh [build dir] [rounds]   (configure with -DORVO_BUILD_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ORVO_BUILD_DIR:-$root/build}}
rounds=${2:-5}
# The seeded files are kept between runs (seeding takes a while).
seeded=${ORVO_BENCH_DIR:-/tmp/orvo-bench-backup}

echo "seeding (once), then runBackup and bare VACUUM INTO in turns ..." >&2
out=$("$build/bench/bench_backup" "$seeded" "$rounds")
ours=$(awk '/^runBackup/ {print $2}' <<< "$out")
ref=$(awk '/^vacuum/ {print $2}' <<< "$out")
read -r med best < <(awk '/^ratio/ {print $2, $3}' <<< "$out")

echo "size:        $(du -h "$seeded/orvo.db" | cut -f1) catalogue"
echo "runBackup:   ${ours} ms (median of $rounds)"
echo "VACUUM INTO: ${ref} ms (median of $rounds, the same statements bare in the same process)"
awk -v m="$med" -v b="$best" 'BEGIN { printf "ratio:       median %.2fx, best %.2fx of the rounds (goal <= 1.10x) %s\n", m, b, (m <= 1.10 ? "ok" : "MISSED") }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
