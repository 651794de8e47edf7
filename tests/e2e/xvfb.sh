# What the end-to-end scripts share: a private Xvfb, starting, watching and ending the game,
# screenshots, cleaning up, and saying why a run failed. Sourced; the script sets BIN and WORK
# (and TEST_NAME where its name alone does not tell the run apart) and calls need_tools first.
# The sanitizer build is several times slower: every wait is a deadline, not a pause.

XVFB_PID='' GAME_PID=''
TEST_NAME=${TEST_NAME:-$(basename "$0" .sh)}
AT_EXIT=() # the script's own clean-up, run before the shared one

# A command that fails where no check looks at it ends the script (set -e): name it, or the run
# ends without a word. Said by the script's own shell only: a command substitution's failure
# comes back to it as the whole assignment, which says more than the substitution's last command.
set -E
on_error() { # status line command
  [ "$BASHPID" = "$$" ] || return 0
  local i where=''
  for ((i = 1; i < ${#FUNCNAME[@]} - 1; i++)); do where+=" in ${FUNCNAME[i]}, called from line ${BASH_LINENO[i]};"; done
  echo "FAIL: $(basename "$0") line $2:$where \`$3\` ended with exit code $1 where no check expected it" >&2
  snap error
}
trap 'on_error $? $LINENO "$BASH_COMMAND"' ERR

# A failed run's screenshots and logs are copied beside the build whose binary it ran, where CI
# collects them: BUILD/test-failures/TEST-DATE/.
keep_work() {
  local dest
  dest=$(dirname "$BIN")/test-failures/$TEST_NAME-$(date +%Y%m%d-%H%M%S)
  [ -e "$dest" ] && dest+=-$$
  mkdir -p "$dest" && cp -r "$WORK/." "$dest/" 2>/dev/null
  echo "FAIL: $TEST_NAME: its screenshots and logs are in $dest" >&2
}

finish() { # exit status
  local cmd
  for cmd in "${AT_EXIT[@]}"; do $cmd || true; done
  [ -n "$GAME_PID" ] && kill "$GAME_PID" 2>/dev/null || true
  stop_xvfb
  [ "$1" -eq 0 ] || keep_work || true
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap 'finish $?' EXIT
at_exit() { AT_EXIT+=("$1"); } # command, run at exit before the shared clean-up

# Says what failed, with what it expected and what it saw, keeps a screenshot and ends the run.
fail() { # message
  echo "FAIL: $*" >&2
  snap fail
  exit 1
}
# A screenshot under a name of its own, where there is a screen to take.
snap() { # name
  local name=$1 n=1
  while [ -e "$WORK/$name-$n.png" ]; do n=$((n + 1)); done
  shot "$name-$n" 2>/dev/null || true
}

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
        prime_keyboard && return 0
      sleep 0.1
    done
    echo "NOTE: Xvfb on :$n did not start: $(tail -3 "$WORK/xvfb.log"); trying another display" >&2
    stop_xvfb
  done
  return 1
}
# The first key xdotool sends comes from the server's test keyboard, not the core one: the server
# switches keymaps and every client is told the map changed. openbox then lets go of its
# shortcuts and takes them again, and a key arriving meanwhile goes to the focused window (a
# Ctrl+Alt+Right lost, 1 run in 70); Qt reloads its keymap. One key, before anyone is there.
prime_keyboard() { xdotool key shift; }
stop_xvfb() {
  [ -n "$XVFB_PID" ] || return 0
  kill "$XVFB_PID" 2>/dev/null || true
  wait "$XVFB_PID" 2>/dev/null || true
  XVFB_PID=''
}

# Starts the game; what it says goes to game.log.
launch() {
  "$BIN" >"$WORK/game.log" 2>&1 &
  GAME_PID=$!
}

alive() { [ -n "$GAME_PID" ] && kill -0 "$GAME_PID" 2>/dev/null; }
# The game's last words, for a failure message.
game_said() { tail -5 "$WORK/game.log" 2>/dev/null | tr '\n' ' '; }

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

# Whether a round runs (the game holds the keyboard then), through tests/e2e/xtool.cpp.
round_runs() { [ "$("$XTOOL" grabbed)" = yes ]; }

# A screenshot of the whole screen, by name (default "shot").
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
