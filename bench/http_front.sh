#!/usr/bin/env bash
# The HTTP front under load, in one run, against a bare reference: a two-thread epoll server in
# C, built here, that answers every request with the same bytes the server's GET /healthz gives.
# The two sides alternate round by round (ROUNDS times at each of 1, 16 and 256 connections, the
# server first in odd rounds and the reference first in even ones), so that both see the same
# machine; each figure is the median and the best of the rounds' pairwise ratios, with the load
# average at the time.
#   requests per second with keep-alive (wrk), server / reference   goal: at least 0.5 at each
#   p99 latency at 256 connections, server / reference              goal: at most 3
#   server CPU per request, and the server's threads after the load
#   1,000 connections each holding an unfinished head of about 1 MiB
#     goal: resident memory under 300 MB during, and back within 50 MB of the start afterwards
# Both servers run on CPUs 0-1 and wrk on CPUs 2-3, so both sides get the same two cores (on a
# shared machine whose first cores are kept for other runs, SERVER_CPUS and WRK_CPUS choose
# others). The server keeps its default debug logging, so every request writes its two log lines.
# Usage: bench/http_front.sh [path to orvo-server]   (DURATION=5 seconds per wrk run, ROUNDS=5, KEEP=1,
#        SERVER_CPUS=0,1, WRK_CPUS=2,3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${ORVO_BUILD_DIR:-$root/build}/orvo-server}
duration=${DURATION:-5}
rounds=${ROUNDS:-5}
server_cpus=${SERVER_CPUS:-0,1}
wrk_cpus=${WRK_CPUS:-2,3}
work=$(mktemp -d /tmp/orvo-http-front.XXXXXX)
source "$root/bench/common.sh"
trap cleanup EXIT

# A data directory whose catalogue exists (a scan of an empty folder makes it) with local
# discovery off, so that the server sends nothing beyond this machine.
export ORVO_DATA_DIR="$work/data"
mkdir -p "$work/empty"
"$bin" dev-scan --path "$work/empty" > "$work/setup.log" 2>&1
quiet_server_prefs "$work/data/orvo.db"

port=$(free_port)
ORVO_PORT=$port taskset -c "$server_cpus" "$bin" run > "$work/server.log" 2>&1 &
server=$!
pids+=("$server")
wait_port "$port"

# The reference answers with the server's own bytes.
python3 - "$port" > "$work/answer.h" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
data = b""
while b"\r\n\r\n" not in data:
    data += s.recv(65536)
head, body = data.split(b"\r\n\r\n", 1)
length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
while len(body) < length:
    body += s.recv(65536)
answer = head + b"\r\n\r\n" + body[:length]
print("static const char answer[] = {" + ",".join(str(b) for b in answer) + "};")
PY
cat > "$work/reference.c" <<'C'
#define _GNU_SOURCE
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "answer.h"

static int port;

static void *serve(void *unused) {
  (void)unused;
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(ls, (struct sockaddr *)&a, sizeof a) || listen(ls, 4096)) exit(1);
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls}, evs[256];
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  static __thread char buf[65536];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, 0, 0, SOCK_NONBLOCK)) >= 0) {
          struct epoll_event ce = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
        continue;
      }
      ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) {
        close(fd);
        continue;
      }
      for (char *p = buf; (p = memmem(p, buf + got - p, "\r\n\r\n", 4)); p += 4)
        if (write(fd, answer, sizeof answer) < 0) break;
    }
  }
  return 0;
}

int main(int argc, char **argv) {
  port = atoi(argv[1]);
  pthread_t t;
  pthread_create(&t, 0, serve, 0);
  serve(0);
}
C
gcc -O2 -pthread -I"$work" -o "$work/reference" "$work/reference.c"
refport=$(free_port)
taskset -c "$server_cpus" "$work/reference" "$refport" &
pids+=("$!")
wait_port "$refport"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# "rps p99_ms" of one wrk run.
measure() {
  local port=$1 conns=$2 threads=2
  [ "$conns" -lt 2 ] && threads=1
  taskset -c "$wrk_cpus" wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "http://127.0.0.1:$port/healthz" > "$work/wrk.txt"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}' "$work/wrk.txt")
  echo "$rps $p99"
}

hz=$(getconf CLK_TCK)
# Median and best (the highest for throughput, the lowest for latency) of a list of ratios.
ratio_summary() { sort -g | awk -v best="$1" '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "%.2f %.2f\n", m, best == "high" ? v[NR] : v[1] }'; }
printf "%-6s %8s %8s %8s %8s %9s %9s %10s %6s\n" conns rps_med rps_best srv_rps ref_rps p99_med p99_best srv_us/req load
for conns in 1 16 256; do
  : > "$work/rps.txt"
  : > "$work/p99.txt"
  : > "$work/pairs.txt"
  for round in $(seq "$rounds"); do
    # Which side goes first swaps every round, so neither always runs on the other's heels.
    if [ $((round % 2)) = 0 ]; then read -r rrps rp99 < <(measure "$refport" "$conns"); fi
    before=$(cpu_ticks "$server")
    read -r srps sp99 < <(measure "$port" "$conns")
    ticks=$(($(cpu_ticks "$server") - before))
    if [ $((round % 2)) = 1 ]; then read -r rrps rp99 < <(measure "$refport" "$conns"); fi
    awk -v s="$srps" -v r="$rrps" 'BEGIN { print s / r }' >> "$work/rps.txt"
    awk -v s="$sp99" -v r="$rp99" 'BEGIN { print (r > 0 ? s / r : 0) }' >> "$work/p99.txt"
    echo "$srps $rrps $ticks" >> "$work/pairs.txt"
  done
  read -r rmed rbest < <(ratio_summary high < "$work/rps.txt")
  read -r pmed pbest < <(ratio_summary low < "$work/p99.txt")
  awk -v c="$conns" -v rm="$rmed" -v rb="$rbest" -v pm="$pmed" -v pb="$pbest" -v hz="$hz" -v d="$duration" \
      -v load="$(cut -d' ' -f1 /proc/loadavg)" '
    { s += $1; r += $2; t += $3 }
    END { printf "%-6s %8.2f %8.2f %8.0f %8.0f %9.2f %9.2f %10.1f %6s\n", c, rm, rb, s / NR, r / NR, pm, pb,
          t / hz * 1e6 / (s * d), load }' "$work/pairs.txt"
done
echo "(rps: server / reference per round; p99: server / reference per round; srv_rps, ref_rps: means)"
sleep 15  # handler threads idle past their limit end
echo "server threads after the load: $(awk '/^Threads:/ {print $2}' "/proc/$server/status")"

# 1,000 unfinished heads of about 1 MiB each (fields of 16 KiB, under the 1 MiB cap).
rss_mb() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$server/status"; }
start_rss=$(rss_mb)
python3 - "$port" "$server" > "$work/heads.txt" <<'PY'
import selectors, socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
field = b"X-F: " + b"f" * (16 * 1024 - 7) + b"\r\n"
head = b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + field * 62  # about 1,000,000 bytes, no end
def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
sel = selectors.DefaultSelector()
left = {}
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    left[s] = memoryview(head)
    sel.register(s, selectors.EVENT_WRITE)
peak = rss()
until = time.monotonic() + 120
while sel.get_map() and time.monotonic() < until:
    for key, _ in sel.select(timeout=0.2):
        s = key.fileobj
        try:
            n = s.send(left[s][:262144])
            left[s] = left[s][n:]
            if not left[s]:
                sel.unregister(s)
        except OSError:  # refused and closed
            sel.unregister(s)
    peak = max(peak, rss())
for _ in range(20):  # the held heads stay while the server waits for their end
    time.sleep(0.1)
    peak = max(peak, rss())
for s in left:
    s.close()
print(peak)
PY
read -r peak < "$work/heads.txt"
sleep 5  # the server notices the closed connections and gives their memory back
echo "1000 unfinished 1 MiB heads: RSS ${start_rss} MB before, ${peak} MB peak, $(rss_mb) MB after"
