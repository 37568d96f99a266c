#!/usr/bin/env bash
# Scan-only timing with hyperfine: the five built-ins alone, and with 100
# more custom targets, all refused (nothing listens on any of them).
# Usage: bench/scan_bench.sh [path/to/quva-connect]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=${1:-$here/../build/native/quva-connect}
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 100 loopback ports that nothing listens on right now.
python3 - "$work" <<'PY'
import json, socket, sys
ports, p = [], 20000
while len(ports) < 100:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); ports.append(p)
    except OSError:
        pass
    finally:
        s.close()
    p += 1
with open(sys.argv[1] + "/engines-105.json", "w") as f:
    json.dump({"engines": [{"id": "c%d" % q, "base_url": "http://127.0.0.1:%d/v1" % q} for q in ports]}, f)
PY

for port in 11434 8080 8081 1234 8000; do
  if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then echo "note: port $port answers; the built-in is not refused"; fi
done

export HOME=$work XDG_CONFIG_HOME=$work LOCALAPPDATA= APPDATA=
hyperfine --warmup 5 --runs 50 -N --export-json "$work/out.json" \
  -n "5 targets" "env QUVA_LOCAL_CONFIG=$work/none.json $harness --scan-only" \
  -n "105 targets" "env QUVA_LOCAL_CONFIG=$work/engines-105.json $harness --scan-only"
python3 - "$work/out.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[0]["median"], r[1]["median"]
print("median 5 targets: %.1f ms; 105 targets: %.1f ms; ratio 105/5: %.2f" % (a * 1e3, b * 1e3, b / a))
PY
