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
menu_shown() { [ "$(pixels '#202020' 16 16 457 321)" -gt 50000 ]; }
menu_gone() { ! menu_shown; }
prompt_shown() { [ "$(pixels '#FFFFFF' 16 $((HEIGHT - 70)) 420 52)" -gt 500 ]; }
active() { [ "$(pixels "$2" 130 $((104 + 20 * $1)) 40 16)" -gt 0 ]; } # player colour
span() { "$XTOOL" span "$1" 8 8 $((FIELD_W - 16)) $((HEIGHT - 16)); } # colour

openbox >"$WORK/openbox.log" 2>&1 &
WM_PID=$!
within 20 wm_running || fail "openbox did not start: $(cat "$WORK/openbox.log")"
# Another window, there first: the game must come up above it.
xmessage -geometry 400x200+100+100 -name other "another window" &
OTHER_PID=$!
within 10 xdotool search --name '^other$' >/dev/null || true
OTHER=$(xdotool search --class xmessage | head -1)

launch
find_window 30 || fail "no Tekervo window"
within 10 menu_shown || fail "no menu"
state=$(xprop -id "$WINDOW" _NET_WM_STATE)
[[ $state == *_NET_WM_STATE_FULLSCREEN* ]] || fail "not full screen: $state"
within 5 sh -c "xdotool getwindowgeometry $WINDOW | grep -q 'Geometry: ${WIDTH}x${HEIGHT}'" ||
  fail "does not cover the screen: $(xdotool getwindowgeometry "$WINDOW")"
within 5 is_active "$WINDOW" || fail "the game does not have the focus at start"
# Above the other window: its place shows the game's menu panel, not the message.
within 5 sh -c "[ \$('$XTOOL' count '#202020' 100 100 300 200) -gt 50000 ]" ||
  fail "the other window is above the game"

# In the menu the desktop's shortcuts work: Ctrl+Alt+Right goes to the next desktop. (Ctrl
# and Alt are player 2's keys: nobody has joined yet.)
start=$(desktop)
xdotool key ctrl+alt+Right
within 5 sh -c "[ \"\$(xprop -root _NET_CURRENT_DESKTOP | sed 's/.*[=#] //')\" != '$start' ]" ||
  fail "Ctrl+Alt+Right switched no desktop in the menu"
xdotool key ctrl+alt+Left
within 5 sh -c "[ \"\$(xprop -root _NET_CURRENT_DESKTOP | sed 's/.*[=#] //')\" = '$start' ]" ||
  fail "Ctrl+Alt+Left did not come back"
within 5 is_active "$WINDOW" || fail "the game lost the focus on the desktop's way back"

# Keys work with no click, wherever the pointer is.
xdotool mousemove 1700 900 key 1
within 5 active 1 '#FF0000' || fail "player 1 did not join without a click"

# The rules box: centred over the game, modal, and the focus back after Enter.
xdotool key F10
within 10 xdotool search --name '^Játékszabályok$' >/dev/null || fail "no rules box"
BOX=$(xdotool search --name '^Játékszabályok$' | head -1)
[[ $(xprop -id "$BOX" _NET_WM_STATE) == *_NET_WM_STATE_MODAL* ]] || fail "the rules box is not modal"
within 5 is_active "$BOX" || fail "the rules box does not have the focus"
read -r bx by bw bh < <(xdotool getwindowgeometry --shell "$BOX" |
  awk -F= '{ v[$1] = $2 } END { print v["X"], v["Y"], v["WIDTH"], v["HEIGHT"] }')
cx=$((bx + bw / 2)) cy=$((by + bh / 2))
dx=$((cx - WIDTH / 2)) dy=$((cy - HEIGHT / 2))
[ "${dx#-}" -le 40 ] && [ "${dy#-}" -le 40 ] ||
  fail "the rules box is not centred: its centre is at $cx,$cy"
xdotool key Return
within 5 is_active "$WINDOW" || fail "the focus did not come back after Enter"
xdotool key Control_L key Left
within 5 active 2 '#FFFF00' || fail "player 2's key did not act at once after the box"
within 5 active 5 '#00FF00' || fail "player 5's key did not act at once after the box"
xdotool key q F2 # player 1 leaves: players 2 and 5 play, in continuous mode (no gaps)

# A round: player 2 holds Ctrl and Alt, player 5 holds Left and steers; no desktop changes and
# Alt+Tab does not leave the game. Both lines circle until they run into themselves.
xdotool key space
within 5 menu_gone || fail "Space started no game"
# The keyboard is the game's once the round runs, not in the countdown: a Ctrl+Alt+Left pressed
# there is the window manager's, and it holds the keyboard until the keys are let go.
sleep 1.5
again=()
for i in $(seq 40); do
  again+=(keyup --delay 0 Left keyup --delay 0 Alt_L keyup --delay 0 Control_L)
  again+=(keydown --delay 0 Control_L keydown --delay 0 Alt_L keydown --delay 0 Left sleep 0.04)
done
rm -f "$WORK/stop"
(while [ ! -e "$WORK/stop" ]; do xdotool "${again[@]}"; done) &
presser=$!
sleep 1.5
xdotool key alt+Tab
within 20 prompt_shown || fail "the round does not end"
touch "$WORK/stop"
wait "$presser"
xdotool keyup Left keyup Alt_L keyup Control_L
[ "$(desktop)" = "$start" ] || fail "a desktop switch took Ctrl+Alt+Left in play"
is_active "$WINDOW" || fail "Alt+Tab left the game in play"
# Both lines start alike (one xdotool presses all three keys): a line that does not turn runs
# 270 pixels further than one that circles until it runs into itself.
s5=$(span '#00FF00') s2=$(span '#FFFF00')
[ "$s2" -gt 0 ] && [ "$s5" -gt 0 ] || fail "no lines: $s2 and $s5 pixels"
[ "$s5" -le $((s2 + 160)) ] || fail "player 5 did not steer with Ctrl and Alt held: $s5 pixels, player 2 $s2"
[ "$s2" -le $((s5 + 160)) ] || fail "player 2 did not steer: $s2 pixels, player 5 $s5"

# Between rounds Alt+Tab leaves the game, and the game can be brought back.
xdotool key alt+Tab
not_active() { ! is_active "$1"; }
within 5 not_active "$WINDOW" ||
  fail "Alt+Tab did not leave the game between rounds"
xdotool windowactivate "$WINDOW"
within 5 is_active "$WINDOW" || fail "the game did not come back"

# Focus lost in play: a key held then is let go while another window has the focus, as when a
# notification takes it. Its line must stop turning: the game holds the keyboard in play, so the
# release still comes, and losing the focus counts every key as released anyway. In wall-less
# mode, so that the round goes on.
xdotool key Escape
within 10 menu_shown || fail "Esc did not bring the menu back"
xdotool key F4 Control_L Left space
within 5 menu_gone || fail "Space started no game"
sleep 1.5 # the countdown
xdotool keydown Left
sleep 0.3
xdotool windowfocus "$OTHER"
sleep 0.2
xdotool keyup Left
sleep 2.5 # a circle closes in 2.2 s; straight on, a line runs 310 pixels
s5=$(span '#00FF00')
[ "$s5" -ge 200 ] || fail "player 5 went on turning after the focus was lost: $s5 pixels"

xdotool windowactivate "$WINDOW"
within 5 is_active "$WINDOW" || fail "the game did not come back"
xdotool key Escape
within 10 menu_shown || fail "Esc did not bring the menu back"
xdotool key Escape
ends_with_zero 10 || fail "the second Esc: $REASON; log: $(cat "$WORK/game.log")"
echo "1 passed, 0 failed"
