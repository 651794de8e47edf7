#!/usr/bin/env bash
# Closing the real game in every state, on its own Xvfb: the menu, the countdown, play with
# bullets in flight, between rounds and with the rules box open; by the window system's close
# message (WM_DELETE_WINDOW, as a window manager's close button) and by Esc. Each must end with
# exit code 0 and without a sanitizer report.
# Usage: close_states.sh path/to/tekervo path/to/xtool
set -euo pipefail

BIN=$(realpath "$1")
XTOOL=$(realpath "$2")
WIDTH=640 HEIGHT=480
FIELD="$((WIDTH - 120))x$HEIGHT+0+0"
MENU="100x100+20+20"
PROMPT="200x30+30+$((HEIGHT - 62))"
WORK=$(mktemp -d)
failed=0 passed=0 REASON=''

source "$(dirname "$0")/xvfb.sh"
need_tools Xvfb xdpyinfo xdotool import convert

start_xvfb "${WIDTH}x${HEIGHT}" || {
  echo "FAIL: Xvfb did not start: $(cat "$WORK/xvfb.log")" >&2
  exit 1
}
export XDG_RUNTIME_DIR=$WORK

start() {
  launch
  find_window 30 || return 1
  xdotool mousemove 300 300  # the keyboard follows the pointer: no window manager
  until_shot 30 "has '#202020' $MENU"
}
join_and_start() { # mode key
  xdotool key "$1" 1 ctrl space
}
menu() { has '#202020' "$MENU"; }
playing() { ! menu && ! has '#FFFFFF' "$PROMPT"; }
bullets() { has '#800000' "$FIELD"; }
between() { has '#FFFFFF' "$PROMPT" && ! has '#202020' "$MENU"; }
box() { xdotool search --name 'szab' 2>/dev/null | head -1; }

# Sets REASON when the game does not end, or not cleanly.
ends_cleanly() {
  ends_with_zero 30 || return 1
  REASON="a sanitizer report"
  ! grep -qE 'Sanitizer|runtime error' "$WORK/game.log"
}

# Each state, reached and then checked on screen before the close.
to_menu() { :; }
# Once the menu is gone: the first Space in the menu runs one step of a countdown before the game
# starts, and a key handled there is still the menu's.
to_countdown() {
  join_and_start F1
  until_shot 10 '! menu'
}
# A round over before a bullet flew (a busy machine takes long between pictures) is followed by
# the next one: the verdict waits for a bullet in a running round, however many rounds it takes.
to_playing() {
  join_and_start F2 # three points each from the start: enough to fire
  until_shot 30 'playing && bullets' 'xdotool key 2 x; ! between || xdotool key space'
}
to_between() {
  join_and_start F1
  until_shot 30 between
}
to_rules() {
  join_and_start F1
  until_shot 30 playing
  xdotool key F10
  for _ in $(seq 100); do [ -n "$(box)" ] && return 0; sleep 0.1; done
  return 1
}

no_box() { [ -z "$(box)" ]; }
by_close() { # state
  if [ "$1" = rules ]; then
    # The box blocks the window beneath it, as a modal box does: the close waits for it. Nothing
    # shows a close that waits, so the game is given a second to end wrongly.
    "$XTOOL" close "$WINDOW"
    sleep 1
    alive || {
      REASON="the window closed under the open box"
      return 1
    }
    "$XTOOL" close "$(box)"
    within 10 no_box || {
      REASON="the rules box did not close on the close message"
      return 1
    }
  fi
  "$XTOOL" close "$WINDOW"
}
by_keys() { # state
  case $1 in
    menu) xdotool key Escape ;;
    rules)
      local geometry
      geometry=$(xdotool getwindowgeometry --shell "$(box)")
      # Over the box, so that Return goes to it.
      xdotool mousemove "$(sed -n 's/^X=//p' <<<"$geometry")" "$(sed -n 's/^Y=//p' <<<"$geometry")" \
        mousemove_relative 40 40 key Return
      within 10 no_box || {
        REASON="Return did not close the rules box"
        return 1
      }
      xdotool mousemove 300 300
      escape_to_menu || return 1
      xdotool key Escape
      ;;
    *)
      escape_to_menu || return 1
      xdotool key Escape
      ;;
  esac
}
# The first of the two Escs: back in the menu before the second ends the game.
escape_to_menu() {
  xdotool key Escape
  until_shot 10 menu && return 0
  REASON="Esc did not bring the menu back: $(count shot '#202020' "$MENU") of its grey pixels"
  return 1
}

for state in menu countdown playing between rules; do
  for how in by_close by_keys; do
    what="$state, $how"
    began=$SECONDS
    REASON="a failed command"
    if ! start; then
      echo "FAIL: $what: the game did not start (no window with the menu); it said: $(game_said)" >&2
      kill -0 "$XVFB_PID" 2>/dev/null || echo "Xvfb ended: $(cat "$WORK/xvfb.log")" >&2
      xdpyinfo >/dev/null 2>&1 || echo "xdpyinfo fails too; $(ls -la /tmp/.X11-unix)" >&2
    elif ! "to_$state"; then
      echo "FAIL: $what: did not reach the state (see fail-$state-$how.png)" >&2
    elif ! "$how" "$state" || ! ends_cleanly; then
      echo "FAIL: $what: $REASON; the game said: $(cat "$WORK/game.log")" >&2
    else
      passed=$((passed + 1))
      echo "ok: $what ($((SECONDS - began)) s)"
      continue
    fi
    failed=$((failed + 1))
    shot "fail-$state-$how" 2>/dev/null || true
    cp "$WORK/game.log" "$WORK/game-$state-$how.log" 2>/dev/null || true
    kill_game
  done
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
