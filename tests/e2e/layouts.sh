#!/usr/bin/env bash
# Every player's keys on a keyboard layout, alone and with Shift, Ctrl, Alt or AltGr held,
# through the real X server, Qt and the game, on its own Xvfb. For each held modifier the six
# keyboard players join and leave in the menu, join again and play a round of continuous mode
# holding their left keys (a turning line stays on a small circle, a straight one runs off),
# then a round in which each fires once (it costs a point).
# Usage: layouts.sh path/to/tekervo path/to/xtool LAYOUT
set -euo pipefail

BIN=$(realpath "$1")
XTOOL=$(realpath "$2")
LAYOUT=$3
WIDTH=1920 HEIGHT=1080
FIELD_W=$((WIDTH - 120))
WORK=$(mktemp -d)
HELD=start
TEST_NAME=layouts-$LAYOUT

source "$(dirname "$0")/xvfb.sh"
# Each layout and modifier goes on after a failure, so that one run tells all that fails.
failures=0
check_failed() { # message
  echo "FAIL: [$LAYOUT, $HELD held] $*" >&2
  failures=$((failures + 1))
  snap fail
}
need_tools Xvfb xdpyinfo xdotool setxkbmap
start_xvfb "${WIDTH}x${HEIGHT}" || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
export XDG_RUNTIME_DIR=$WORK

COLOURS=('' '#FF0000' '#FFFF00' '#0000FF' '#808000' '#00FF00' '#FF00FF')
# Reads of the screen (xtool count|span colour X Y W H).
pixels() { "$XTOOL" count "$@"; }
menu_pixels() { pixels '#202020' 16 16 457 321; }
menu_shown() { [ "$(menu_pixels)" -gt 50000 ]; }
menu_gone() { ! menu_shown; }
prompt_pixels() { pixels '#FFFFFF' 16 $((HEIGHT - 70)) 420 52; }
prompt_shown() { [ "$(prompt_pixels)" -gt 500 ]; }
prompt_gone() { ! prompt_shown; }
active() { [ "$(pixels "${COLOURS[$1]}" 130 $((104 + 20 * $1)) 40 16)" -gt 0 ]; } # player
joined() { # players that have joined: yes|no for each of 1 to 6
  local p out=''
  for p in 1 2 3 4 5 6; do if active $p; then out+=y; else out+=n; fi; done
  echo "$out"
}
all_joined() { [ "$(joined)" = yyyyyy ]; }
none_joined() { [ "$(joined)" = nnnnnn ]; }
# A score label's pixels in the player's colour.
score_ink() { pixels "${COLOURS[$1]}" $((WIDTH - 120)) $((66 * $1 - 50)) 110 56; }

# The keysyms of each player's keys as the layout has them on their first level.
LEFT=('' 1 Control_L 4 m Left KP_Divide)
RIGHT=('' q Alt_L 5 comma Down KP_Multiply)
FIRE=('' 2 x r k Up KP_Subtract)
# US has no AltGr on the right Alt, but its keymap has the key (pc105's LVL3).
ALTGR=ISO_Level3_Shift
case $LAYOUT in
  fr) LEFT[1]=ampersand FIRE[1]=eacute LEFT[3]=apostrophe RIGHT[3]=parenleft ;;
esac

# Taps a key while $MOD is held; the held key itself is let go and pressed again.
tap() {
  if [ "$1" = "$MOD" ]; then xdotool keyup "$MOD" keydown "$MOD"; else xdotool key "$1"; fi
}

# Pressed again and again in the background (the server does not repeat test keys) until
# stop_pressing, from one xdotool for 40 rounds at a time: starting a process for each round
# would leave long gaps on a busy machine. Presses while no round runs do nothing.
start_pressing() { # xdotool arguments...
  local chain=() i
  for i in $(seq 40); do chain+=("$@" sleep 0.04); done
  rm -f "$WORK/stop"
  (for _ in $(seq 200); do
    [ -e "$WORK/stop" ] && break
    xdotool "${chain[@]}"
  done) &
  PRESSER=$!
}
stop_pressing() {
  touch "$WORK/stop" # a press cut short by a kill could leave its key down
  wait "$PRESSER" || fail "the keys pressed by xdotool: exit code $?"
}

check_menu() {
  local p
  for p in 1 2 3 4 5 6; do tap "${LEFT[p]}"; done
  within 5 all_joined || check_failed "join keys: joined $(joined), not all"
  for p in 1 2 3 4 5 6; do tap "${RIGHT[p]}"; done
  within 5 none_joined || check_failed "leave keys: joined $(joined), not none"
  for p in 1 2 3 4 5 6; do tap "${LEFT[p]}"; done
  within 5 all_joined || check_failed "join keys again: joined $(joined), not all"
}

# Held from the start, a left key keeps its line on a small circle until it runs into itself
# (this mode has no gaps): the box round the line's colour has a diagonal of the circle's 86
# pixels and the death mark, plus the straight start before the first press landed. A line that
# goes straight runs 270 pixels more: players start at least 360 apart and 270 from a wall, and
# it goes on until the others have crashed. All lines start alike (one xdotool presses every
# key), so each is compared with the shortest; a mapping that lost every key fails in the menu.
check_steering() {
  local p again=() span shortest=99999
  for p in 1 2 3 4 5 6; do
    [ "${LEFT[p]}" = "$MOD" ] || again+=(keyup --delay 0 "${LEFT[p]}" keydown --delay 0 "${LEFT[p]}")
  done
  xdotool key space
  start_pressing "${again[@]}"
  within 5 menu_gone || check_failed "Space started no game: $(menu_pixels) pixels of the menu's grey"
  within 20 prompt_shown ||
    check_failed "the round with every left key held does not end: $(prompt_pixels) white pixels of the prompt"
  stop_pressing
  for p in 1 2 3 4 5 6; do [ "${LEFT[p]}" = "$MOD" ] || xdotool keyup "${LEFT[p]}"; done
  for p in 1 2 3 4 5 6; do
    SPAN[p]=$("$XTOOL" span "${COLOURS[p]}" 8 8 $((FIELD_W - 16)) $((HEIGHT - 16)))
    [ "${SPAN[p]}" -gt 0 ] || check_failed "player $p has no line"
    [ "${SPAN[p]}" -ge "$shortest" ] || shortest=${SPAN[p]}
  done
  for p in 1 2 3 4 5 6; do
    [ "${SPAN[p]}" -le $((shortest + 160)) ] ||
      check_failed "player $p's left key (${LEFT[p]}) does not turn: ${SPAN[p]} pixels, the shortest $shortest"
  done
}

# Everybody fires until the score changes (a bullet costs a point), holding the left keys so
# that no line runs into a wall before its first shot on a busy machine.
check_fire() {
  local p keys=() before=() changed
  for p in 1 2 3 4 5 6; do
    # Not player 2's Ctrl: with Alt, Ctrl+Alt+keypad - is the X server's (see the README).
    [ "${LEFT[p]}" = "$MOD" ] || [ $p = 2 ] ||
      keys+=(keyup --delay 0 "${LEFT[p]}" keydown --delay 0 "${LEFT[p]}")
    keys+=(key "${FIRE[p]}")
    before[p]=$(score_ink $p)
  done
  xdotool key space
  within 5 prompt_gone || check_failed "Space started no round: $(prompt_pixels) white pixels of the prompt"
  start_pressing "${keys[@]}"
  # A player has fired once its score has changed at all (it may come back to its old value).
  # Only until 1.2 s after the first shot: the circles close 2.2 s after the first presses, and
  # each crash pays the others 2 points.
  changed=(- n n n n n n)
  look() {
    for p in 1 2 3 4 5 6; do [ "$(score_ink $p)" = "${before[p]}" ] || changed[p]=y; done
    [[ ${changed[*]} == *y* ]]
  }
  within 10 look || true
  local until=$((${EPOCHREALTIME/./} + 1200000))
  while [[ ${changed[*]} == *n* ]] && [ "${EPOCHREALTIME/./}" -lt "$until" ]; do look || true; done
  stop_pressing
  for p in 1 3 4 5 6; do [ "${LEFT[p]}" = "$MOD" ] || xdotool keyup "${LEFT[p]}"; done
  for p in 1 2 3 4 5 6; do
    [ "${changed[p]}" = y ] || check_failed "player $p's fire key (${FIRE[p]}) did not fire"
  done
}

launch
find_window 30 || fail "no Tekervo window; the game said: $(game_said)"
xdotool mousemove 700 500 # without a window manager the keyboard follows the pointer
within 30 menu_shown || fail "no menu: $(menu_pixels) pixels of its grey, expected over 50000"
# The layout changes under the running game, which follows it.
setxkbmap "$LAYOUT" && setxkbmap -query | grep -q "^layout: *$LAYOUT\$" ||
  fail "no layout $LAYOUT: $(setxkbmap -query 2>&1 | grep layout)"
xdotool key F2 # continuous mode: everybody starts with 3 points
for HELD in none Shift Ctrl Alt AltGr; do
  case $HELD in
    none) MOD='' ;;
    Shift) MOD=Shift_L ;;
    Ctrl) MOD=Control_R ;;
    Alt) MOD=Alt_L ;;
    AltGr) MOD=$ALTGR ;;
  esac
  [ -n "$MOD" ] && xdotool keydown "$MOD"
  check_menu
  check_steering
  check_fire
  [ -n "$MOD" ] && xdotool keyup "$MOD"
  xdotool key Escape
  within 10 menu_shown || check_failed "Esc did not bring the menu back: $(menu_pixels) pixels of its grey"
done
HELD=none
xdotool key Escape
ends_with_zero 10 || check_failed "the second Esc: $REASON; the game said: $(game_said)"
[ "$failures" -eq 0 ] || exit 1
echo "$LAYOUT: every player's keys hold alone and with Shift, Ctrl, Alt and AltGr"
