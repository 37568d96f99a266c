#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those
# already present. Usage: scripts/deps.sh native|all
set -euo pipefail
want=(cmake ninja-build g++ pkg-config python3 libboost1.81-dev libcurl4-openssl-dev libssl-dev libgtest-dev ca-certificates)
if [ "${1:-all}" = all ]; then
  want+=(g++-mingw-w64-x86-64-posix wine wine64 osslsigncode openssl nodejs npm chromium
         hyperfine wrk nginx-light tinyproxy xvfb xdotool imagemagick clang clang-tidy libclang-rt-14-dev)
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A node and npm of the machine's own count as present.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
