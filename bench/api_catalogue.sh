#!/usr/bin/env bash
# What the HTTP path adds to the catalogue reads: on a seeded catalogue of 100,000 items, the
# store reads behind GET browse (a page of 50), search and home hubs timed bare
# (bench_api_catalogue_store), then the same routes over loopback against the real server with
# wrk (one connection, so each latency is one request), as p50 and p99 with their ratio.
# The goal: the HTTP path adds at most 1 ms at p50.
# Usage: bench/api_catalogue.sh [build dir]   (configure with -DORVO_BUILD_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ORVO_BUILD_DIR:-$root/build}}
# The seeded files are kept between runs (seeding takes a while).
seeded=${ORVO_BENCH_DIR:-/tmp/orvo-bench-api}
work=$(mktemp -d /tmp/orvo-api-catalogue.XXXXXX)
bin="$build/orvo-server"
source "$root/bench/common.sh"
source "$root/bench/claimed_server.sh"
trap cleanup EXIT

echo "seeding (once) and timing the bare store reads ..." >&2
"$build/bench/bench_api_catalogue_store" "$seeded" 500 > "$work/store.txt"

# The server's data directory holds copies of the seeded databases.
mkdir -p "$work/data"
cp "$seeded/orvo.db" "$seeded/stats.db" "$work/data/"
start_claimed bench-user

token=$(curl -sf -X POST "$cloud/__admin/tokens" -H 'Content-Type: application/json' \
  -d "{\"serverId\":\"$server_id\",\"userId\":\"bench-user\",\"role\":\"household\",\"deviceId\":\"wrk\"}" | jq -r .token)
base="http://127.0.0.1:$port"
for _ in $(seq 100); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/v1/libraries")
  [ "$code" = 200 ] && break
  sleep 0.1
done
[ "$code" = 200 ] || { echo "the token was not accepted ($code)" >&2; exit 1; }
items=$(curl -sf -H "Authorization: Bearer $token" "$base/v1/libraries/1/items?limit=50" | jq '.items | length')
[ "$items" = 50 ] || { echo "browse answered $items items" >&2; exit 1; }

cat > "$work/auth.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
LUA

# wrk's latency in microseconds at a percentile line ("50%" or "99%").
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v; sub(/[a-z]+$/, "", n); u = v; sub(/^[0-9.]+/, "", u)
    f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : 1
    printf "%.0f", n * f }'
}

printf '%-8s %12s %12s %8s %12s %12s %8s %14s\n' route "store p50" "HTTP p50" ratio "store p99" "HTTP p99" ratio "added at p50"
for route in browse search hubs; do
  case $route in
    browse) path="/v1/libraries/1/items" ;;
    search) path="/v1/search?q=harb" ;;
    hubs) path="/v1/hubs/home" ;;
  esac
  wrk -t1 -c1 -d2s -s "$work/auth.lua" "$base$path" > /dev/null  # warm-up
  out=$(wrk -t1 -c1 -d10s --latency -s "$work/auth.lua" "$base$path")
  if echo "$out" | grep -q "Non-2xx"; then echo "$route: errors from the server" >&2; exit 1; fi
  h50=$(to_us "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  h99=$(to_us "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  read -r _ s50 s99 < <(grep "^$route " "$work/store.txt")
  awk -v r="$route" -v s50="$s50" -v h50="$h50" -v s99="$s99" -v h99="$h99" 'BEGIN {
    printf "%-8s %10.2fms %10.2fms %7.2fx %10.2fms %10.2fms %7.2fx %12.2fms\n",
      r, s50 / 1000, h50 / 1000, h50 / s50, s99 / 1000, h99 / 1000, h99 / s99, (h50 - s50) / 1000 }'
done
