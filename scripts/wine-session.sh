#!/usr/bin/env bash
# Starts or stops the Wine session the tests share: a persistent wineserver
# (each wine process then starts in well under a second) and the window
# holder (single-threaded apartments then never wait for a desktop).
#
#   wine-session.sh start WINHOLD_EXE
#   wine-session.sh stop
#
# Uses WINEPREFIX from the environment (the test preset sets it).
set -u
: "${WINEPREFIX:?WINEPREFIX must be set}"
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
export WINEPREFIX
wine_defaults
pidfile="$WINEPREFIX/.winhold.pid"

case "${1:-}" in
  start)
    holder="${2:?path of winhold.exe}"
    mkdir -p "$WINEPREFIX"
    [ -f "$WINEPREFIX/system.reg" ] || wine_boot_prefix
    wine_start_server
    wine_start_holder "$holder" "$pidfile" || echo "wine-session: no Wine desktop after 15 s" >&2
    exit 0
    ;;
  stop)
    if [ -f "$pidfile" ]; then
      kill "$(cat "$pidfile")" 2>/dev/null || true
      rm -f "$pidfile"
    fi
    wineserver -k >/dev/null 2>&1 || true
    exit 0
    ;;
  *)
    echo "usage: $0 start WINHOLD_EXE | stop" >&2
    exit 2
    ;;
esac
