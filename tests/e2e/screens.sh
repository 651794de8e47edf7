#!/usr/bin/env bash
# The real game on screens from 320x240 to 7680x4320, each on its own Xvfb: it covers the
# screen, two players join and play (placement, countdown, a few seconds of lines), Esc brings
# the menu back and a second Esc ends the program with exit code 0.
# Usage: screens.sh path/to/tekervo path/to/xtool
set -euo pipefail

BIN=$(realpath "$1")
XTOOL=$(realpath "$2")
WORK=$(mktemp -d)
failed=0 passed=0 REASON=''

source "$(dirname "$0")/xvfb.sh"
need_tools Xvfb xdpyinfo xdotool
export XDG_RUNTIME_DIR=$WORK

# One pixel of the menu panel, between its bevel and the logo: grabbing a whole 7680x4320
# screen takes seconds.
menu_shown() { [ "$("$XTOOL" pixel 20 20)" = '#202020' ]; }
menu_seen() { echo "the menu's pixel at 20,20 is $("$XTOOL" pixel 20 20), expected #202020"; }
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

# The round began: it runs (the game holds the keyboard), or on a small screen it is over already
# (the new-round prompt's top left corner, white).
round_began() { round_runs || [ "$("$XTOOL" count '#FFFFFF' 16 $((${1#*x} - 70)) 40 52)" -gt 0 ]; }

# Sets REASON on failure.
play_on() { # WxH
  local size=$1 geometry
  launch
  REASON="no window; the game said: $(game_said)"
  find_window 10 || return 1
  within 20 menu_shown || { REASON="no menu: $(menu_seen)"; return 1; }
  geometry=$(xdotool getwindowgeometry "$WINDOW" | sed -n 's/.*Geometry: //p')
  REASON="the window is $geometry, not $size"
  [ "$geometry" = "$size" ] || return 1
  # The keyboard follows the pointer without a window manager: keep it over the field.
  xdotool mousemove $((${size%x*} / 3)) $((${size#*x} / 2))
  xdotool key 1 ctrl space
  within 10 menu_gone || { REASON="Space did not start a game: $(menu_seen)"; return 1; }
  REASON="the countdown did not end: no round runs, no new-round prompt"
  within 20 round_began "$size" || return 1
  sleep 1 # lines grow for a while
  REASON="it ended in play; the game said: $(game_said)"
  alive || return 1
  xdotool key Escape
  within 10 menu_shown || { REASON="Esc did not bring the menu back: $(menu_seen)"; return 1; }
  xdotool key Escape
  ends_with_zero 10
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
    echo "FAIL: $size: $REASON" >&2
    failed=$((failed + 1))
    snap "fail-$size"
    cp "$WORK/game.log" "$WORK/game-$size.log" 2>/dev/null || true
    kill_game
  fi
  stop_xvfb
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
