#!/usr/bin/env bash
# Remakes the README's screenshot of a game in progress: runs the built game on a private Xvfb
# screen, lets four players join and steer for a few seconds, and captures the whole screen.
# Usage: tools/screenshot.sh [BINARY [OUTPUT]]   (defaults: build/tekervo, docs/screenshot.png)
# Needs xvfb, xdotool and imagemagick.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$root/build/tekervo}
output=${2:-$root/docs/screenshot.png}

[ -x "$binary" ] || {
  echo "no game binary at $binary: build it first (make build)" >&2
  exit 1
}

work=$(mktemp -d)
xvfb_pid=
game_pid=
cleanup() {
  [ -z "$game_pid" ] || kill "$game_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the descriptor, so two runs (or
# another X server) never collide.
# -noreset: a server resetting after its last client left refuses whoever connects meanwhile.
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || {
    cat "$work/xvfb.log" >&2
    exit 1
  }
  sleep 0.1
done
[ -s "$work/display" ] || {
  echo "Xvfb did not start" >&2
  exit 1
}
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY
export XDG_RUNTIME_DIR=$work
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

"$binary" >"$work/game.log" 2>&1 &
game_pid=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Tekervo$' | head -n1) || true
if [ -z "$window" ]; then
  echo "the game window did not appear" >&2
  cat "$work/game.log" >&2
  exit 1
fi
# Without a window manager the keyboard follows the pointer, so park it on the field.
xdotool mousemove 640 500
xdotool windowfocus --sync "$window" 2>/dev/null || true
sleep 0.5

key() { xdotool key --delay 80 "$@"; }
hold() { xdotool keydown "$@"; }
release() { xdotool keyup "$@"; }

# Players 1, 2 and 3 join with their first keys, the mouse player with a left click.
key 1 Control_L 4
xdotool click 1
sleep 0.3
key space

# The countdown takes about a second; then let the lines run and curve. Kept short, since
# nobody aims: a longer run mostly shows lines that have crashed.
sleep 1.3
hold q 5
xdotool mousedown 1
sleep 0.5
xdotool mouseup 1
release q 5
sleep 0.4
hold 1 Control_L
sleep 0.4
release 1 Control_L
sleep 0.3

kill -0 "$game_pid" 2>/dev/null || {
  echo "the game ended before the screenshot" >&2
  cat "$work/game.log" >&2
  exit 1
}
mkdir -p "$(dirname "$output")"
import -window root "$output"
echo "wrote $output"
