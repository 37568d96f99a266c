#!/usr/bin/env bash
# Scan-only timing with hyperfine: the five built-ins alone, with 100 and
# with 1,000 more custom targets, all refused (nothing listens on any of
# them), and with five custom targets that accept the connection but never
# answer (hung), where the scan's 1.2 s limit decides the time.
# Usage: bench/scan_bench.sh [path/to/quva-connect] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=$(realpath "${1:-$here/../build/native/quva-connect}")
runs=${2:-30}
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)"; exit 1; }
work=$(mktemp -d)
hung_pid=
cleanup() { [ -n "$hung_pid" ] && kill "$hung_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# Loopback ports that nothing listens on right now, from 20000 upward.
python3 - "$work" <<'PY'
import json, socket, sys
ports, p = [], 20000
while len(ports) < 1000:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); ports.append(p)
    except OSError:
        pass
    finally:
        s.close()
    p += 1
for n in (100, 1000):
    with open("%s/engines-%d.json" % (sys.argv[1], n + 5), "w") as f:
        json.dump({"engines": [{"id": "c%d" % q, "base_url": "http://127.0.0.1:%d/v1" % q} for q in ports[:n]]}, f)
PY

# Five listeners that never accept: the kernel completes each connection in
# the backlog, so the probe sends its request and waits for an answer that
# never comes.
python3 - "$work" <<'PY' &
import json, os, signal, socket, sys
socks = []
for _ in range(5):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1024)
    socks.append(s)
tmp = sys.argv[1] + "/engines-hung.tmp"
with open(tmp, "w") as f:
    json.dump({"engines": [{"id": "h%d" % i, "base_url": "http://127.0.0.1:%d/v1" % s.getsockname()[1]}
                           for i, s in enumerate(socks)]}, f)
os.rename(tmp, sys.argv[1] + "/engines-hung.json")
signal.pause()
PY
hung_pid=$!
for _ in $(seq 200); do [ -f "$work/engines-hung.json" ] && break; sleep 0.05; done

for port in 11434 8080 8081 1234 8000; do
  if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then echo "note: port $port answers; the built-in is not refused"; fi
done

export HOME=$work XDG_CONFIG_HOME=$work LOCALAPPDATA='' APPDATA=''
load_before=$(cut -d' ' -f1 /proc/loadavg)
hyperfine --warmup 3 --runs "$runs" -N --export-json "$work/refused.json" --style basic \
  -n "5 targets" "env QUVA_LOCAL_CONFIG=$work/none.json $harness --scan-only" \
  -n "105 targets" "env QUVA_LOCAL_CONFIG=$work/engines-105.json $harness --scan-only" \
  -n "1005 targets" "env QUVA_LOCAL_CONFIG=$work/engines-1005.json $harness --scan-only" >/dev/null
hyperfine --warmup 1 --runs 10 -N --export-json "$work/hung.json" --style basic \
  -n "5 refused + 5 hung" "env QUVA_LOCAL_CONFIG=$work/engines-hung.json $harness --scan-only" >/dev/null
load_after=$(cut -d' ' -f1 /proc/loadavg)
python3 - "$work" "$load_before" "$load_after" <<'PY'
import json, sys
w = sys.argv[1]
r = json.load(open(w + "/refused.json"))["results"] + json.load(open(w + "/hung.json"))["results"]
base = r[0]["median"]
print("load average %s before, %s after; medians (minimum), ratio to the five built-ins alone"
      % (sys.argv[2], sys.argv[3]))
for x in r:
    print("%-20s %8.1f ms (%7.1f ms)  x%.2f" % (x["command"], x["median"] * 1e3, x["min"] * 1e3, x["median"] / base))
hung = r[3]["median"]
print("hung targets: %.0f ms over the 1.2 s limit" % ((hung - 1.2) * 1e3))
PY
