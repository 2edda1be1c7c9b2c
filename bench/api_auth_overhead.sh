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
cloud_pid="" server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$root/tools/standin-cloud" --port 0 --state "$work/cloud" > "$work/cloud.out" 2>&1 &
cloud_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/cloud.out" && break; sleep 0.1; done
cloud=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/cloud.out")

port=$(free_port)
start_server() {
  ORVO_DATA_DIR="$work/data" ORVO_PORT="$port" ORVO_CLOUD_URL="$cloud" "$bin" run > "$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/healthz" > /dev/null && return; sleep 0.05; done
  echo "the server did not start" >&2
  exit 1
}
stop_server() { kill "$server_pid"; wait "$server_pid" || true; server_pid=""; }

# The first start lays out the data directory; then the server is marked as claimed.
start_server
stop_server
server_id=$(cat "$work/data/identity/server-id")
printf '\n[credential]\nserver_id = "%s"\nowner_user_id = "bench-owner"\nserver_hash = "bench"\ndirect_zone = "bench.test"\n' \
  "$server_id" >> "$work/data/config.toml"
start_server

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
