#!/usr/bin/env bash
# What the bearer check and the router add to a request: wrk on loopback against one claimed
# server, first "/healthz" (public) and then the authenticated no-op POST "/v1/grants/refresh",
# with a token of the stand-in cloud. Usage: bench/api_auth_overhead.sh [path to orvo-server]
# The goal: the authenticated no-op within 0.2 ms of "/healthz" at p50.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${ORVO_BUILD_DIR:-$root/build}/orvo-server}
work=$(mktemp -d /tmp/orvo-api-bench.XXXXXX)
source "$root/bench/common.sh"
source "$root/bench/claimed_server.sh"
trap cleanup EXIT
start_claimed bench-owner

token=$(curl -sf -X POST "$cloud/__admin/tokens" -H 'Content-Type: application/json' \
  -d "{\"serverId\":\"$server_id\",\"userId\":\"bench-owner\",\"deviceId\":\"wrk\"}" | jq -r .token)
# The key set arrives with the first refresh after start.
for _ in $(seq 100); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$port/v1/grants/refresh")
  [ "$code" = 204 ] && break
  sleep 0.1
done
[ "$code" = 204 ] || { echo "the token was not accepted ($code)" >&2; exit 1; }

cat > "$work/refresh.lua" <<LUA
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $token"
LUA

run() {  # label, then wrk arguments; prints the label and the p50 and p99 latencies
  local out
  local label=$1
  shift
  out=$(wrk -t2 -c8 -d10s --latency "$@")
  printf "%-28s p50 %-10s p99 %-10s %s req/s\n" "$label" \
    "$(echo "$out" | awk '$1 == "50%" {print $2}')" "$(echo "$out" | awk '$1 == "99%" {print $2}')" \
    "$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
}
wrk -t2 -c8 -d2s "http://127.0.0.1:$port/healthz" > /dev/null  # warm-up
run "GET /healthz" "http://127.0.0.1:$port/healthz"
run "POST /v1/grants/refresh" -s "$work/refresh.lua" "http://127.0.0.1:$port/v1/grants/refresh"
