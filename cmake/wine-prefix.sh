#!/bin/sh
# Creates the Wine prefix of a build tree once, headless. Safe to run again.
set -e
prefix="$1"
[ -n "$prefix" ] || { echo "usage: wine-prefix.sh PREFIX" >&2; exit 2; }
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$prefix/system.reg" ]; then
  wineboot -i
fi
wineserver -w
