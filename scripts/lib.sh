# shellcheck shell=bash
# The pieces the scripts share, sourced by them:
#
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
# Sourcing it sets the variables below and defines the functions; it runs
# nothing else and changes no setting of the shell (safe under
# `set -euo pipefail`). Nothing is exported except by wine_defaults.
#
#   WAS_REPO               the repository, absolute, symlinks resolved
#   WAS_BUILD_DIR_DEFAULT  the mingw preset's build folder, relative to it
#   WAS_WINEDEBUG, WAS_WINEDLLOVERRIDES
#                          the Wine settings of the test prefixes (the same
#                          as in the mingw test preset): no debug channels,
#                          no Mono or Gecko installer in a new prefix
#   wine_server_pid, wine_holder_pid
#                          set by wine_start_server and wine_start_holder
#
#   was_build_dir          BUILD_DIR, absolute
#   wine_defaults          WINEDEBUG, WINEDLLOVERRIDES exported
#   wine_boot_prefix       makes the prefix $WINEPREFIX
#   wine_start_server      persistent wineserver, no automatic debugger
#   wine_start_holder      the window holder and Wine's desktop
#   wine_desktop_up        whether the desktop of $WINEPREFIX runs
#   wine_disable_debugger  no automatic debugger in $WINEPREFIX
#   was_run GRACE CMD...   CMD as a child that a Ctrl+C ends cleanly
#   was_stop_child GRACE   ends it (after GRACE s SIGTERM, then SIGKILL)
#   was_trap_term GRACE    on SIGTERM, that child gets it and GRACE s to end
#
# The Wine functions work on the prefix $WINEPREFIX, which the caller sets.

WAS_REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
WAS_BUILD_DIR_DEFAULT=build/mingw
WAS_WINEDEBUG=-all
WAS_WINEDLLOVERRIDES="mscoree,mshtml="

# was_build_dir: sets BUILD_DIR to the build folder: BUILD_DIR from the
# environment (default build/mingw), a relative one taken relative to the
# repository. Does not export it.
was_build_dir() {
  BUILD_DIR="${BUILD_DIR:-$WAS_BUILD_DIR_DEFAULT}"
  case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$WAS_REPO/$BUILD_DIR" ;; esac
}

# wine_defaults: exports WINEDEBUG and WINEDLLOVERRIDES with the test
# prefixes' settings, unless the environment has others.
wine_defaults() {
  export WINEDEBUG="${WINEDEBUG:-$WAS_WINEDEBUG}"
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-$WAS_WINEDLLOVERRIDES}"
}

# wine_boot_prefix: makes the prefix $WINEPREFIX with wineboot and waits
# until the wineserver that wineboot started has ended: a persistent one
# started while it lingers would fail to start. Fails when wineboot made no
# prefix.
wine_boot_prefix() {
  wine wineboot -i >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  [ -f "$WINEPREFIX/system.reg" ]
}

# wine_start_server: starts a persistent wineserver in the background (each
# wine process then starts in well under a second), its pid in
# wine_server_pid, then switches off the automatic debugger (its status is
# the function's).
wine_server_pid=""
# shellcheck disable=SC2034  # read by the caller
wine_start_server() {
  wineserver -p >/dev/null 2>&1 </dev/null &
  wine_server_pid=$!
  wine_disable_debugger
}

# wine_start_holder HOLDER [PIDFILE]: starts the window holder HOLDER
# (winhold.exe, for an hour) in a session of its own, its pid in
# wine_holder_pid and, given one, in PIDFILE. While it lives Wine's desktop
# stays up, and no single-threaded apartment waits 10 s for a new one. When
# PIDFILE names a holder that still runs, that one is kept and nothing is
# started. Waits up to 15 s for the desktop and fails when it did not come
# up.
wine_holder_pid=""
wine_start_holder() {
  local holder="$1" pidfile="${2:-}"
  if [ -n "$pidfile" ] && [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    wine_holder_pid="$(cat "$pidfile")"
    return 0
  fi
  setsid wine "$holder" 3600 >/dev/null 2>&1 </dev/null &
  wine_holder_pid=$!
  if [ -n "$pidfile" ]; then echo "$wine_holder_pid" >"$pidfile"; fi
  # The desktop is up once the holder's window exists; a process that
  # creates a window after that does not wait for it.
  local _
  for _ in $(seq 1 150); do
    wine_desktop_up && return 0
    sleep 0.1
  done
  wine_desktop_up
}

# wine_desktop_up: whether the desktop of $WINEPREFIX runs. Wine's desktop
# is explorer.exe /desktop, a Unix process whose command line names it and
# whose environment names this prefix (other prefixes may have desktops of
# their own on the same machine).
wine_desktop_up() {
  local dir
  for dir in /proc/[0-9]*; do
    { tr '\0' ' ' <"$dir/cmdline" | grep -qi 'explorer.exe.*/desktop'; } 2>/dev/null || continue
    { tr '\0' '\n' <"$dir/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; } 2>/dev/null && return 0
  done
  return 1
}

# wine_disable_debugger: switches off Wine's automatic debugger in
# $WINEPREFIX. By default a crash starts winedbg, which prints a backtrace
# and then ends the process itself, sometimes with status 0, so that a
# crashed program looks as if it succeeded. With no debugger to start, Wine
# ends a crashed process with the exception's code (a page fault: status 5).
# The debugger named here does not exist on purpose: an empty or missing
# value makes Wine fall back to winedbg.
wine_disable_debugger() {
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d 'no-debugger-for-tests.exe' /f >/dev/null 2>&1
}

# Children that a Ctrl+C ends cleanly. A Ctrl+C at the terminal reaches
# every process of the foreground process group: the scripts on the way
# and the command at the end (Wine's and PulseAudio's daemons run in
# sessions of their own). A SIGINT sent to one script reaches only that
# one. So each script passes a SIGINT on to its child and waits for it, for
# a while: a reference host that is recording writes its file to the end
# and exits. Only then does the script tear down.
#
#   was_child     the child's pid, 0 when there is none
#   was_status    its exit status, once it has ended

was_child=0
was_child_unshare=0
was_status=0

# was_run GRACE CMD...: runs CMD as a child and waits for it; sets
# was_status. The child has the shell's standard input and takes SIGINT as
# a command in the foreground does (a background command of a script would
# read /dev/null and ignore SIGINT). A SIGINT to this shell is passed on to
# the child, which then has GRACE seconds to end before it is stopped
# (was_stop_child). Installs a trap on INT, which stays.
was_run() {
  local grace="$1"
  shift
  was_child_unshare=0
  [ "$1" = unshare ] && was_child_unshare=1
  ( trap - INT; exec "$@" ) <&0 &
  was_child=$!
  was_status=0
  trap 'was_signal INT' INT
  was_wait_child || was_stop_child "$grace"
}

# was_trap_term GRACE: on SIGTERM, the child gets it as well and GRACE
# seconds to end (then was_stop_child), and the shell exits with 143.
was_trap_term() {
  # shellcheck disable=SC2064  # GRACE now
  trap "was_signal TERM; was_stop_child $(printf %q "$1"); exit 143" TERM
}

# was_stop_child GRACE: gives the child GRACE seconds to end, then sends it
# SIGTERM and, if it still runs a second later, SIGKILL.
was_stop_child() {
  [ "$was_child" != 0 ] || return 0
  was_wait_child "$1" && return 0
  was_signal TERM
  was_wait_child 1 && return 0
  was_signal KILL
  was_wait_child 1
}

# was_wait_child [SECONDS]: waits until the child has ended (then sets
# was_status and was_child=0), no longer than SECONDS; without SECONDS, no
# longer than until a trap has run. Fails when the child still runs. (The
# shell reaps an ended child at once and keeps its status for wait.)
# shellcheck disable=SC2034  # was_status: read by the caller
was_wait_child() {
  local tenths=$((${1:-0} * 10))
  [ -n "${1:-}" ] || wait "$was_child" || true
  while kill -0 "$was_child" 2>/dev/null; do
    [ -n "${1:-}" ] && [ "$tenths" -gt 0 ] || return 1
    tenths=$((tenths - 1))
    sleep 0.1
  done
  was_status=0
  wait "$was_child" || was_status=$?
  was_child=0
}

# was_signal SIGNAL: sends SIGNAL to the child. unshare --fork blocks SIGINT
# and SIGTERM while it waits for the command it forked, so when the child
# is unshare, the signal goes to that command as well.
was_signal() {
  [ "$was_child" != 0 ] || return 0
  local pids=("$was_child")
  if [ "$was_child_unshare" = 1 ]; then
    { read -r -a pids <"/proc/$was_child/task/$was_child/children"; } 2>/dev/null || true
    pids+=("$was_child")
  fi
  kill -s "$1" "${pids[@]}" 2>/dev/null || true
}
