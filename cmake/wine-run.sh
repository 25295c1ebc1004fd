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
#
# Without address randomization (setarch -R): Debian's Wine has no preloader,
# which would reserve the ranges Wine needs at fixed addresses before anything
# else is mapped. Its loader is not position-independent (at 0x7d000000), and
# the kernel starts its heap anywhere in the 1 GiB above it, so about one
# start in two thousand finds the heap on the page Wine needs at 0x7ffe0000:
# Wine then exits with status 1, saying "failed to map the shared user data"
# only on its error channel, which WINEDEBUG silences here. Unrandomized, the
# heap starts right after the loader, every time. Where the system refuses
# that (a container's seccomp profile may), Wine runs as it is; the prefix's
# setup says so.
set -e
: "${QZ_WINEPREFIX:?QZ_WINEPREFIX must name the Wine prefix}"
export WINEPREFIX="$QZ_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
exec 9>>"$QZ_WINEPREFIX.lock"
flock -s 9
wineserver -k0 2>/dev/null || "$(dirname "$0")/wine-prefix.sh" --serve "$QZ_WINEPREFIX" 9>&-
setarch -R true 2>/dev/null && exec setarch -R wine "$@"
exec wine "$@"
