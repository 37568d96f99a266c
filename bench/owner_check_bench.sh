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
. "$here/benchlib.sh"
need wrk nginx

echo "== the lookup alone"
c++ -O2 -std=c++20 -I"$here/../src" "$here/peer_owner_bench.cpp" "$here/../src/platform/peer_owner.cpp" \
  "$here/../src/platform/peer_owner_posix.cpp" -o "$work/peer_owner_bench"
"$work/peer_owner_bench" 2000 0
"$work/peer_owner_bench" 2000 5000

declare -A port
port[after]=$(free_port); start_harness "$after" "${port[after]}" "$work/harness.log"
servers="nginx after"
if [ -n "$before" ]; then
  port[before]=$(free_port); start_harness "$before" "${port[before]}" "$work/harness.log"
  servers="nginx before after"
fi

port[nginx]=$(free_port)
nginx_conf nginx "${port[nginx]}" auto on 1024 "$(healthz_location "$after")"
start_nginx nginx "${port[nginx]}"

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
        out[$mode,$s]+="$(run_wrk 16 "$url" -H 'Connection: close');"
      else
        out[$mode,$s]+="$(run_wrk 16 "$url");"
      fi
    done
    out[$mode,load]+="$(load1);"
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
