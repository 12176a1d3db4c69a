#!/bin/sh
# The Wine prefix of the end-to-end tests' Windows run, shared by every test of the run.
#
#   e2e_prefix.sh start PREFIX WINE64 WINESERVER   a persistent server, and the prefix set up
#   e2e_prefix.sh stop  PREFIX WINE64 WINESERVER   the prefix's processes and server ended
set -eu
action=$1
export WINEPREFIX=$2
wine=$3
server=$4
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and without a network their installers only wait.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
case $action in
  start)
    # A prefix from an earlier run is made anew: its server may have ended with it half set up.
    "$server" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # -p: the server stays while no program runs, so the tests' short programs share it. Neither
    # it nor the prefix's services keep this script's output open: the test ends when it does.
    "$server" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot -i </dev/null >"$WINEPREFIX.log" 2>&1
    ;;
  stop)
    "$server" -k 2>/dev/null || true
    ;;
  *)
    echo "usage: e2e_prefix.sh start|stop PREFIX WINE64 WINESERVER" >&2
    exit 2
    ;;
esac
