#!/bin/sh
# Makes the Wine prefix of a build tree ready for the tests: created once,
# headless, then a wineserver and Wine's own background processes started
# detached from our descriptors. Safe to run again.
#
# Why detached: the background processes that Wine starts with its server
# inherit the standard output of the program that started them and keep it
# open as long as they live; started from a test, they would hold the test
# runner's pipe and stall it. Started here with no inherited descriptors, they
# serve every test, and the server stays up between tests.
set -e
prefix="$1"
[ -n "$prefix" ] || { echo "usage: wine-prefix.sh PREFIX" >&2; exit 2; }
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$prefix"
log="$prefix/../wineprefix.log"
# A server still up for this prefix (it lingers 300 s after its last client)
# makes a new one exit with status 2: the running one serves.
wineserver -p300 </dev/null >>"$log" 2>&1 || [ $? -eq 2 ]
if [ ! -f "$prefix/system.reg" ]; then
  wineboot -i </dev/null >>"$log" 2>&1
else
  wineboot </dev/null >>"$log" 2>&1
fi
echo "Wine prefix ready: $prefix"
