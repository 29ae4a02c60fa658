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
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
pidfile="$WINEPREFIX/.winhold.pid"
# shellcheck source=wine-prefix.sh
. "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh"

case "${1:-}" in
  start)
    holder="${2:?path of winhold.exe}"
    mkdir -p "$WINEPREFIX"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wine wineboot -i >/dev/null 2>&1 || true
    fi
    wineserver -p >/dev/null 2>&1 </dev/null &
    wine_disable_debugger
    if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
      exit 0
    fi
    setsid wine "$holder" 3600 >/dev/null 2>&1 </dev/null &
    echo $! >"$pidfile"
    # The desktop is up once the holder's window exists: Wine's
    # explorer.exe /desktop then runs with this prefix in its environment.
    for _ in $(seq 1 150); do
      for dir in /proc/[0-9]*; do
        { tr '\0' ' ' <"$dir/cmdline" | grep -qi 'explorer.exe.*/desktop'; } 2>/dev/null || continue
        { tr '\0' '\n' <"$dir/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; } 2>/dev/null && exit 0
      done
      sleep 0.1
    done
    echo "wine-session: no Wine desktop after 15 s" >&2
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
