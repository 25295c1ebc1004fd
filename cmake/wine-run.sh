#!/bin/sh
# Runs a Windows program under Wine in the build tree's prefix (QZ_WINEPREFIX,
# set by the tests; the prefix and its server are made ready by the
# wine_prefix test fixture, see wine-prefix.sh).
# Headless: no display, no Mono or Gecko installer, no debug chatter.
set -e
: "${QZ_WINEPREFIX:?QZ_WINEPREFIX must name the Wine prefix}"
export WINEPREFIX="$QZ_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
