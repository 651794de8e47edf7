#!/usr/bin/env bash
# The real game under valgrind's memcheck on a private Xvfb, through a scripted game: two
# players join, start, steer and fire, the rules box opens and is closed with Return, Esc goes
# back to the menu and Esc quits. Fails on any invalid read or write, on memory used
# uninitialised, and on anything definitely lost that tests/valgrind.supp does not put down to
# Qt's platform libraries (X, fontconfig, dbus, ...). Everything is some 30 times slower under
# valgrind: every wait is a generous deadline.
# Usage: tools/memcheck.sh [BINARY]   (default build/tekervo); needs valgrind, xvfb, xdotool,
# imagemagick. The report goes to memcheck.log beside the binary.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "${1:-$root/build/tekervo}")
work=$(mktemp -d)
log=$(dirname "$binary")/memcheck.log
xvfb_pid='' game_pid=''

cleanup() {
  [ -z "$game_pid" ] || kill "$game_pid" 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "memcheck: $*" >&2
  exit 1
}
for tool in valgrind Xvfb xdpyinfo xdotool import convert; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[ -x "$binary" ] || fail "no game binary at $binary: build it first (make build)"

# A display number of our own, above the ones other tests take with -displayfd.
n=$((200 + RANDOM % 700))
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
# -noreset: a server resetting after its last client left refuses whoever connects meanwhile.
Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$n" XDG_RUNTIME_DIR=$work
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || fail "Xvfb did not start"

valgrind --tool=memcheck --error-exitcode=1 --errors-for-leak-kinds=definite --leak-check=full \
  --track-origins=yes --num-callers=30 --suppressions="$root/tests/valgrind.supp" \
  --log-file="$log" "$binary" >"$work/game.log" 2>&1 &
game_pid=$!

alive() { kill -0 "$game_pid" 2>/dev/null; }
window=$(timeout 120 xdotool search --sync --onlyvisible --name '^Tekervo$' | head -n1) || true
[ -n "$window" ] || fail "no game window after two minutes; $(cat "$work/game.log")"
sleep 5
# Without a window manager the keyboard follows the pointer: keep it over the field.
xdotool mousemove 500 500
key() { xdotool key --delay 200 "$@"; }

key F2 1 ctrl # the continuous mode starts with three points: enough to fire
sleep 2
key space
# Fire until a bullet is seen in flight (its maroon rim on the field); a round that ends first
# is followed by the next.
shot() { import -window root "$work/shot.png"; }
has() { # colour WxH+X+Y
  convert "$work/shot.png" -crop "$2" +repage -format %c histogram:info:- | grep -qi "$1"
}
flying=''
for _ in $(seq 90); do
  alive || fail "the game ended in play; $(cat "$work/game.log")"
  key 2 x
  shot
  if has '#800000' 904x768+0+0; then
    flying=yes
    break
  fi
  has '#FFFFFF' 200x30+30+706 && key space # between rounds
  sleep 1
done
[ -n "$flying" ] || fail "no bullet in flight after 90 tries"
xdotool keydown 1
sleep 1
xdotool keyup 1
key F10
box=''
for _ in $(seq 60); do
  box=$(xdotool search --onlyvisible --name 'szab' 2>/dev/null | head -n1) && [ -n "$box" ] && break
  sleep 1
done
[ -n "$box" ] || fail "no rules box"
eval "$(xdotool getwindowgeometry --shell "$box" | sed 's/^/box_/')"
xdotool mousemove $((box_X + 40)) $((box_Y + 40))
key Return
for _ in $(seq 60); do
  xdotool search --onlyvisible --name 'szab' >/dev/null 2>&1 || break
  sleep 1
done
xdotool mousemove 500 500
sleep 3
key Escape
sleep 5
key Escape
for _ in $(seq 180); do alive || break; sleep 1; done
alive && fail "the game did not end three minutes after the second Esc"
status=0
wait "$game_pid" || status=$?
game_pid=''

grep -E 'ERROR SUMMARY|definitely lost|indirectly lost' "$log" || true
[ "$status" -eq 0 ] || fail "exit code $status; the full report is in $log"
echo "memcheck: clean; the full report is in $log"
