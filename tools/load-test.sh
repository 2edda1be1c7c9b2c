#!/usr/bin/env bash
# Shows that the suite holds on a busy machine: builds as tools/test.sh does, then runs the whole
# suite RUNS times in a row (default 3) while stress-ng keeps every core busy, stopping at the
# first failed run. The load is bounded (ORVO_LOAD_LIMIT, default 90m per run) and ends with its run.
# Usage: tools/load-test.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
"$root/tools/build.sh" --checked
load=
stopLoad() {
  if [ -n "$load" ]; then
    kill "$load" 2>/dev/null || true
    wait "$load" 2>/dev/null || true
    load=
  fi
}
trap stopLoad EXIT
for ((run = 1; run <= runs; run++)); do
  stress-ng --cpu "$(nproc)" --timeout "${ORVO_LOAD_LIMIT:-90m}" --quiet &
  load=$!
  echo "load-test: run $run of $runs with $(nproc) busy cores (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  start=$(date +%s)
  status=0
  "$root/tools/test.sh" || status=$?
  echo "load-test: run $run took $(($(date +%s) - start)) s, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  stopLoad
  if [ "$status" -ne 0 ]; then
    echo "load-test: run $run failed"
    exit "$status"
  fi
done
echo "load-test: $runs runs passed under load"
