#!/usr/bin/env bash
# The real game on screens from 320x240 to 7680x4320, each on its own Xvfb: it covers the
# screen, two players join and play (placement, countdown, a few seconds of lines), Esc brings
# the menu back and a second Esc ends the program with exit code 0.
# Usage: screens.sh path/to/tekervo path/to/xtool
set -euo pipefail

BIN=$(realpath "$1")
XTOOL=$(realpath "$2")
WORK=$(mktemp -d)
XVFB_PID='' GAME_PID=''
failed=0 passed=0 REASON=''

cleanup() {
  [ -n "$GAME_PID" ] && kill "$GAME_PID" 2>/dev/null || true
  stop_xvfb
  rm -rf "$WORK"
}
trap cleanup EXIT

for tool in Xvfb xdpyinfo xdotool; do
  command -v "$tool" >/dev/null || {
    echo "FAIL: $tool is not installed (make deps installs it)" >&2
    exit 1
  }
done
export XDG_RUNTIME_DIR=$WORK

# A display number of our own, well above the ones -displayfd hands out: a server that another
# test stops while ours starts may take the socket of its number with it.
start_xvfb() { # WxH
  local n
  for _ in 1 2 3; do
    n=$((200 + RANDOM % 700))
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 "${1}x24" -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 100); do
      xdpyinfo >/dev/null 2>&1 && return 0
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
    stop_xvfb
  done
  return 1
}
stop_xvfb() {
  [ -n "$XVFB_PID" ] || return 0
  kill "$XVFB_PID" 2>/dev/null || true
  wait "$XVFB_PID" 2>/dev/null || true
  XVFB_PID=''
}

# One pixel of the menu panel, between its bevel and the logo: grabbing a whole 7680x4320
# screen takes seconds.
menu_shown() { [ "$("$XTOOL" pixel 20 20)" = '#202020' ]; }
alive() { kill -0 "$GAME_PID" 2>/dev/null; }
# Waits up to $1 seconds for a command to hold while the game runs.
within() { # seconds, command...
  local deadline=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$deadline" ] && alive; do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
menu_gone() { ! menu_shown; }

# Starts the game. Under a heavy parallel load a start has now and then found no display
# although the server answered (cause not found): such a start is tried once more, and said.
launch() {
  for _ in 1 2; do
    "$BIN" >"$WORK/game.log" 2>&1 &
    GAME_PID=$!
    sleep 0.3
    if ! kill -0 "$GAME_PID" 2>/dev/null && grep -q 'cannot open a display' "$WORK/game.log" &&
      xdpyinfo >/dev/null 2>&1; then
      wait "$GAME_PID" || true
      GAME_PID=''
      echo "NOTE: the game found no display on the working $DISPLAY; starting it again" >&2
      continue
    fi
    return 0
  done
}

# Sets REASON on failure.
play_on() { # WxH
  local size=$1 window geometry
  launch
  REASON="no window"
  window=''
  for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name '^Tekervo$' 2>/dev/null | head -1) && [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || return 1
  REASON="no menu"
  within 20 menu_shown || return 1
  geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
  REASON="the window is $geometry"
  [ "$geometry" = "$size" ] || return 1
  # The keyboard follows the pointer without a window manager: keep it over the field.
  xdotool mousemove $((${size%x*} / 3)) $((${size#*x} / 2))
  xdotool key 1 ctrl space
  REASON="Space did not start a game"
  within 10 menu_gone || return 1
  sleep 3 # the countdown and a couple of seconds of lines
  REASON="it ended in play"
  alive || return 1
  xdotool key Escape
  REASON="Esc did not bring the menu back"
  within 10 menu_shown || return 1
  xdotool key Escape
  REASON="the second Esc did not end it"
  for _ in $(seq 100); do alive || break; sleep 0.1; done
  alive && return 1
  local status=0
  wait "$GAME_PID" || status=$?
  GAME_PID=''
  REASON="exit code $status"
  [ "$status" -eq 0 ]
}

for size in 320x240 640x480 1024x768 1920x1080 3840x2160 7680x4320; do
  began=$SECONDS
  if ! start_xvfb "$size"; then
    echo "FAIL: $size: Xvfb did not start: $(cat "$WORK/xvfb.log")" >&2
    failed=$((failed + 1))
  elif play_on "$size"; then
    echo "ok: $size ($((SECONDS - began)) s)"
    passed=$((passed + 1))
  else
    echo "FAIL: $size: $REASON; log: $(cat "$WORK/game.log")" >&2
    failed=$((failed + 1))
    [ -n "$GAME_PID" ] && kill -9 "$GAME_PID" 2>/dev/null || true
    GAME_PID=''
  fi
  stop_xvfb
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
