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

case "${1:-}" in
  start)
    holder="${2:?path of winhold.exe}"
    mkdir -p "$WINEPREFIX"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wine wineboot -i >/dev/null 2>&1 || true
    fi
    wineserver -p >/dev/null 2>&1 </dev/null &
    if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
      exit 0
    fi
    setsid wine "$holder" 3600 >/dev/null 2>&1 </dev/null &
    echo $! >"$pidfile"
    # The desktop is up once the holder's window exists; give it a moment.
    for _ in $(seq 1 50); do
      if wine cmd /c exit 0 >/dev/null 2>&1; then break; fi
      sleep 0.1
    done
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
