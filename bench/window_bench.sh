#!/usr/bin/env bash
# The window benchmarks: the real window playing at 1920x1080 and 3840x2160, and the real
# binary's start-up and idle menu, each on a private Xvfb of that size; at 3840x2160 also an empty
# full-screen Qt window's memory, and both again through X shared memory. Ends with
# `name: value unit` lines and the budgets; a missed budget is reported, never a failure.
# Usage: bench/window_bench.sh BUILD_DIR   (a build with the window_bench and startup_probe targets)
set -euo pipefail

build=$(realpath "${1:-build}")
for tool in Xvfb xdpyinfo; do
  command -v "$tool" >/dev/null || {
    echo "$tool is not installed (make deps installs it)" >&2
    exit 1
  }
done

work=$(mktemp -d)
xvfb_pid=
stop_xvfb() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  fi
}
trap 'stop_xvfb; rm -rf "$work"' EXIT

# Xvfb picks a free display number itself and writes it to the descriptor; then wait until the
# server answers.
start_xvfb() { # WxH
  rm -f "$work/display"
  # -noreset: a server resetting after its last client left refuses whoever connects meanwhile.
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  DISPLAY=":$(head -n1 "$work/display" 2>/dev/null)"
  export DISPLAY
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "Xvfb did not start at $1" >&2
  cat "$work/xvfb.log" >&2
  exit 1
}

export XDG_RUNTIME_DIR=$work
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
results=$work/results

# The real game idle in its menu for 20 s: its CPU time and its threads' wake-ups (context
# switches), with SDL's pads running and no pad, and without SDL (TEKERVO_PADS=0).
idle() { # NAME PADS
  TEKERVO_PADS=$2 "$build/tekervo" >/dev/null 2>&1 &
  local pid=$! hz t0 t1 w0 w1
  hz=$(getconf CLK_TCK)
  sleep 3  # past the start-up
  cpu() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
  switches() { cat /proc/"$pid"/task/*/status | awk '/ctxt_switches/ { n += $2 } END { print n }'; }
  t0=$(cpu) w0=$(switches)
  sleep 20
  t1=$(cpu) w1=$(switches)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v t="$((t1 - t0))" -v hz="$hz" -v n="$1" 'BEGIN { printf "idle_cpu_pct_%s: %.2f %%\n", n, 100 * t / hz / 20 }'
  awk -v w="$((w1 - w0))" -v n="$1" 'BEGIN { printf "idle_wakeups_per_s_%s: %.1f /s\n", n, w / 20 }'
}

start_xvfb 1920x1080
"$build/bench/startup_probe" "$build/tekervo" 5 >>"$results"
idle no_sdl 0 >>"$results"
idle sdl_no_pad 1 >>"$results"
"$build/bench/window_bench" --intervals >>"$results"
stop_xvfb

start_xvfb 3840x2160
"$build/bench/window_bench" >>"$results"
"$build/bench/window_bench" --empty >>"$results" || echo "window_bench: the empty window failed" >&2
# The same through X shared memory (TEKERVO_X_SHM=1): Qt then keeps no upload buffer of its own
# beside its image (16 MB at this size), and each frame waits for a round trip first.
shm=$work/shm
if TEKERVO_X_SHM=1 "$build/bench/window_bench" >"$shm" &&
  TEKERVO_X_SHM=1 "$build/bench/window_bench" --empty >>"$shm"; then
  awk '/^(rss_mb|present_us_p50|present_us_p99)_/ { sub(/:$/, "_x_shm:", $1); print }' "$shm" >>"$results"
else
  echo "window_bench: the run through shared memory failed" >&2
fi
stop_xvfb
# The game's memory against an empty window's, each way to the X server.
ratios=$(awk '$1 ~ /^rss_mb_3840x2160(_x_shm)?:$/ { game[$1] = $2 }
  $1 ~ /^rss_mb_3840x2160_empty_qt(_x_shm)?:$/ { empty[$1] = $2 }
  END {
    for (way in game) {
      base = way; sub(/^rss_mb_3840x2160/, "rss_mb_3840x2160_empty_qt", base)
      if (empty[base] > 0) {
        name = way; sub(/^rss_mb_/, "rss_ratio_to_empty_qt_", name)
        printf "%s %.2f x\n", name, game[way] / empty[base]
      }
    }
  }' "$results" | sort)
if [ -n "$ratios" ]; then echo "$ratios" >>"$results"; fi

echo
echo "Window summary"
cat "$results"

# budget NAME FIGURE LOW HIGH: the figure must lie within [LOW, HIGH].
budget() {
  awk -v name="$1" -v fig="$2" -v lo="$3" -v hi="$4" '
    $1 == fig ":" { v = $2; found = 1 }
    END {
      if (!found) { printf "budget_%s: MISSED (not measured)\n", name; exit }
      printf "budget_%s: %s\n", name, (v >= lo && v <= hi) ? "ok" : "MISSED"
    }' "$results"
}
budget present_us_p99_1920x1080_at_most_2000 present_us_p99_1920x1080 0 2000
budget present_us_p99_3840x2160_at_most_2000 present_us_p99_3840x2160 0 2000
budget tick_interval_ms_mean_within_24.0_0.2 tick_interval_ms_mean 23.8 24.2
budget tick_interval_ms_p99_at_most_26 tick_interval_ms_p99 0 26
budget startup_ms_at_most_300 startup_ms 0 300
budget rss_mb_3840x2160_at_most_90 rss_mb_3840x2160 0 90
