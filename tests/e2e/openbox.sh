#!/usr/bin/env bash
# The play scenario under a real window manager (openbox, with its default key bindings) on
# Xvfb: the game starts full screen above the other windows with the keyboard focus and no
# click; the rules box opens centred and modal and gives the focus back on Enter; while a round
# runs the window manager's shortcuts do not take players' keys, and in the menu and between
# rounds they work (Alt+Tab leaves the game, Ctrl+Alt+arrows switch desktops).
# Usage: openbox.sh path/to/tekervo path/to/xtool
set -euo pipefail

BIN=$(realpath "$1")
XTOOL=$(realpath "$2")
WIDTH=1920 HEIGHT=1080
FIELD_W=$((WIDTH - 120))
WORK=$(mktemp -d)
WM_PID='' OTHER_PID=''

source "$(dirname "$0")/xvfb.sh"
need_tools Xvfb xdpyinfo xdotool xprop xmessage openbox
start_xvfb "${WIDTH}x${HEIGHT}" || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
export XDG_RUNTIME_DIR=$WORK HOME=$WORK XDG_CONFIG_HOME=$WORK/config
end_others() {
  for pid in $OTHER_PID $WM_PID; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
}
at_exit end_others

root_prop() { xprop -root "$1" 2>/dev/null | sed -n 's/.*[=#] //p'; }
wm_running() { [ -n "$(root_prop _NET_SUPPORTING_WM_CHECK)" ]; }
active_window() { printf '%d' "$(root_prop _NET_ACTIVE_WINDOW | cut -d, -f1)" 2>/dev/null || echo 0; }
is_active() { [ "$(active_window)" = "$1" ]; } # window id (decimal)
desktop() { root_prop _NET_CURRENT_DESKTOP; }
pixels() { "$XTOOL" count "$@"; }
menu_pixels() { pixels '#202020' 16 16 457 321; }
menu_shown() { [ "$(menu_pixels)" -gt 50000 ]; }
menu_gone() { ! menu_shown; }
prompt_pixels() { pixels '#FFFFFF' 16 $((HEIGHT - 70)) 420 52; }
prompt_shown() { [ "$(prompt_pixels)" -gt 500 ]; }
active() { [ "$(pixels "$2" 130 $((104 + 20 * $1)) 40 16)" -gt 0 ]; } # player colour
span() { "$XTOOL" span "$1" 8 8 $((FIELD_W - 16)) $((HEIGHT - 16)); } # colour

openbox >"$WORK/openbox.log" 2>&1 &
WM_PID=$!
within 20 wm_running || fail "openbox did not start: $(cat "$WORK/openbox.log")"
# Another window, there first: the game must come up above it. Its own window, mapped (the
# one that can take the focus), not openbox's frame round it.
xmessage -geometry 400x200+100+100 -name other "another window" &
OTHER_PID=$!
other() { OTHER=$(xdotool search --onlyvisible --name '^other$' 2>/dev/null | head -1) && [ -n "$OTHER" ]; }
within 10 other || fail "the other window (xmessage) did not show: $(xdotool search --name . 2>&1 | wc -l) windows"

launch
find_window 30 || fail "no Tekervo window; the game said: $(game_said)"
within 10 menu_shown || fail "no menu: $(menu_pixels) pixels of the menu's grey, expected over 50000"
wm_state() { xprop -id "$WINDOW" _NET_WM_STATE 2>&1; }
full_screen() { [[ $(wm_state) == *_NET_WM_STATE_FULLSCREEN* ]]; }
within 5 full_screen || fail "not full screen: $(wm_state)"
covers() { xdotool getwindowgeometry "$WINDOW" | grep -q "Geometry: ${WIDTH}x${HEIGHT}"; }
within 5 covers || fail "does not cover the screen ${WIDTH}x${HEIGHT}: $(xdotool getwindowgeometry "$WINDOW" 2>&1)"
within 5 is_active "$WINDOW" ||
  fail "the game does not have the focus at start: window $(active_window) has it, the game is $WINDOW"
# Above the other window: its place shows the game's menu panel, not the message.
over_other() { [ "$(pixels '#202020' 100 100 300 200)" -gt 50000 ]; }
within 5 over_other ||
  fail "the other window is above the game: $(pixels '#202020' 100 100 300 200) of 60000 pixels there in the menu's grey"

# In the menu the desktop's shortcuts work: Ctrl+Alt+Right goes to the next desktop. (Ctrl
# and Alt are player 2's keys: nobody has joined yet.)
start=$(desktop)
on_desktop() { [ "$(desktop)" = "$1" ]; }
off_desktop() { ! on_desktop "$1"; }
xdotool key ctrl+alt+Right
within 5 off_desktop "$start" || fail "Ctrl+Alt+Right switched no desktop in the menu: still on $start"
xdotool key ctrl+alt+Left
within 5 on_desktop "$start" || fail "Ctrl+Alt+Left did not come back to desktop $start: on $(desktop)"
within 5 is_active "$WINDOW" ||
  fail "the game lost the focus on the desktop's way back: window $(active_window) has it"

# Keys work with no click, wherever the pointer is.
xdotool mousemove 1700 900 key 1
within 5 active 1 '#FF0000' || fail "player 1 did not join without a click: no red \"Aktív\""

# The rules box: centred over the game, modal, and the focus back after Enter.
xdotool key F10
box() { BOX=$(xdotool search --onlyvisible --name '^Játékszabályok$' 2>/dev/null | head -1) && [ -n "$BOX" ]; }
within 10 box || fail "no rules box after F10"
box_state() { xprop -id "$BOX" _NET_WM_STATE 2>&1; }
modal() { [[ $(box_state) == *_NET_WM_STATE_MODAL* ]]; }
within 5 modal || fail "the rules box is not modal: $(box_state)"
within 5 is_active "$BOX" || fail "the rules box does not have the focus: window $(active_window) has it, the box is $BOX"
# Centred once openbox has placed it; sets CENTRE.
centred() {
  local bx by bw bh
  read -r bx by bw bh < <(xdotool getwindowgeometry --shell "$BOX" |
    awk -F= '{ v[$1] = $2 } END { print v["X"] + 0, v["Y"] + 0, v["WIDTH"] + 0, v["HEIGHT"] + 0 }')
  CENTRE="$((bx + bw / 2)),$((by + bh / 2))"
  local dx=$((bx + bw / 2 - WIDTH / 2)) dy=$((by + bh / 2 - HEIGHT / 2))
  [ "${dx#-}" -le 40 ] && [ "${dy#-}" -le 40 ]
}
within 5 centred ||
  fail "the rules box is not centred: its centre is at $CENTRE, the screen's at $((WIDTH / 2)),$((HEIGHT / 2))"
xdotool key Return
within 5 is_active "$WINDOW" || fail "the focus did not come back after Enter: window $(active_window) has it"
xdotool key Control_L key Left
within 5 active 2 '#FFFF00' || fail "player 2's key did not act at once after the box: no yellow \"Aktív\""
within 5 active 5 '#00FF00' || fail "player 5's key did not act at once after the box: no lime \"Aktív\""
xdotool key q F2 # player 1 leaves: players 2 and 5 play, in continuous mode (no gaps)
not_active() { ! active "$@"; }
within 5 not_active 1 '#FF0000' || fail "Q did not make player 1 leave: the red \"Aktív\" stays"

# A round: player 2 holds Ctrl and Alt, player 5 holds Left and steers; no desktop changes and
# Alt+Tab does not leave the game. Both lines circle until they run into themselves.
xdotool key space
within 5 menu_gone || fail "Space started no game: $(menu_pixels) pixels of the menu's grey"
again=()
for i in $(seq 40); do
  again+=(keyup --delay 0 Left keyup --delay 0 Alt_L keyup --delay 0 Control_L)
  again+=(keydown --delay 0 Control_L keydown --delay 0 Alt_L keydown --delay 0 Left sleep 0.04)
done
# The circles close about 2.2 s after the round begins. A machine that stalls that long between
# the round's start and Alt+Tab tries nothing in play: that round is played out and the next
# one tries again, so a slow machine changes how many rounds it takes, never the verdict.
for try in 1 2 3 4 5; do
  # The keyboard is the game's once the round runs, not in the countdown: a Ctrl+Alt+Left
  # pressed there is the window manager's, and it holds the keyboard until the keys are let go.
  within 10 round_runs || fail "the round did not begin: the game does not hold the keyboard"
  rm -f "$WORK/stop"
  # Bounded, in case the script ends without a stop.
  (for _ in $(seq 200); do
    [ -e "$WORK/stop" ] && break
    xdotool "${again[@]}"
  done) &
  presser=$!
  xdotool key alt+Tab
  late=''
  prompt_shown && late=yes
  within 20 prompt_shown || fail "the round does not end: $(prompt_pixels) white pixels of the prompt"
  touch "$WORK/stop"
  wait "$presser" || fail "the keys held by xdotool: exit code $?"
  [ -z "$late" ] && break
  xdotool keyup Left keyup Alt_L keyup Control_L
  [ "$try" -lt 5 ] || fail "in five rounds the round had ended before Alt+Tab was sent, so it tried nothing in play"
  echo "NOTE: round $try ended before Alt+Tab was sent; trying it in the next round" >&2
  # Between rounds the window manager's shortcuts work: undo what the late keys did.
  on_desktop "$start" || xdotool set_desktop "$start"
  within 5 on_desktop "$start" || fail "could not come back to desktop $start after a late round: on $(desktop)"
  xdotool windowactivate "$WINDOW"
  within 5 is_active "$WINDOW" || fail "the game did not come back after a late round: window $(active_window) has the focus"
  xdotool key space
done
xdotool keyup Left keyup Alt_L keyup Control_L
on_desktop "$start" || fail "a desktop switch took Ctrl+Alt+Left in play: on desktop $(desktop), not $start"
is_active "$WINDOW" || fail "Alt+Tab left the game in play: window $(active_window) has the focus"
# Both lines start alike (one xdotool presses all three keys): a line that does not turn runs
# 270 pixels further than one that circles until it runs into itself.
s5=$(span '#00FF00') s2=$(span '#FFFF00')
[ "$s2" -gt 0 ] && [ "$s5" -gt 0 ] || fail "no lines: $s2 and $s5 pixels"
[ "$s5" -le $((s2 + 160)) ] || fail "player 5 did not steer with Ctrl and Alt held: $s5 pixels, player 2 $s2"
[ "$s2" -le $((s5 + 160)) ] || fail "player 2 did not steer: $s2 pixels, player 5 $s5"

# Between rounds Alt+Tab leaves the game, and the game can be brought back.
xdotool key alt+Tab
left_game() { ! is_active "$WINDOW"; }
within 5 left_game || fail "Alt+Tab did not leave the game between rounds: it keeps the focus"
xdotool windowactivate "$WINDOW"
within 5 is_active "$WINDOW" || fail "the game did not come back: window $(active_window) has the focus"

# Focus lost in play: a key held then is let go while another window has the focus, as when a
# notification takes it. Its line must stop turning: the game holds the keyboard in play, so the
# release still comes, and losing the focus counts every key as released anyway. In wall-less
# mode, so that the round goes on.
xdotool key Escape
within 10 menu_shown || fail "Esc did not bring the menu back: $(menu_pixels) pixels of its grey"
xdotool key F4 Control_L Left space
within 5 menu_gone || fail "Space started no game: $(menu_pixels) pixels of the menu's grey"
# A key pressed before the round runs turns nothing: the press must land in the round.
within 10 round_runs || fail "the round did not begin: the game does not hold the keyboard"
xdotool keydown Left
sleep 0.3 # turning a while
xdotool windowfocus "$OTHER"
sleep 0.2 # the focus elsewhere while the key is held
xdotool keyup Left
# A circle closes in 2.2 s and its line dies on itself; straight on, a line passes 200 pixels in
# about 1.6 s.
s5=0
straight() { s5=$(span '#00FF00') && [ "$s5" -ge 200 ]; }
within 15 straight || fail "player 5 went on turning after the focus was lost: its line spans $s5 pixels, expected 200 or more"

xdotool windowactivate "$WINDOW"
within 5 is_active "$WINDOW" || fail "the game did not come back: window $(active_window) has the focus"
xdotool key Escape
within 10 menu_shown || fail "Esc did not bring the menu back: $(menu_pixels) pixels of its grey"
xdotool key Escape
ends_with_zero 10 || fail "the second Esc: $REASON; the game said: $(game_said)"
echo "1 passed, 0 failed"
