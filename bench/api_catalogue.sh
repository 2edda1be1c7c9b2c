#!/usr/bin/env bash
# What the HTTP path adds to the catalogue reads: on a seeded catalogue of 100,000 items, GET
# browse (a page of 50), search and home hubs against the real server over loopback, each
# request beside the bare store reads behind it, alternating call by call so that both see the
# same machine load (bench_api_catalogue), as p50 and p99 with their ratio, the per-round
# ratios' median and best, and the load average before and after.
# The goal: the HTTP path adds at most 1 ms at p50.
# Usage: bench/api_catalogue.sh [build dir] [rounds]   (configure with -DORVO_BUILD_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ORVO_BUILD_DIR:-$root/build}}
rounds=${2:-500}
work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-api-catalogue.XXXXXX")
# The run seeds into a folder of its own, gone with the run; a folder named by ORVO_BENCH_DIR
# keeps its seeded files for the next run (seeding takes a while).
seeded=${ORVO_BENCH_DIR:-$work/seed}
bin="$build/orvo-server"
source "$root/bench/common.sh"
source "$root/bench/claimed_server.sh"
trap cleanup EXIT

start_seeded_catalogue "$seeded"
items=$(curl -sf -H "Authorization: Bearer $token" "$base/v1/libraries/1/items?limit=50" | jq '.items | length')
[ "$items" = 50 ] || { echo "browse answered $items items" >&2; exit 1; }

load_average
"$build/bench/bench_api_catalogue" "$seeded" "$port" "$token" "$rounds"
load_average
