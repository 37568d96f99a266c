#!/usr/bin/env bash
# What the console's owner check (who opened each new connection) costs.
#
# 1. The lookup alone: bench/peer_owner_bench.cpp times one sock_diag request
#    per new loopback connection, with no other connections open and with
#    5,000 idle ones, next to a connect+accept and one read of /proc/net/tcp.
# 2. GET /healthz at 16 connections under wrk, keep-alive (the check runs
#    once per connection, so this must not move) and with a new connection
#    per request ("Connection: close": every request pays the check), for a
#    harness built without the check ("before"), one with it ("after") and
#    nginx answering the same 36 bytes. Rounds interleave the three servers,
#    in a turning order; each figure is the median of the rounds.
#
# Usage: bench/owner_check_bench.sh AFTER_HARNESS [BEFORE_HARNESS] [rounds] [seconds]
# Without BEFORE_HARNESS only the lookup and the "after" harness run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
after=$(realpath "${1:-$here/../build/native/quva-connect}")
before=${2:-}
[ -n "$before" ] && before=$(realpath "$before")
rounds=${3:-3}
secs=${4:-3}
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is needed (apt-get install nginx-light)"; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

echo "== the lookup alone"
c++ -O2 -std=c++20 -I"$here/../src" "$here/peer_owner_bench.cpp" "$here/../src/platform/peer_owner.cpp" \
  "$here/../src/platform/peer_owner_posix.cpp" -o "$work/peer_owner_bench"
"$work/peer_owner_bench" 2000 0
"$work/peer_owner_bench" 2000 5000

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 300); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.02; done; echo "port $1 never answered"; exit 1; }

start_harness() {
  local port=$1 exe=$2
  HOME=$work QUVA_LOCAL_CONFIG=$work/none.json "$exe" --no-browser --relay-url= --port "$port" 2>>"$work/harness.log" &
  pids+=($!)
  wait_port "$port"
}

declare -A port
port[after]=$(free_port); start_harness "${port[after]}" "$after"
servers="nginx after"
if [ -n "$before" ]; then
  port[before]=$(free_port); start_harness "${port[before]}" "$before"
  servers="nginx before after"
fi

port[nginx]=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<NGX
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx;
    proxy_temp_path $work/nginx;
    fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx;
    scgi_temp_path $work/nginx;
    server {
        listen 127.0.0.1:${port[nginx]};
        location = /healthz {
            default_type application/json;
            return 200 '{"ok":true,"version":"0.1.0-phase1"}';
        }
    }
}
NGX
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" 2>/dev/null &
pids+=($!)
wait_port "${port[nginx]}"

# One wrk run at 16 connections; prints "requests_per_second p50_ms p99_ms".
run_wrk() {
  wrk -t2 -c16 -d"${secs}s" --latency "$@" | awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { if (bad) print "non-2xx:", bad > "/dev/stderr"; printf "%.0f %.3f %.3f\n", rps, p50, p99 }'
}

# The order of the servers turns each round: a connection-per-request run
# leaves thousands of TIME_WAIT sockets behind, which slow the connects of
# whichever run comes next.
rotate() { local first=$1; shift; echo "$@ $first"; }
order=$servers
declare -A out
for _ in $(seq "$rounds"); do
  order=$(rotate $order)
  for mode in keepalive close; do
    for s in $order; do
      url="http://127.0.0.1:${port[$s]}/healthz"
      if [ "$mode" = close ]; then
        out[$mode,$s]+="$(run_wrk -H 'Connection: close' "$url");"
      else
        out[$mode,$s]+="$(run_wrk "$url");"
      fi
    done
    out[$mode,load]+="$(cut -d' ' -f1 /proc/loadavg);"
  done
done

echo
echo "== GET /healthz at 16 connections"
{
  for mode in keepalive close; do
    line="$mode|${out[$mode,load]}"
    for s in $servers; do line+="|$s=${out[$mode,$s]}"; done
    echo "$line"
  done
} | python3 -c '
import statistics, sys
print("%d rounds of %s s per figure, medians; latency in ms" % (int(sys.argv[1]), sys.argv[2]))
print("%-9s %-7s %10s %8s %8s %9s %10s %6s" % ("mode", "server", "req/s", "p50", "p99", "x nginx", "x before", "load"))
for line in sys.stdin:
    mode, loads, *cols = line.strip().split("|")
    load = statistics.median(float(x) for x in loads.split(";") if x)
    med = {}
    for col in cols:
        name, runs = col.split("=", 1)
        rows = [[float(v) for v in r.split()] for r in runs.split(";") if r]
        med[name] = [statistics.median(r[i] for r in rows) for i in range(3)]
    for name, m in med.items():
        vs_before = "%.3f" % (m[0] / med["before"][0]) if "before" in med else "-"
        print("%-9s %-7s %10.0f %8.3f %8.3f %9.2f %10s %6.1f" % (mode, name, m[0], m[1], m[2],
              m[0] / med["nginx"][0], vs_before, load))
' "$rounds" "$secs"
if grep -q "cannot tell which user" "$work/harness.log"; then
  echo "note: the owner was unknown at least once (see the harness log):"
  grep "cannot tell which user" "$work/harness.log"
fi
