#!/usr/bin/env bash
# Plays the real game on its own Xvfb: three players join (keys 1 and Ctrl, the mouse), Space
# starts, their lines grow inside the walls, Esc brings the menu back and a second Esc quits.
# Usage: play.sh path/to/tekervo
set -euo pipefail

BIN=$(realpath "$1")
WIDTH=1280 HEIGHT=800
FIELD_W=$((WIDTH - 120))
WORK=$(mktemp -d)
XVFB_PID='' GAME_PID=''

cleanup() {
  [ -n "$GAME_PID" ] && kill "$GAME_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for tool in Xvfb xdpyinfo xdotool import convert; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (make deps installs it)"
done

# Xvfb picks a free display number itself and tells it through a file.
exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 "${WIDTH}x${HEIGHT}x24" -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$WORK/display")"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || fail "Xvfb did not start on $DISPLAY"

shot() { import -window root "$WORK/$1.png"; }
# How many pixels of a colour a region of a screenshot holds.
count() { # shot colour WxH+X+Y
  convert "$WORK/$1.png" -crop "$3" +repage -format %c histogram:info:- |
    awk -v c="$2" 'toupper($0) ~ c { n += $1 } END { print n + 0 }'
}
has() { [ "$(count "$1" "$2" "$3")" -gt 0 ]; }

"$BIN" >"$WORK/game.log" 2>&1 &
GAME_PID=$!
for _ in $(seq 100); do xdotool search --name '^Tekervo$' >/dev/null 2>&1 && break; sleep 0.1; done
WINDOW=$(xdotool search --name '^Tekervo$' | head -1)
[ -n "$WINDOW" ] || fail "no Tekervo window"
sleep 0.5
xdotool getwindowgeometry "$WINDOW" | grep -q "Geometry: ${WIDTH}x${HEIGHT}" ||
  fail "the window does not cover the screen: $(xdotool getwindowgeometry "$WINDOW")"

MENU="457x321+16+16"
shot start
[ "$(count start '#202020' "$MENU")" -gt 50000 ] || fail "no menu panel at start"

# Without a window manager the keyboard follows the pointer: keep it over the field.
xdotool mousemove 700 500
xdotool key 1
xdotool key ctrl
xdotool click 1
sleep 0.3
shot joined
# The "Aktiv" labels of players 1, 2 and 7 at 130, 84 + 20 * i in their colours.
has joined '#FF0000' "40x16+130+124" || fail "player 1 did not join"
has joined '#FFFF00' "40x16+130+144" || fail "player 2 did not join"
has joined '#00FFFF' "40x16+130+244" || fail "the mouse player did not join"
has joined '#0000FF' "40x16+130+164" && fail "player 3 joined unasked"

xdotool key space
sleep 0.3
# Everybody circles, so nobody reaches a wall while we look.
xdotool keydown 1 keydown ctrl mousedown 1
# Playing once all three lines grow from one picture to the next (the countdown's rings shrink).
FIELD="${FIELD_W}x${HEIGHT}+0+0"
COLOURS=('#FF0000' '#FFFF00' '#00FFFF')
shot play0
growing=''
for i in $(seq 1 24); do
  sleep 0.25
  shot "play$i"
  growing=yes
  for colour in "${COLOURS[@]}"; do
    [ "$(count "play$i" "$colour" "$FIELD")" -gt "$(count "play$((i - 1))" "$colour" "$FIELD")" ] ||
      growing=''
  done
  [ -n "$growing" ] && break
done
xdotool keyup 1 keyup ctrl mouseup 1
[ -n "$growing" ] || fail "the red, yellow and aqua lines do not grow"
[ "$(count "play$i" '#202020' "$MENU")" -eq 0 ] || fail "the menu is still shown in play"
for wall in "7x$HEIGHT+0+0" "7x$HEIGHT+$((FIELD_W - 7))+0" "${FIELD_W}x7+0+0" \
  "${FIELD_W}x7+0+$((HEIGHT - 7))"; do
  [ "$(count "play$i" '#FFFFFF' "$wall")" -gt 1000 ] || fail "no white wall at $wall"
done

xdotool key Escape
sleep 0.5
shot menu
[ "$(count menu '#202020' "$MENU")" -gt 50000 ] || fail "Esc did not bring the menu back"

xdotool key Escape
for _ in $(seq 100); do kill -0 "$GAME_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$GAME_PID" 2>/dev/null && fail "the second Esc did not end the program"
set +e
wait "$GAME_PID"
status=$?
set -e
GAME_PID=''
[ "$status" -eq 0 ] || fail "exit code $status; log: $(cat "$WORK/game.log")"
echo "1 passed, 0 failed"
