#!/bin/sh
# The Wine prefix of a build tree and its server, for the tests:
#
#   wine-prefix.sh PREFIX          makes the prefix ready: created once,
#                                  headless, then a wineserver and Wine's own
#                                  background processes started detached from
#                                  our descriptors (safe to run again)
#   wine-prefix.sh --serve PREFIX  starts the server and the background
#                                  processes if no server is up
#   wine-prefix.sh --stop PREFIX   ends the server once no Wine program of any
#                                  test run uses the prefix
#
# Each says so, and fails, when the server is not up afterwards (or, with
# --stop, still up).
#
# Why detached: the background processes that Wine starts with its server
# inherit the standard output of the program that started them and keep it
# open as long as they live; started from a test, they would hold the test
# runner's pipe and stall it. Started here with no inherited descriptors, they
# serve every test, and the server stays up between tests.
#
# Why a lock: a test run ends the server when it is done, and another run (a
# second ctest in the same tree, the release tests) may be using the same
# prefix then; a client whose server is killed fails with status 1 and nothing
# said. Every Wine program of the tests runs holding PREFIX.lock shared
# (cmake/wine-run.sh), and --stop ends the server only holding it exclusively.
# Starting a server and making the prefix go one at a time, under
# PREFIX.start.lock.
set -e
mode=ready
case "$1" in
  --serve|--stop) mode=${1#--}; shift ;;
esac
prefix="$1"
[ -n "$prefix" ] || { echo "usage: wine-prefix.sh [--serve|--stop] PREFIX" >&2; exit 2; }
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# wineboot and what it starts run without address randomization, as every
# test's program does (see wine-run.sh): randomized, a Wine program fails to
# start about once in two thousand.
if setarch -R true 2>/dev/null; then
  wineboot() { setarch -R wineboot "$@"; }
elif [ "$mode" = ready ]; then
  echo "wine-prefix.sh: this system refuses to run programs without address randomization (setarch -R):" \
    "about one Wine start in two thousand will fail with status 1" >&2
fi
mkdir -p "$prefix"
log="$prefix/../wineprefix.log"
# A lock's wait is bounded: a run that holds the prefix this long is stuck.
lock_wait=300

server_up() { wineserver -k0 2>/dev/null; }

if [ "$mode" = stop ]; then
  exec 9>>"$prefix.lock"
  if ! flock -w "$lock_wait" -x 9; then
    echo "wine-prefix.sh: $prefix still in use after $lock_wait s: its server is left to end by itself" >&2
    exit 0
  fi
  server_up || exit 0
  wineserver -k >>"$log" 2>&1 || true
  # -k returns once the server has been told; it is gone when its lock is.
  wineserver -w >>"$log" 2>&1 || true
  if server_up; then
    echo "wine-prefix.sh: the Wine server of $prefix did not end" >&2
    exit 1
  fi
  exit 0
fi

exec 8>>"$prefix.start.lock"
flock -w "$lock_wait" -x 8
started=0
if ! server_up; then
  # A server still up for this prefix (it lingers 300 s after its last
  # client) makes a new one exit with status 2: the running one serves.
  wineserver -p300 </dev/null >>"$log" 2>&1 8>&- 9>&- || [ $? -eq 2 ]
  started=1
fi
if [ ! -f "$prefix/system.reg" ]; then
  wineboot -i </dev/null >>"$log" 2>&1 8>&- 9>&-
elif [ "$mode" = ready ] || [ "$started" -eq 1 ]; then
  wineboot </dev/null >>"$log" 2>&1 8>&- 9>&-
fi
if ! server_up; then
  echo "wine-prefix.sh: the Wine server of $prefix is not up (see $log)" >&2
  exit 1
fi
[ "$mode" = serve ] || echo "Wine prefix ready, its server up: $prefix"
