# What the benchmark scripts source: a free port of 127.0.0.1, waiting until something listens
# on one, and (for scripts that set $work and add the pids of their servers to pids) stopping
# those servers and removing $work (unless KEEP is set) on exit.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 600); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}

# Summarises per-round ratios, one number a line in file $1: "median M, best B of N rounds",
# where the best is the lowest when $2 is "low" and the highest when it is "high".
ratio_summary() {
  sort -g "$1" | awk -v better="$2" '{ r[NR] = $1 } END {
    m = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "median %.2f, best %.2f of %d rounds", m, (better == "low" ? r[1] : r[NR]), NR }'
}
# Keeps a bench's server to the bench's own work, in its catalogue $1: local discovery off, so that
# it sends nothing beyond this machine, and no maintenance window (the same start and end hour),
# so that the nightly backup, optimisation and library refresh never run beside what is measured.
quiet_server_prefs() {
  sqlite3 "$1" "INSERT OR REPLACE INTO cloud_state(key, value, updated_at) VALUES
    ('pref:localDiscoveryEnabled', '0', 0), ('pref:maintenanceStartHour', '0', 0), ('pref:maintenanceEndHour', '0', 0)"
}
load_average() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }

# Starts nginx (nginx-light is installed when missing) serving folder $2 on port $3 of 127.0.0.1
# with $4 workers and sendfile, as the server sends files; its own files go to folder $1. With
# NGINX_CPUS set, it runs on those processors. Its master's pid is nginx_pid and joins pids. The
# workers run as an unprivileged user, so the served folder and those above it must be readable.
start_nginx() {
  local dir=$1 root=$2 port=$3 workers=$4
  if ! command -v nginx > /dev/null; then
    local sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" flock /tmp/apt.lock apt-get install -y -qq --no-install-recommends nginx-light
  fi
  mkdir -p "$dir"
  cat > "$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    location / { root $root; }
  }
}
CONF
  local run=(nginx -c "$dir/nginx.conf" -p "$dir")
  [ -z "${NGINX_CPUS:-}" ] || run=(taskset -c "$NGINX_CPUS" "${run[@]}")
  "${run[@]}" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$port"
}

# Catalogues the folder $1 with the dev-scan command into the data directory $ORVO_DATA_DIR, with
# a claimed configuration (part tokens are the server's own, no cloud needed), a quiet server and
# a live household grant of every library for the player u-bench.
catalogue_for_player() {
  "$bin" dev-scan --path "$1" > "$work/setup.log" 2>&1
  local server_id
  server_id=$(cat "$ORVO_DATA_DIR/identity/server-id")
  printf '\n[credential]\nserver_id = "%s"\nserver_hash = "bench"\n' "$server_id" >> "$ORVO_DATA_DIR/config.toml"
  quiet_server_prefs "$ORVO_DATA_DIR/orvo.db"
  sqlite3 "$ORVO_DATA_DIR/orvo.db" <<SQL
INSERT INTO grants(grant_id, principal_id, user_type, display_name, library_ids, restrictions, revoked, version,
                   updated_at, watch_sync)
  VALUES ('g-bench', 'u-bench', 'household', 'bench', '*', '{}', 0, 1, 0, 0);
SQL
}
# The token of u-bench for part $1, as the playback decision would hand it out: HS256 with the
# asset secret of the data directory $ORVO_DATA_DIR, for an hour.
part_token() {
  python3 - "$ORVO_DATA_DIR/identity" "$1" <<'PY'
import base64, hashlib, hmac, json, sys, time
ident, part = sys.argv[1], sys.argv[2]
sid = open(ident + "/server-id").read().strip()
key = base64.b64decode(open(ident + "/asset.secret").read().strip())
b64 = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=")
now = int(time.time())
head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
body = b64(json.dumps({"iss": "os:" + sid, "aud": ["os:" + sid], "sub": "u-bench", "iat": now,
                       "exp": now + 3600, "scope": "part:" + part}).encode())
sig = b64(hmac.new(key, head + b"." + body, hashlib.sha256).digest())
print((head + b"." + body + b"." + sig).decode())
PY
}
