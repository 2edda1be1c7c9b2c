#!/usr/bin/env bash
# What the HTTP path adds to the catalogue reads: on a seeded catalogue of 100,000 items, GET
# browse (a page of 50), search and home hubs against the real server over loopback, each
# request beside the bare store reads behind it, alternating call by call so that both see the
# same machine load (bench_api_catalogue), as p50 and p99 with their ratio.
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

echo "seeding (once) ..." >&2
"$build/bench/bench_api_catalogue" "$seeded"

# The server's data directory holds copies of the seeded databases; its continue watching
# looks back as far as the bare reads do, and the user has a grants row, as after a first sync
# (without one every request would ask the cloud for the grants again).
mkdir -p "$work/data"
cp "$seeded/orvo.db" "$seeded/stats.db" "$work/data/"
set_pref continueWatchingWeeks 104
grant_household bench-user
start_claimed bench-user

token=$(curl -sf -X POST "$cloud/__admin/tokens" -H 'Content-Type: application/json' \
  -d "{\"serverId\":\"$server_id\",\"userId\":\"bench-user\",\"role\":\"household\",\"deviceId\":\"bench\"}" | jq -r .token)
base="http://127.0.0.1:$port"
for _ in $(seq 100); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/v1/libraries")
  [ "$code" = 200 ] && break
  sleep 0.1
done
[ "$code" = 200 ] || { echo "the token was not accepted ($code)" >&2; exit 1; }
items=$(curl -sf -H "Authorization: Bearer $token" "$base/v1/libraries/1/items?limit=50" | jq '.items | length')
[ "$items" = 50 ] || { echo "browse answered $items items" >&2; exit 1; }

"$build/bench/bench_api_catalogue" "$seeded" "$port" "$token" "$rounds"
