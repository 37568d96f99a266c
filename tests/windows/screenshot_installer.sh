#!/usr/bin/env bash
# Takes a screenshot of the installer's success box under Xvfb and Wine, so
# that a person can look at it. Usage:
#   tests/windows/screenshot_installer.sh [windows build dir] [output png]
# Defaults: build/windows and <build>/artifacts/installer-success.png.
# Needs wine, Xvfb, xdotool and ImageMagick's import.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${QUVA_WINDOWS_BUILD:-$here/build/windows}}"
out="${2:-$build/artifacts/installer-success.png}"
setup="$build/package/QUVA-Local-Setup.exe"
[ -f "$setup" ] || { echo "no $setup: build the Windows package first" >&2; exit 1; }
mkdir -p "$(dirname "$out")"

work="$(mktemp -d /tmp/quva-shot-XXXXXX)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
display=":$((90 + RANDOM % 100))"
xvfb_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
for _ in $(seq 1 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

wineboot -i >/dev/null 2>&1 || true
wine "$setup" >/dev/null 2>&1 &
setup_pid=$!

# The box is the window with the success caption; it appears once the files
# are written and the harness has been started.
win=""
for _ in $(seq 1 600); do
  win="$(xdotool search --name '^QUVA Local installed$' 2>/dev/null | head -1 || true)"
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "the success box did not appear" >&2; exit 1; }
# The harness's console window opens at the same time and may cover the
# box: raise the box, give it time to paint, and take the box alone. The
# box is not answered; ending the prefix's processes closes it.
xdotool windowraise "$win" >/dev/null 2>&1 || true
sleep 3
xdotool windowraise "$win" >/dev/null 2>&1 || true
sleep 1
import -window "$win" "$out"
kill "$setup_pid" 2>/dev/null || true
echo "screenshot: $out"
