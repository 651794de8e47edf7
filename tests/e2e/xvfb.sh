# What the end-to-end scripts share: a private Xvfb, starting, watching and ending the game,
# screenshots, and cleaning up. Sourced; the script sets BIN and WORK and calls need_tools first.
# The sanitizer build is several times slower: every wait is a deadline, not a pause.

XVFB_PID='' GAME_PID=''

cleanup() {
  [ -n "$GAME_PID" ] && kill "$GAME_PID" 2>/dev/null || true
  stop_xvfb
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

need_tools() { # tool...
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "FAIL: $tool is not installed (make deps installs it)" >&2
      exit 1
    }
  done
}

# A display number of our own, well above the ones -displayfd hands out. Two tests starting at
# once may pick the same number: the later server finds the lock and ends, but its test could
# meanwhile reach the other test's server. So a display counts as ours only once its lock names
# our server.
# -noreset: by default the server resets itself whenever its last client leaves (xdpyinfo here,
# the game between two cases), and a client that connects meanwhile is refused: openbox, the game
# or xdotool then "cannot open the display", about once in a hundred connections.
start_xvfb() { # WxH
  local n
  for _ in 1 2 3; do
    n=$((200 + RANDOM % 700))
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 "${1}x24" -nolisten tcp -noreset >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 100); do
      kill -0 "$XVFB_PID" 2>/dev/null || break
      [ "$(tr -d ' ' 2>/dev/null <"/tmp/.X$n-lock")" = "$XVFB_PID" ] && xdpyinfo >/dev/null 2>&1 &&
        return 0
      sleep 0.1
    done
    echo "NOTE: Xvfb on :$n did not start: $(tail -3 "$WORK/xvfb.log"); trying another display" >&2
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

launch() {
  "$BIN" >"$WORK/game.log" 2>&1 &
  GAME_PID=$!
}

alive() { [ -n "$GAME_PID" ] && kill -0 "$GAME_PID" 2>/dev/null; }

# Ends a game that a failed check left running.
kill_game() {
  [ -n "$GAME_PID" ] && kill -9 "$GAME_PID" 2>/dev/null || true
  GAME_PID=''
}

# Waits up to $1 seconds for the game's window to show; sets WINDOW.
find_window() { # seconds
  local deadline=$((SECONDS + $1))
  WINDOW=''
  while [ "$SECONDS" -lt "$deadline" ]; do
    WINDOW=$(xdotool search --onlyvisible --name '^Tekervo$' 2>/dev/null | head -1 || true)
    [ -n "$WINDOW" ] && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to $1 seconds for the game to end, which must be with exit code 0; sets REASON.
ends_with_zero() { # seconds
  local deadline=$((SECONDS + $1)) status=0
  while alive && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  if alive; then
    REASON="still running $1 s later"
    return 1
  fi
  wait "$GAME_PID" || status=$?
  GAME_PID=''
  REASON="exit code $status"
  [ "$status" -eq 0 ]
}

# A screenshot of the whole screen, by name (default "shot").
# Waits up to $1 seconds for a command to hold.
within() { # seconds command...
  local deadline=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

shot() { import -window root "$WORK/${1:-shot}.png"; }
# How many pixels of a colour a region of a screenshot holds.
count() { # name colour WxH+X+Y
  convert "$WORK/$1.png" -crop "$3" +repage -format %c histogram:info:- |
    awk -v c="$2" 'toupper($0) ~ c { n += $1 } END { print n + 0 }'
}
# Whether the last unnamed screenshot has a colour in a region.
has() { [ "$(count shot "$1" "$2")" -gt 0 ]; } # colour WxH+X+Y
# Waits up to $1 seconds for a screenshot on which the test holds, running the action between.
until_shot() { # seconds test [action]
  local deadline=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ -n "${3:-}" ] && eval "$3"
    shot
    eval "$2" && return 0
    sleep 0.1
  done
  return 1
}
