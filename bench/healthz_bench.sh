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
. "$here/benchlib.sh"
need wrk nginx

hport=$(free_port)
start_harness "$harness" "$hport" "$work/harness.log"
token=$(harness_token "$hport")
[ -n "$token" ] || { echo "no token in the console page"; exit 1; }

before=${BEFORE:+$(realpath "$BEFORE")}
if [ -n "$before" ]; then
  bport=$(free_port)
  start_harness "$before" "$bport" "$work/before.log"
fi

# nginx with as many workers as the machine has cores (the harness may use
# every core too, with a thread per connection), and nginx with one worker.
nport=$(free_port)
nginx_conf nginx "$nport" auto on 1024 "$(healthz_location "$harness")"
start_nginx nginx "$nport"
n1port=$(free_port)
nginx_conf nginx1 "$n1port" 1 off 1024 "$(healthz_location "$harness")"
start_nginx nginx1 "$n1port"
for p in "$nport" "$n1port"; do
  [ "$(curl -s "http://127.0.0.1:$p/healthz")" = "$(curl -s "http://127.0.0.1:$hport/healthz")" ] \
    || { echo "nginx and the harness do not answer the same health text"; exit 1; }
done

declare -A out
for _ in $(seq "$rounds"); do
  for c in 1 16 128; do
    out[nginx,$c]+="$(run_wrk "$c" "http://127.0.0.1:$nport/healthz");"
    out[nginx1,$c]+="$(run_wrk "$c" "http://127.0.0.1:$n1port/healthz");"
    out[healthz,$c]+="$(run_wrk "$c" "http://127.0.0.1:$hport/healthz");"
    [ -z "$before" ] || out[before,$c]+="$(run_wrk "$c" "http://127.0.0.1:$bport/healthz");"
    out[status,$c]+="$(run_wrk "$c" "http://127.0.0.1:$hport/api/status" -H "X-QUVA-Token: $token");"
    out[load,$c]+="$(load1);"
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
