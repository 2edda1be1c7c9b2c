# Sourced by the HTTP benchmarks (after common.sh): the stand-in cloud and one claimed server on
# loopback, with local discovery off so that nothing leaves this machine. The caller sets $work
# (a scratch folder) and $bin (the orvo-server program), may fill "$work/data" with databases
# first, and traps cleanup on EXIT. After start_claimed: $cloud, $port and $server_id.
server_pid=""
start_server() {
  ORVO_DATA_DIR="$work/data" ORVO_PORT="$port" ORVO_CLOUD_URL="$cloud" "$bin" run > "$work/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  # Up to a minute: a start on a busy shared machine can take far longer than on a quiet one.
  for _ in $(seq 1200); do curl -sf "http://127.0.0.1:$port/healthz" > /dev/null && return; sleep 0.05; done
  echo "the server did not start" >&2
  exit 1
}
# Stops the server and forgets its pid, so that cleanup never signals a reused one.
stop_server() {
  kill "$server_pid"
  wait "$server_pid" || true
  local kept=()
  for p in "${pids[@]}"; do [ "$p" = "$server_pid" ] || kept+=("$p"); done
  pids=("${kept[@]}")
  server_pid=""
}

# Sets a preference row in an existing catalogue.
set_pref() {
  python3 - "$work/data/orvo.db" "$1" "$2" <<'PY'
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1])
c.execute("INSERT OR REPLACE INTO cloud_state(key, value, updated_at) VALUES(?, ?, ?)",
          ("pref:" + sys.argv[2], sys.argv[3], int(time.time() * 1000)))
c.commit()
PY
}

# Mirrors a live household grant of all libraries for the user $1 into an existing catalogue.
grant_household() {
  sqlite3 "$work/data/orvo.db" "INSERT INTO grants(grant_id, principal_id, user_type, display_name, library_ids,
    restrictions, revoked, version, updated_at, watch_sync) VALUES ('g-$1', '$1', 'household', '$1', '*', '{}', 0, 1, 0, 0)"
}

# Starts the cloud; lays out the data directory with a first start (when "$work/data" holds no
# catalogue yet, that start may advertise itself before discovery is turned off), marks the
# server as claimed by owner $1, and starts it again.
start_claimed() {
  "$root/tools/standin-cloud" --port 0 --state "$work/cloud" > "$work/cloud.out" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do grep -q "listening on" "$work/cloud.out" && break; sleep 0.1; done
  cloud=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/cloud.out")
  port=$(free_port)
  mkdir -p "$work/data"
  [ -f "$work/data/orvo.db" ] && quiet_server_prefs "$work/data/orvo.db"
  start_server
  stop_server
  quiet_server_prefs "$work/data/orvo.db"
  server_id=$(cat "$work/data/identity/server-id")
  # The cloud learns the server's key, as a claim would tell it; its record gives the credential.
  local record
  record=$(python3 - "$work/data/identity/server.key" "$server_id" "$1" <<'PY'
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
seed = base64.b64decode(open(sys.argv[1]).read().strip())
raw = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
x = base64.urlsafe_b64encode(raw).rstrip(b"=").decode()
print(json.dumps({"serverId": sys.argv[2], "ownerUserId": sys.argv[3],
                  "publicKey": {"kty": "OKP", "crv": "Ed25519", "x": x}}))
PY
)
  record=$(curl -sf -X POST "$cloud/__admin/servers" -H 'Content-Type: application/json' -d "$record")
  printf '\n[credential]\nserver_id = "%s"\nowner_user_id = "%s"\nserver_hash = "%s"\ndirect_zone = "%s"\n' \
    "$server_id" "$1" "$(jq -r .serverHash <<< "$record")" "$(jq -r .directZone <<< "$record")" >> "$work/data/config.toml"
  start_server
}

# Seeds the catalogue of 100,000 items into the folder $1 (once: kept there between runs),
# starts a server claimed by bench-owner over a copy of it and waits until a token of the
# household user bench-user is accepted; after it: $token and $base. The server's continue watching looks back
# as far as the bare reads do, and the user has a grants row, as after a first sync (without one
# every request would ask the cloud for the grants again). Needs $build.
start_seeded_catalogue() {
  echo "seeding (once per folder) ..." >&2
  "$build/bench/bench_api_catalogue" "$1"
  mkdir -p "$work/data"
  cp "$1/orvo.db" "$1/stats.db" "$work/data/"
  set_pref continueWatchingWeeks 104
  grant_household bench-user
  start_claimed bench-owner
  token=$(curl -sf -X POST "$cloud/__admin/tokens" -H 'Content-Type: application/json' \
    -d "{\"serverId\":\"$server_id\",\"userId\":\"bench-user\",\"role\":\"household\",\"deviceId\":\"bench\"}" | jq -r .token)
  base="http://127.0.0.1:$port"
  local code
  for _ in $(seq 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/v1/libraries")
    [ "$code" = 200 ] && break
    sleep 0.1
  done
  [ "$code" = 200 ] || { echo "the token was not accepted ($code)" >&2; exit 1; }
}
