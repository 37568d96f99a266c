#!/usr/bin/env bash
# Throughput and latency of GET /healthz and GET /api/status under wrk at 1,
# 16 and 128 connections, against nginx answering the same 36 bytes from a
# "return 200" location. Rounds interleave the servers, so that a change in
# the machine's load hits both; each figure is the median of the rounds.
# /api/status runs a fresh engine scan (five refused built-ins) per request,
# so it measures the scan as much as the serving.
# Two nginx references: one with a worker per core (the harness may use every
# core too) and one with a single worker process, the usual small-server
# set-up. BEFORE=path/to/older/quva-connect adds that build's /healthz to the
# same rounds, for a before-and-after comparison within one run.
# Usage: bench/healthz_bench.sh [path/to/quva-connect] [rounds] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=$(realpath "${1:-$here/../build/native/quva-connect}")
rounds=${2:-3}
secs=${3:-5}
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is needed (apt-get install nginx-light)"; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 300); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.02; done; echo "port $1 never answered"; exit 1; }

hport=$(free_port)
HOME=$work QUVA_LOCAL_CONFIG=$work/none.json "$harness" --no-browser --relay-url= --port "$hport" 2>"$work/harness.log" &
pids+=($!)
wait_port "$hport"
token=$(curl -s "http://127.0.0.1:$hport/" | sed -n 's/.*name="quva-token" content="\([0-9a-f]*\)".*/\1/p')
[ -n "$token" ] || { echo "no token in the console page"; exit 1; }

before=${BEFORE:+$(realpath "$BEFORE")}
if [ -n "$before" ]; then
  bport=$(free_port)
  HOME=$work QUVA_LOCAL_CONFIG=$work/none.json "$before" --no-browser --relay-url= --port "$bport" 2>"$work/before.log" &
  pids+=($!)
  wait_port "$bport"
fi

# nginx with as many workers as the machine has cores (the harness may use
# every core too, with a thread per connection), and nginx with one worker.
start_nginx() {  # name, worker_processes, master_process; sets $port
  port=$(free_port)
  mkdir -p "$work/$1"
  cat >"$work/$1.conf" <<NGX
daemon off;
worker_processes $2;
master_process $3;
pid $work/$1.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/$1;
    proxy_temp_path $work/$1;
    fastcgi_temp_path $work/$1;
    uwsgi_temp_path $work/$1;
    scgi_temp_path $work/$1;
    server {
        listen 127.0.0.1:$port;
        location = /healthz {
            default_type application/json;
            return 200 '{"ok":true,"version":"0.1.0-phase1"}';
        }
    }
}
NGX
  nginx -p "$work" -c "$work/$1.conf" -e "$work/nginx-error.log" 2>/dev/null &
  pids+=($!)
  wait_port "$port"
}
start_nginx nginx auto on; nport=$port
start_nginx nginx1 1 off; n1port=$port
for p in "$nport" "$n1port"; do
  [ "$(curl -s "http://127.0.0.1:$p/healthz")" = "$(curl -s "http://127.0.0.1:$hport/healthz")" ] \
    || { echo "nginx and the harness do not answer the same health text"; exit 1; }
done

# One wrk run; prints "requests_per_second p50_ms p99_ms".
run_wrk() {
  local conns=$1 url=$2; shift 2
  local threads=$(( conns < 2 ? 1 : 2 ))
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@" "$url" | awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { if (bad) print "non-2xx:", bad > "/dev/stderr"; printf "%.0f %.3f %.3f\n", rps, p50, p99 }'
}

declare -A out
for _ in $(seq "$rounds"); do
  for c in 1 16 128; do
    out[nginx,$c]+="$(run_wrk "$c" "http://127.0.0.1:$nport/healthz");"
    out[nginx1,$c]+="$(run_wrk "$c" "http://127.0.0.1:$n1port/healthz");"
    out[healthz,$c]+="$(run_wrk "$c" "http://127.0.0.1:$hport/healthz");"
    [ -z "$before" ] || out[before,$c]+="$(run_wrk "$c" "http://127.0.0.1:$bport/healthz");"
    out[status,$c]+="$(run_wrk "$c" "http://127.0.0.1:$hport/api/status" -H "X-QUVA-Token: $token");"
    out[load,$c]+="$(cut -d' ' -f1 /proc/loadavg);"
  done
done

{
  for c in 1 16 128; do
    echo "$c|${out[nginx,$c]}|${out[nginx1,$c]}|${out[healthz,$c]}|${out[status,$c]}|${out[before,$c]:-}|${out[load,$c]}"
  done
} | python3 -c '
import statistics, sys
print("%d rounds of %s s per figure, medians; latency in ms; ratios to nginx (a worker per core)"
      " and to nginx with one worker, at the same connections" % (int(sys.argv[1]), sys.argv[2]))
print("%5s %-24s %10s %8s %8s %9s %10s %6s" % ("conns", "server", "req/s", "p50", "p99", "x nginx", "x nginx-1w", "load"))
names = ("nginx /healthz", "nginx 1 worker /healthz", "harness /healthz", "harness /api/status",
         "before /healthz")
for line in sys.stdin:
    c, *cols, loads = line.strip().split("|")
    load = statistics.median(float(x) for x in loads.split(";") if x)
    med = []
    for col in cols:
        rows = [[float(v) for v in r.split()] for r in col.split(";") if r]
        med.append([statistics.median(r[i] for r in rows) for i in range(3)] if rows else None)
    for name, m in zip(names, med):
        if m:
            print("%5s %-24s %10.0f %8.3f %8.3f %9.2f %10.2f %6.1f"
                  % (c, name, m[0], m[1], m[2], m[0] / med[0][0], m[0] / med[1][0], load))
' "$rounds" "$secs"
