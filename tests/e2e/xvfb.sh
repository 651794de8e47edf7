# What the end-to-end scripts share: a private Xvfb, starting the game, and cleaning up.
# Sourced; the script sets BIN and WORK and calls need_tools first.

XVFB_PID='' GAME_PID=''

cleanup() {
  [ -n "$GAME_PID" ] && kill "$GAME_PID" 2>/dev/null || true
  stop_xvfb
  rm -rf "$WORK"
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

# A display number of our own, well above the ones -displayfd hands out: a server that another
# test stops while ours starts may take the socket of its number with it.
start_xvfb() { # WxH
  local n
  for _ in 1 2 3; do
    n=$((200 + RANDOM % 700))
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 "${1}x24" -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 100); do
      xdpyinfo >/dev/null 2>&1 && return 0
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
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

# Starts the game. Under a heavy parallel load a start has now and then found no display
# although the server answered (cause not found): such a start is tried once more, and said.
launch() {
  for _ in 1 2; do
    "$BIN" >"$WORK/game.log" 2>&1 &
    GAME_PID=$!
    sleep 0.3
    if ! kill -0 "$GAME_PID" 2>/dev/null && grep -q 'cannot open a display' "$WORK/game.log" &&
      xdpyinfo >/dev/null 2>&1; then
      wait "$GAME_PID" || true
      GAME_PID=''
      echo "NOTE: the game found no display on the working $DISPLAY; starting it again" >&2
      continue
    fi
    return 0
  done
}
