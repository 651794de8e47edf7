#!/usr/bin/env bash
# Runs tests of a build again and again, to find the ones that fail now and then: a test that is
# red one run in twenty keeps good work out of main as surely as one that is always red.
# Usage: tools/repeat_tests.sh [-n RUNS] [-b BUILD] [-s] [-l 'LOAD COMMAND'] [REGEX]
#   -n RUNS   how many times each test runs (default 30)
#   -b BUILD  the build directory whose ctest runs them (default build)
#   -s        stop at the first failure
#   -l CMD    keeps the machine busy meanwhile: CMD runs again and again beside the tests (for
#             example a build of another build directory), and is ended with them
#   REGEX     the tests, as ctest -R takes them (default: every end-to-end test and the page's)
# The tests take turns, one run of each at a time. The output of every failed run is kept in
# BUILD/test-failures/repeat-DATE/TEST-RUN.log; the end-to-end scripts keep their screenshots
# and logs beside it and name the place in that output.
set -euo pipefail

runs=30 build=build stop='' load='' regex=''
while getopts 'n:b:sl:' opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    s) stop=yes ;;
    l) load=$OPTARG ;;
    *) sed -n '4,11s/^# \{0,1\}//p' "$0" >&2 && exit 2 ;;
  esac
done
shift $((OPTIND - 1))
regex=${1:-}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "runs must be a positive number, not '$runs'" >&2; exit 2; }
build=$(realpath "$build")
[ -f "$build/CTestTestfile.cmake" ] || { echo "$build is not a configured build" >&2; exit 2; }

names() { # ctest arguments...: the names of the tests they select
  (cd "$build" && ctest -N "$@") | sed -n 's/^ *Test *#[0-9]*: //p'
}
if [ -n "$regex" ]; then
  mapfile -t tests < <(names -R "$regex")
else
  mapfile -t tests < <(names -L e2e; names -R '^web_page$')
fi
[ "${#tests[@]}" -gt 0 ] || { echo "no test matches '${regex:-e2e, web_page}'" >&2; exit 2; }

kept=$build/test-failures/repeat-$(date +%Y%m%d-%H%M%S)
declare -A passed failed
for t in "${tests[@]}"; do passed[$t]=0 failed[$t]=0; done

loader=''
stop_load() {
  [ -n "$loader" ] || return 0
  kill -- -"$loader" 2>/dev/null || true
  wait "$loader" 2>/dev/null || true
  loader=''
}
trap stop_load EXIT
trap 'exit 130' INT TERM
if [ -n "$load" ]; then
  # In a process group of its own, so that the build's compilers end with it; bounded in case
  # this script is killed before it can end it.
  setsid bash -c "for _ in \$(seq 1000); do $load >/dev/null 2>&1 || sleep 1; done" &
  loader=$!
  echo "load beside the tests: $load"
fi

echo "${#tests[@]} tests, $runs runs each: ${tests[*]}"
began=$SECONDS
halt=''
for run in $(seq "$runs"); do
  for t in "${tests[@]}"; do
    log=$(mktemp)
    t0=$SECONDS
    if (cd "$build" && ctest -R "^$t\$" --output-on-failure) >"$log" 2>&1; then
      passed[$t]=$((passed[$t] + 1))
      rm -f "$log"
    else
      failed[$t]=$((failed[$t] + 1))
      mkdir -p "$kept"
      mv "$log" "$kept/$t-$run.log"
      echo "run $run: $t FAILED ($((SECONDS - t0)) s, load $(cut -d' ' -f1 /proc/loadavg)); its output: $kept/$t-$run.log"
      grep -E '^(FAIL|not ok|  (expected|actual|error):|.*AssertionError|kept )' "$kept/$t-$run.log" |
        head -8 | sed 's/^/    /' || true
      [ -z "$stop" ] || { halt=yes; break; }
    fi
  done
  echo "run $run of $runs done ($((SECONDS - began)) s, load $(cut -d' ' -f1 /proc/loadavg))"
  [ -z "$halt" ] || break
done
stop_load

total=0
for t in "${tests[@]}"; do
  printf '%-20s %3d passed, %d failed\n' "$t" "${passed[$t]}" "${failed[$t]}"
  total=$((total + failed[$t]))
done
[ "$total" -eq 0 ] || echo "failed runs' output: $kept"
[ "$total" -eq 0 ]
