#!/bin/sh
# Runs a Windows program under Wine in the build tree's prefix (QZ_WINEPREFIX,
# set by the tests; the prefix is made ready by the wine_prefix test fixture,
# see wine-prefix.sh).
# Headless: no display, no Mono or Gecko installer, no debug chatter.
#
# The program runs holding the prefix's lock shared (descriptor 9, which it
# and what it starts inherit), so that no test run ends the server under it
# (wine-prefix.sh --stop takes the lock exclusively); and it starts only with
# the server up, which a run that ended before this one may have stopped.
# Wine is exec'd: the caller's signals reach the program itself.
set -e
: "${QZ_WINEPREFIX:?QZ_WINEPREFIX must name the Wine prefix}"
export WINEPREFIX="$QZ_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
exec 9>>"$QZ_WINEPREFIX.lock"
flock -s 9
wineserver -k0 2>/dev/null || "$(dirname "$0")/wine-prefix.sh" --serve "$QZ_WINEPREFIX" 9>&-
exec wine "$@"
