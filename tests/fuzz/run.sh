#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for a bounded time.
#   tests/fuzz/run.sh [seconds per target, default 60] [target ...]
# New inputs go to build/fuzz/corpus/<target> (the committed seeds under
# tests/fuzz/corpus stay as they are); crashes go to build/fuzz/artifacts.
# Exits non-zero when any target found a crash.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/fuzz"
seconds=${1:-60}
shift || true

cmake --preset fuzz -S "$root" >/dev/null
cmake --build --preset fuzz -j2

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  art="$build/artifacts/$t/"
  mkdir -p "$work" "$art"
  echo "== $t (${seconds}s)"
  if ! "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=65536 -print_final_stats=1 -artifact_prefix="$art" \
       "$work" "$here/corpus/$t" >"$build/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 60 "$build/$t.log"
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added|#[0-9]+ +DONE)' "$build/$t.log" || true
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "crashes in: ${failed[*]} (inputs under $build/artifacts)"
  exit 1
fi
echo "no crashes"
