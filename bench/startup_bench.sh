#!/usr/bin/env bash
# Time from process start until the harness's port answers, against the same
# for nginx (one process, minimal configuration) and against starting the
# harness only to print its version (what exec, the dynamic loader and the
# harness's libraries cost before any of its own work). The harness runs
# without relay link and browser, whose work happens off the start-up path.
# Each figure is the median of interleaved runs.
# BEFORE=path/to/older/quva-connect adds that build to the same rounds.
# Usage: bench/startup_bench.sh [path/to/quva-connect] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=$(realpath "${1:-$here/../build/native/quva-connect}")
runs=${2:-41}
. "$here/benchlib.sh"
cc -O2 -Wall -o "$work/probe" "$here/startup_probe.c"

before=${BEFORE:+$(realpath "$BEFORE")}
hport=$(free_port)
nport=$(free_port)
bport=$(free_port)
# One process, minimal configuration; the probe starts and ends it.
nginx_conf nginx "$nport" 1 off 64 "        return 200;"

export HOME=$work QUVA_LOCAL_CONFIG=$work/none.json
: >"$work/h"; : >"$work/n"; : >"$work/v"; : >"$work/l"; : >"$work/b"
for _ in $(seq "$runs"); do
  "$work/probe" "$hport" "$harness" --no-browser --relay-url= --port "$hport" >>"$work/h"
  [ -z "$before" ] || "$work/probe" "$bport" "$before" --no-browser --relay-url= --port "$bport" >>"$work/b"
  "$work/probe" "$nport" nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" >>"$work/n"
  "$work/probe" 0 "$harness" --version >>"$work/v"
  load1 >>"$work/l"
done
python3 - "$work" "$runs" <<'PY'
import statistics, sys
w, runs = sys.argv[1], int(sys.argv[2])
def col(n, i=0): return [float(x.split()[i]) for x in open(w + "/" + n) if x.strip()]
h, n, v, l = col("h"), col("n"), col("v"), col("l")
hc, nc, vc = col("h", 1), col("n", 1), col("v", 1)
mh, mn, mv = (statistics.median(x) / 1000 for x in (h, n, v))
ch, cn, cv = (statistics.median(x) / 1000 for x in (hc, nc, vc))
print("%d runs each; wall time median (minimum), CPU time median; load average %.1f" % (runs, statistics.median(l)))
print("harness start to listening: %6.2f ms (%6.2f ms), CPU %5.2f ms; goal < 20 ms: %.2f of it"
      % (mh, min(h) / 1000, ch, mh / 20))
print("nginx start to listening:   %6.2f ms (%6.2f ms), CPU %5.2f ms; harness / nginx: wall %.2f, CPU %.2f"
      % (mn, min(n) / 1000, cn, mh / mn, ch / cn))
b, bc = col("b"), col("b", 1)
if b:
    mb, cb = statistics.median(b) / 1000, statistics.median(bc) / 1000
    print("before start to listening:  %6.2f ms (%6.2f ms), CPU %5.2f ms; before / nginx: wall %.2f, CPU %.2f;"
          " harness / before: wall %.2f, CPU %.2f" % (mb, min(b) / 1000, cb, mb / mn, cb / cn, mh / mb, ch / cb))
print("harness --version to exit:  %6.2f ms (%6.2f ms), CPU %5.2f ms; listening / version: wall %.2f, CPU %.2f"
      % (mv, min(v) / 1000, cv, mh / mv, ch / cv))
PY
