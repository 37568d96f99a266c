#!/usr/bin/env bash
# Installs what is missing, builds the Windows and the native build, and runs
# every test (unit, integration, browser, Wine, soak) through ctest; then the
# unit and integration tests again under AddressSanitizer+UBSan and under
# ThreadSanitizer, and every fuzz target for a bounded time
# (QUVA_FUZZ_SECONDS each, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh all
if [ -f tests/package.json ]; then
  (cd tests && npm install --no-audit --no-fund --silent)
fi
cmake --preset windows >/dev/null
cmake --build --preset windows
cmake --preset native -DQUVA_WINDOWS_BUILD_DIR="$PWD/build/windows" >/dev/null
cmake --build --preset native
ctest --preset native "$@"
bash scripts/sanitize.sh
bash tests/fuzz/run.sh "${QUVA_FUZZ_SECONDS:-30}"
