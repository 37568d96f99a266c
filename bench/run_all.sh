#!/usr/bin/env bash
# The whole performance suite in one run, against one build of the harness:
# start-up, scan, /healthz and /api/status under wrk, chat streaming, and
# resident memory. Prints each benchmark's figures (every one with the load
# average it was measured under) and keeps a copy of the output.
# Usage: bench/run_all.sh [path/to/quva-connect] [output file]
# QUICK=1 shortens every benchmark (fewer rounds) for a smoke run.
# BEFORE=path/to/older/quva-connect runs that build too, interleaved with
# the current one in the start-up, health, streaming and memory figures.
# Needs: cc, libcurl headers, nginx (nginx-light), hyperfine, wrk, python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=$(realpath "${1:-$here/../build/native/quva-connect}")
out=${2:-$(mktemp /tmp/quva-bench-XXXXXX.txt)}
[ -x "$harness" ] || { echo "no harness at $harness"; exit 1; }
for tool in cc nginx hyperfine wrk python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/deps.sh all installs it)"; exit 1; }
done
if [ "${QUICK:-0}" = 1 ]; then
  startup_runs=5 scan_runs=5 wrk_rounds=1 wrk_secs=2 stream_runs=3 mem_runs=1
else
  startup_runs=41 scan_runs=30 wrk_rounds=3 wrk_secs=5 stream_runs=21 mem_runs=3
fi

section() { printf '\n### %s (%s, load average %s)\n' "$1" "$(date -u +%H:%M:%S)" "$(cut -d' ' -f1-3 /proc/loadavg)"; }
{
  echo "harness: $harness ($(stat -c %s "$harness") bytes, built $(date -u -r "$harness" +%Y-%m-%dT%H:%MZ))"
  echo "machine: $(nproc) cores, $(uname -r)"
  section "Start-up";            "$here/startup_bench.sh" "$harness" "$startup_runs"
  section "Scan";                "$here/scan_bench.sh" "$harness" "$scan_runs"
  section "Health and status";   "$here/healthz_bench.sh" "$harness" "$wrk_rounds" "$wrk_secs"
  before_args=()
  if [ -n "${BEFORE:-}" ]; then
    echo "before: $(realpath "$BEFORE") ($(stat -c %s "$BEFORE") bytes, built $(date -u -r "$BEFORE" +%Y-%m-%dT%H:%MZ))"
    before_args=(--before "$BEFORE")
  fi
  section "Chat streaming";      python3 "$here/stream_bench.py" "$harness" --runs "$stream_runs" "${before_args[@]}"
  section "Resident memory";     python3 "$here/memory_bench.py" "$harness" --runs "$mem_runs" "${before_args[@]}"
} 2>&1 | tee "$out"
echo "(output kept in $out)"
