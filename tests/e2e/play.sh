#!/usr/bin/env bash
# Plays the real game on its own Xvfb: three players join (keys 1 and Ctrl, the mouse), Space
# starts, their lines grow inside the walls, Esc brings the menu back and a second Esc quits.
# Usage: play.sh path/to/tekervo path/to/xtool
set -euo pipefail

BIN=$(realpath "$1")
XTOOL=$(realpath "$2")
WIDTH=1280 HEIGHT=800
FIELD_W=$((WIDTH - 120))
WORK=$(mktemp -d)

source "$(dirname "$0")/xvfb.sh"
need_tools Xvfb xdpyinfo xdotool import convert
start_xvfb "${WIDTH}x${HEIGHT}" || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
export XDG_RUNTIME_DIR=$WORK

launch
find_window 30 || fail "no Tekervo window; the game said: $(game_said)"
covers() { xdotool getwindowgeometry "$WINDOW" | grep -q "Geometry: ${WIDTH}x${HEIGHT}"; }
within 10 covers ||
  fail "the window does not cover the screen ${WIDTH}x${HEIGHT}: $(xdotool getwindowgeometry "$WINDOW" 2>&1)"

MENU="457x321+16+16"
menu_shown() { [ "$(count shot '#202020' "$MENU")" -gt 50000 ]; }
no_menu() { fail "$1: $(count shot '#202020' "$MENU") pixels of the menu's grey, expected over 50000"; }
until_shot 30 menu_shown || no_menu "no menu panel at start"

# Without a window manager the keyboard follows the pointer: keep it over the field.
xdotool mousemove 700 500
xdotool key 1
xdotool key ctrl
xdotool click 1
# The "Aktiv" labels of players 1, 2 and 7 at 130, 84 + 20 * i in their colours.
joined() { has '#FF0000' "40x16+130+124" && has '#FFFF00' "40x16+130+144" && has '#00FFFF' "40x16+130+244"; }
until_shot 10 joined || {
  has '#FF0000' "40x16+130+124" || fail "player 1 did not join: no red \"Aktív\""
  has '#FFFF00' "40x16+130+144" || fail "player 2 did not join: no yellow \"Aktív\""
  fail "the mouse player did not join: no aqua \"Aktív\""
}
has '#0000FF' "40x16+130+164" && fail "player 3 joined unasked: a blue \"Aktív\""

xdotool key space
# Everybody circles, so nobody reaches a wall while we look. Keys pressed in the countdown
# turn nothing: pressed once the round runs.
within 10 round_runs || fail "no round began after Space: the game does not hold the keyboard"
xdotool keydown 1 keydown ctrl mousedown 1
# Each line circles for about 90 ticks until it runs into itself, and what it drew stays on
# the field until the next round: so 300 pixels of each colour (25 ticks of a 4-pixel-wide line
# moving 3 pixels a tick) show that the round ran, however slowly the pictures come.
FIELD="${FIELD_W}x${HEIGHT}+0+0"
COLOURS=('#FF0000' '#FFFF00' '#00FFFF')
counts=()
grown() {
  counts=()
  for c in 0 1 2; do counts[c]=$(count shot "${COLOURS[c]}" "$FIELD"); done
  for c in 0 1 2; do [ "${counts[c]}" -ge 300 ] || return 1; done
}
until_shot 20 grown || {
  xdotool keyup 1 keyup ctrl mouseup 1
  fail "the red, yellow and aqua lines did not grow: ${counts[*]} pixels of them, expected 300 or more each"
}
xdotool keyup 1 keyup ctrl mouseup 1
cp "$WORK/shot.png" "$WORK/play.png"
[ "$(count play '#202020' "$MENU")" -eq 0 ] ||
  fail "the menu is still shown in play: $(count play '#202020' "$MENU") pixels of its grey"
for wall in "7x$HEIGHT+0+0" "7x$HEIGHT+$((FIELD_W - 7))+0" "${FIELD_W}x7+0+0" \
  "${FIELD_W}x7+0+$((HEIGHT - 7))"; do
  [ "$(count play '#FFFFFF' "$wall")" -gt 1000 ] ||
    fail "no white wall at $wall: $(count play '#FFFFFF' "$wall") white pixels, expected over 1000"
done

xdotool key Escape
until_shot 10 menu_shown || no_menu "Esc did not bring the menu back"

xdotool key Escape
ends_with_zero 10 || fail "the second Esc: $REASON; the game said: $(game_said)"
echo "1 passed, 0 failed"
