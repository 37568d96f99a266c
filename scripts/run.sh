#!/usr/bin/env bash
# Installs what is missing, builds the native harness and runs it with the
# given options (for example: scripts/run.sh --local-ui).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh native
cmake --preset native >/dev/null
cmake --build --preset native --target quva-connect
exec build/native/quva-connect "$@"
