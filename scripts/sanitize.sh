#!/usr/bin/env bash
# Builds the harness and its tests with AddressSanitizer + UndefinedBehavior-
# Sanitizer, and with ThreadSanitizer, and runs the unit and integration tests
# in each. Sanitizer reports are written under build/<preset>/reports; any
# report fails the run, also one from a harness process that a test started
# and stopped (the tests themselves only see its replies).
#   scripts/sanitize.sh [asan|tsan ...]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(asan tsan)
for p in "${presets[@]}"; do
  echo "== $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
  reports="build/$p/reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  status=0
  ctest --preset "$p" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    for f in "$reports"/*; do
      echo "---- $f"
      head -n 80 "$f"
    done
    echo "$p: sanitizer reports above"
    status=1
  fi
  [ $status -eq 0 ] || exit $status
done
