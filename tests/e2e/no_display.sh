#!/usr/bin/env bash
# Without a display the game says so in one line and ends with exit code 1, not a crash.
# Usage: no_display.sh path/to/tekervo
set -uo pipefail

BIN=$1
failed=0
check() { # description, what the message names as the display, then the environment to run in
  local what=$1 named=$2
  shift 2
  local err status
  err=$(env "$@" "$BIN" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne 1 ] || [ "$(printf '%s\n' "$err" | wc -l)" -ne 1 ] ||
    ! grep -qF "cannot open a display ($named)" <<<"$err"; then
    echo "FAIL: $what: exit code $status, said: $err" >&2
    failed=$((failed + 1))
  fi
}

check "no DISPLAY" "not set" -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM
# A display that does not exist: the window system's own failure path.
N=150
while [ -e "/tmp/.X11-unix/X$N" ] || [ -e "/tmp/.X$N-lock" ]; do N=$((N + 1)); done
check "DISPLAY=:$N, no server" "DISPLAY=:$N" -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=":$N"
# The same on Wayland: a socket path where no compositor listens.
RUNTIME=$(mktemp -d)
trap 'rm -rf "$RUNTIME"' EXIT
check "Wayland, no compositor" "WAYLAND_DISPLAY=$RUNTIME/wayland-0" -u DISPLAY \
  QT_QPA_PLATFORM=wayland XDG_RUNTIME_DIR="$RUNTIME" WAYLAND_DISPLAY="$RUNTIME/wayland-0"

echo "$((3 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
