#!/usr/bin/env bash
# Plays the real game natively under Wayland: a headless sway with one 1280x800 output, keys
# from wtype, screenshots from grim. The game starts full screen with the menu on a seat with no
# keyboard (a television with pads), and keys work once wtype brings one; the rules box opens and
# closes on Enter, players 1 (key 1) and 5 (Left) join, Space starts, the round is played to its
# end, Esc brings the menu back; the keyboard goes and comes back and still works; a second Esc
# quits with exit code 0.
# sway refuses to run as root, so it runs as nobody in a runtime directory of its own; the game,
# wtype and grim connect to its socket by path, as whoever runs the test.
# Usage: wayland.sh path/to/tekervo APP_ID
set -euo pipefail

BIN=$(realpath "$1")
APP_ID=$2
WIDTH=1280 HEIGHT=800
WORK=$(mktemp -d)

source "$(dirname "$0")/xvfb.sh"
SWAY_PID='' HOLDER_PID=''
fail() {
  echo "FAIL: $*" >&2
  [ -n "$SWAY_PID" ] && echo "sway said: $(tail -5 "$WORK/sway.log")" >&2
  snap fail
  exit 1
}
need_tools sway swaymsg wtype grim jq setpriv convert

stop_wayland() {
  [ -n "$GAME_PID" ] && kill "$GAME_PID" 2>/dev/null || true
  GAME_PID=''
  for pid in $HOLDER_PID $SWAY_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
at_exit stop_wayland

# The compositor's user: nobody, unless the test already runs unprivileged.
if [ "$(id -u)" = 0 ]; then
  AS_SWAY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chmod 711 "$WORK"
else
  AS_SWAY=()
fi
mkdir -m 700 "$WORK/sway" "$WORK/game"
[ "$(id -u)" = 0 ] && chown 65534:65534 "$WORK/sway"
# No bar, no borders, no X server: only the game's window on the output.
cat >"$WORK/sway.conf" <<EOF
output HEADLESS-1 resolution ${WIDTH}x${HEIGHT} position 0 0
default_border none
default_floating_border none
xwayland disable
EOF
chmod 644 "$WORK/sway.conf"

"${AS_SWAY[@]}" env -i PATH="$PATH" HOME="$WORK/sway" XDG_RUNTIME_DIR="$WORK/sway" \
  WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  sway -c "$WORK/sway.conf" >"$WORK/sway.log" 2>&1 &
SWAY_PID=$!

socket=''
for _ in $(seq 200); do
  socket=$(find "$WORK/sway" -maxdepth 1 -type s -name 'wayland-*' | head -1)
  ipc=$(find "$WORK/sway" -maxdepth 1 -type s -name 'sway-ipc.*' | head -1)
  [ -n "$socket" ] && [ -n "$ipc" ] && break
  kill -0 "$SWAY_PID" 2>/dev/null || fail "sway ended at start"
  sleep 0.1
done
[ -n "$socket" ] && [ -n "$ipc" ] || fail "sway made no sockets"
unset DISPLAY
export WAYLAND_DISPLAY=$socket XDG_RUNTIME_DIR=$WORK/game SWAYSOCK=$ipc QT_QPA_PLATFORM=wayland

# A headless sway has no keyboard, and each wtype brings a keyboard of its own for as long as
# it runs: the seat would gain and lose the keyboard with every wtype, and a key typed while the
# game is still binding the new keyboard is lost. One long wtype keeps a keyboard on the seat,
# from after the game has started without one.
keyboard() { swaymsg -t get_inputs | jq -e 'any(.[]; .type == "keyboard")' >/dev/null; }
keyboard && fail "the seat has a keyboard before the game starts"
bring_keyboard() {
  wtype -s 3600000 &
  HOLDER_PID=$!
  for _ in $(seq 100); do keyboard && break; sleep 0.1; done
  keyboard || fail "no keyboard on the seat"
}
take_keyboard() {
  kill "$HOLDER_PID"
  wait "$HOLDER_PID" 2>/dev/null || true
  HOLDER_PID=''
  for _ in $(seq 100); do keyboard || break; sleep 0.1; done
  keyboard && fail "the keyboard did not leave the seat"
  return 0
}

"$BIN" >"$WORK/game.log" 2>&1 &
GAME_PID=$!

# The game's window as sway sees it, once it has mapped.
WINDOW_JQ=".. | objects | select(.type? == \"con\" and .name? == \"Tekervo\")"
window=''
for _ in $(seq 300); do
  window=$(swaymsg -t get_tree | jq -c "[$WINDOW_JQ] | first // empty")
  [ -n "$window" ] && break
  alive || fail "the game ended at start: $(game_said)"
  sleep 0.1
done
[ -n "$window" ] || fail "no Tekervo window; the game said: $(game_said)"
full_screen() {
  swaymsg -t get_tree | jq -e "[$WINDOW_JQ] | first |
    .fullscreen_mode == 1 and .focused and .rect.width == $WIDTH and .rect.height == $HEIGHT" \
    >/dev/null
}
for _ in $(seq 100); do full_screen && break; sleep 0.1; done
full_screen || fail "the window is not full screen with the focus: $(swaymsg -t get_tree |
  jq -c "[$WINDOW_JQ] | first | {fullscreen_mode, focused, rect}")"
got=$(swaymsg -t get_tree | jq -r "[$WINDOW_JQ] | first | .app_id")
[ "$got" = "$APP_ID" ] || fail "app id $got, not $APP_ID: no desktop entry matches the window"

shot() { grim "$WORK/${1:-shot}.png"; }
keep() { [ -z "${TEKERVO_E2E_SHOTS:-}" ] || cp "$WORK/$1.png" "$TEKERVO_E2E_SHOTS/wayland-$2.png"; }

MENU="457x321+16+16"
PROMPT="460x60+16+$((HEIGHT - 72))"
SCORES="120x${HEIGHT}+$((WIDTH - 120))+0"
menu_shown() { [ "$(count shot '#202020' "$MENU")" -gt 50000 ]; }
no_menu() { fail "$1: $(count shot '#202020' "$MENU") pixels of the menu's grey, expected over 50000"; }
until_shot 30 menu_shown || no_menu "no menu panel at start"
keep shot menu
# At start the new-round prompt shows under the menu: how it looks when shown.
prompt_white=$(count shot '#FFFFFF' "$PROMPT")
[ "$prompt_white" -gt 500 ] || fail "no new-round prompt at start: $prompt_white white pixels, expected over 500"
alive || fail "the game ended on a seat without a keyboard: $(game_said)"

# A keyboard arrives: the game takes it once the seat says so. Key 1 joins player 1, as often
# as it is typed, until one gets through; Q makes player 1 leave again.
RED_ACTIVE="40x16+130+124"
bring_keyboard
until_shot 20 "has '#FF0000' $RED_ACTIVE" "wtype -k 1" ||
  fail "key 1 never joined player 1 once the keyboard came"
until_shot 10 "! has '#FF0000' $RED_ACTIVE" "wtype -k q" || fail "Q did not make player 1 leave"

# sway leaves the keyboard focus on the full-screen game when the rules box opens over it: the
# game closes the box on Enter and acts on no other key meanwhile.
rules_open() {
  swaymsg -t get_tree | jq -e 'any(.. | objects; .name? == "Játékszabályok")' >/dev/null
}
wtype -k F10
for _ in $(seq 100); do rules_open && break; sleep 0.1; done
rules_open || fail "F10 did not open the rules box"
wtype -k 1 -k Return
for _ in $(seq 100); do rules_open || break; sleep 0.1; done
rules_open && fail "Enter did not close the rules box"
shot
has '#FF0000' "40x16+130+124" && fail "key 1 joined player 1 while the rules box was open"

wtype -k 1 -k Left
# The "Aktív" labels of players 1 and 5, in red and lime.
joined() { has '#FF0000' "40x16+130+124" && has '#00FF00' "40x16+130+204"; }
until_shot 10 joined || {
  has '#FF0000' "40x16+130+124" || fail "player 1 did not join (key 1): no red \"Aktív\""
  fail "player 5 did not join (Left): no lime \"Aktív\""
}

wtype -k space
in_play() { [ "$(count shot '#202020' "$MENU")" -eq 0 ] && ! has '#FFFFFF' "$PROMPT"; }
until_shot 20 in_play || fail "Space did not start the game: $(count shot '#202020' "$MENU") pixels of the menu's grey, $(count shot '#FFFFFF' "$PROMPT") white of the prompt"
# Both score labels show 0 in their colours while the first round runs: the picture that showed
# it running, since by a later one the round may be over on a busy machine.
cp "$WORK/shot.png" "$WORK/start.png"
start_red=$(count start '#FF0000' "$SCORES")
start_lime=$(count start '#00FF00' "$SCORES")
[ "$start_red" -gt 0 ] && [ "$start_lime" -gt 0 ] ||
  fail "no scores of players 1 and 5: $start_red red and $start_lime lime pixels in the score column"

# Nobody steers: the first line to reach a wall ends the round, and the other player scores.
round_over() {
  [ "$(count shot '#FFFFFF' "$PROMPT")" -ge $((prompt_white * 9 / 10)) ] &&
    [ "$(count shot '#202020' "$MENU")" -eq 0 ] &&
    { [ "$(count shot '#FF0000' "$SCORES")" -ne "$start_red" ] ||
      [ "$(count shot '#00FF00' "$SCORES")" -ne "$start_lime" ]; }
}
until_shot 90 round_over || fail "the round did not end with the new-round prompt and a score: \
$(count shot '#FFFFFF' "$PROMPT") white pixels of the prompt (shown: $prompt_white), \
$(count shot '#FF0000' "$SCORES") red and $(count shot '#00FF00' "$SCORES") lime in the scores (at the start: $start_red, $start_lime)"
keep shot round-over

wtype -k Escape
until_shot 10 menu_shown || no_menu "Esc did not bring the menu back"

# The keyboard leaves the seat and comes back: the game lives on, and key 4 joins player 3.
take_keyboard
shot
alive || fail "the game ended when the keyboard left: $(game_said)"
menu_shown || fail "no menu once the keyboard left"
bring_keyboard
until_shot 20 "has '#0000FF' 40x16+130+164" "wtype -k 4" ||
  fail "key 4 never joined player 3 once the keyboard came back"

wtype -k Escape
ends_with_zero 10 || fail "the second Esc: $REASON; the game said: $(game_said)"
echo "1 passed, 0 failed"
