#!/usr/bin/env bash
# Runs a command inside a private audio environment and removes that
# environment again afterwards:
#
#   audio-env.sh run CMD...
#
# It starts, in this order:
#   - a PulseAudio server of its own (own XDG_RUNTIME_DIR, mode 700) with
#     virtual devices, all null sinks with norewinds=1:
#       sink   speakers      "Speakers"
#       sink   headset       "Headset"
#       source mic           "Microphone"
#       sink   hautparleurs  "Haut-parleurs_Ü_€"       (non-ASCII UTF-8)
#       sink   longname      "Long" + 296 x            (300 characters)
#     The sink with the long description comes last, so that an
#     enumeration that stops at it (the name does not fit a device record)
#     has listed every other endpoint first;
#   - a Wine prefix of its own, for this run alone: a clone of the
#     template $BUILD_DIR/wine-e2e-template-<version> (made once with
#     wineboot, about 10 s, and made again when Wine's version changes) in
#     $BUILD_DIR/wine-e2e-runs/, removed when the run ends. The clone links
#     the template's programs and libraries (hard links, which Wine only
#     reads) and copies every other file (registry, .ini files, about
#     10 MB): making one takes about 0.15 s (a full copy: 0.6 s and
#     700 MB written), and runs in parallel never share a wineserver, a
#     desktop or a registry;
#   - a persistent wineserver (wineserver -p) and the window holder
#     ($BUILD_DIR/bin/winhold.exe), which keeps Wine's desktop alive so that
#     no single-threaded COM apartment waits 10 s for a new one.
# CMD runs with these in its environment:
#   XDG_RUNTIME_DIR, PULSE_SERVER   the private PulseAudio server
#   WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES
#   WAS_AUDIO_ENV=1                 tests that need this environment look
#                                   for it and skip without it
#   WAS_AUDIO_LONG_DESCRIPTION      the 300-character description
#   WAS_AUDIO_SINKS, WAS_AUDIO_SOURCES  PulseAudio names, blank-separated
#                                   (sources include the sinks' monitors)
#   WAS_AUDIO_CTL                   this script, for the command below
# and its exit status is the script's. A Ctrl+C or a SIGINT is passed on
# to CMD, which then has 5 seconds to end before it gets SIGTERM (a second
# later SIGKILL): a reference host that records writes its file to the end
# meanwhile. Everything started is stopped again on every exit path (also
# on failure, SIGINT, SIGTERM).
#
# Inside that environment (tests call it through WAS_AUDIO_CTL):
#
#   audio-env.sh pulse freeze|kill|start
#
# freeze stops the PulseAudio server (SIGSTOP), kill ends it (SIGKILL, also
# a frozen one) and waits until it is gone, start starts it again with the
# same socket and the same virtual devices and waits until it answers.
# Status 0 when done, 1 otherwise (one line on standard error).
#
# Works on the machine's Wine and inside the Debian 13 root
# (scripts/debian13-root.sh run scripts/audio-env.sh run ...).
#
# Each run has a Wine prefix of its own (a clone), so runs never wait for
# each other. With WAS_E2E_WINEPREFIX runs share that prefix, one at a
# time: another one waits for it and says so at once, naming the run it
# waits for (AUDIO_ENV_LABEL, else its command), for AUDIO_ENV_LOCK_WAIT
# seconds (default 600; 0: fail at once).
#
# Environment: BUILD_DIR (default build/mingw, relative to the repository),
# WINHOLD (default $BUILD_DIR/bin/winhold.exe), WAS_E2E_WINEPREFIX (a
# prefix to use, made on first use and kept, instead of a clone; one run at
# a time holds it), AUDIO_ENV_LONG_SINK=0 (no sink with the long
# description), AUDIO_ENV_VERBOSE=1 (say what is done and how long it
# took), AUDIO_ENV_PRIVATE_TMP=1 (as root: CMD gets a /tmp of its own,
# empty and gone with the run, so that names made in /tmp never meet those
# of another run beside it, e.g. names made from a Windows process id,
# which is the same in every fresh prefix; inside the Debian 13 root every
# run has a fresh /tmp anyway).
set -uo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
was_build_dir
WINHOLD="${WINHOLD:-$BUILD_DIR/bin/winhold.exe}"

# The virtual devices. Module arguments must hold no blanks in property
# values: PulseAudio fails to parse them.
LONG_DESCRIPTION="Long$(printf '%0296d' 0 | tr 0 x)"
PULSE_MODULES=(
  "module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0"
  "module-null-sink sink_name=speakers sink_properties=device.description=Speakers norewinds=1"
  "module-null-sink sink_name=headset sink_properties=device.description=Headset norewinds=1"
  "module-null-source source_name=mic description=Microphone"
  "module-null-sink sink_name=hautparleurs sink_properties=device.description=Haut-parleurs_Ü_€ norewinds=1"
)
# The sink whose description does not fit a device record; the demo goes
# without it (AUDIO_ENV_LONG_SINK=0), so that listing succeeds there.
if [ "${AUDIO_ENV_LONG_SINK:-1}" = 1 ]; then
  PULSE_MODULES+=("module-null-sink sink_name=longname sink_properties=device.description=$LONG_DESCRIPTION norewinds=1")
fi

# Wine converts PulseAudio's (UTF-8) device descriptions with the Unix
# locale's character set: in the C locale "Haut-parleurs_Ü_€" reaches
# WASAPI as "Haut-parleurs_C_b," (high bits dropped). Everything in the
# environment runs in the UTF-8 variant of C, present on every Debian.
export LC_ALL=C.UTF-8
unset LANGUAGE

say() { echo "audio-env: $*" >&2; }
verbose() { [ "${AUDIO_ENV_VERBOSE:-0}" = 1 ] && say "$@"; return 0; }

runtime=""
pulse_pid=""
lock_fd=""
runtime_lock=""
clone=""
clone_lock=""

# shellcheck disable=SC2317  # run by the trap
teardown() {
  local status=$?
  trap - EXIT INT TERM
  was_stop_child 0
  if [ -n "$wine_holder_pid" ] || [ -n "$wine_server_pid" ]; then
    [ -n "$wine_holder_pid" ] && kill "$wine_holder_pid" 2>/dev/null
    # Ends every process of the prefix, then waits until the server is gone.
    wineserver -k >/dev/null 2>&1
    timeout 10 wineserver -w >/dev/null 2>&1
    [ -n "$wine_server_pid" ] && wait "$wine_server_pid" 2>/dev/null
    [ -n "$wine_holder_pid" ] && wait "$wine_holder_pid" 2>/dev/null
  fi
  [ -n "$clone" ] && remove_clone "$clone"
  # The server may have been started again (audio-env.sh pulse start).
  [ -n "$pulse_pid" ] && pulse_pid="$(cat "$runtime/pulse/pid" 2>/dev/null || echo "$pulse_pid")"
  if [ -n "$pulse_pid" ]; then
    # A frozen server would never answer pactl.
    kill -CONT "$pulse_pid" 2>/dev/null
    timeout 10 pactl exit >/dev/null 2>&1 || kill "$pulse_pid" 2>/dev/null
    local _
    for _ in $(seq 1 50); do
      kill -0 "$pulse_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pulse_pid" 2>/dev/null && kill -KILL "$pulse_pid" 2>/dev/null
  fi
  [ -n "$runtime" ] && rm -rf "$runtime"
  exit "$status"
}

# Runtime folders of environments that were killed outright: their lock is
# free. Folders younger than a minute may still be getting their lock.
sweep_stale_runtimes() {
  local dir
  for dir in /tmp/was-audio.*; do
    [ -d "$dir" ] || continue
    [ -n "$(find "$dir" -maxdepth 0 -mmin +1 2>/dev/null)" ] || continue
    if [ ! -e "$dir/lock" ] || flock -n "$dir/lock" true 2>/dev/null; then
      rm -rf "$dir"
    fi
  done
}

# The prefixes of the runs of this environment (clones of a template):
# PREFIXES_DIR/<version>.XXXXXX, each with the lock file .was-run that its
# run holds.
PREFIXES_DIR="$BUILD_DIR/wine-e2e-runs"
# Files a clone shares with its template (hard links): programs, libraries
# and data that Wine reads and never writes. Wine writes some files in
# place (the registry files when they have more than one link, .ini files),
# so everything else is copied.
SHARED_FILES='.*\.(dll|exe|sys|drv|acm|cpl|ocx|tlb|nls|ax|ds|tsp|vxd|mui)'

# The template prefix is current when it was made completely (its marker
# names the Wine version that made it) by the Wine at hand and Wine has
# not been updated since (its .update-timestamp is wine.inf's time).
template_current() {
  local template="$1" version="$2" inf=/usr/share/wine/wine.inf
  [ "$(cat "$template/.was-template" 2>/dev/null)" = "$version" ] || return 1
  [ ! -f "$inf" ] ||
    [ "$(tr -d '\r\n' <"$template/.update-timestamp" 2>/dev/null)" = "$(stat -c %Y "$inf")" ]
}

# make_clone VERSION: makes this run's prefix from the template of Wine
# VERSION (booting the template first when it is missing or not current),
# its path in `clone`. Holds the template's lock shared while it copies;
# the template is made under the lock held exclusively.
make_clone() {
  local version="$1" template="$BUILD_DIR/wine-e2e-template-$1" template_lock t0=$SECONDS
  sweep_stale_clones
  exec {template_lock}>"$template.lock"
  if ! flock -s -w 600 "$template_lock"; then
    say "another run holds $template.lock"
    return 1
  fi
  if ! template_current "$template" "$version"; then
    flock -x -w 600 "$template_lock" || { say "another run holds $template.lock"; return 1; }
    if ! template_current "$template" "$version"; then
      rm -rf "$template"
      mkdir -p "$template"
      WINEPREFIX="$template" wine_boot_prefix || { say "wineboot failed for $template"; return 1; }
      echo "$version" >"$template/.was-template"
      verbose "made the Wine $version template $template in $((SECONDS - t0)) s"
    fi
    flock -s "$template_lock"
  fi
  mkdir -p "$PREFIXES_DIR"
  clone="$(mktemp -d "$PREFIXES_DIR/$version.XXXXXX")" || return 1
  exec {clone_lock}>"$clone/.was-run"
  flock "$clone_lock"
  # Links everything, then replaces each file Wine may write with a copy of
  # its own. Wine never updates the clone itself (it would write into the
  # template's files): the template is made again instead.
  if ! { cp -al "$template/." "$clone/" &&
         find "$clone" -regextype posix-extended -type f ! -name .was-run ! -iregex "$SHARED_FILES" \
           -exec sh -c 'for f; do cp -p "$f" "$f.copy" || exit 1; mv -f "$f.copy" "$f" || exit 1; done' sh {} + &&
         echo disable >"$clone/.update-timestamp"; }; then
    say "could not clone $template"
    return 1
  fi
  exec {template_lock}>&-
}

# remove_clone DIR: removes a run's prefix and its wineserver's socket
# folder (/tmp/<name in the prefix's wineserver file>/server-<dev>-<inode>),
# once its wineserver has ended.
remove_clone() {
  local dir="$1" socket_dir
  socket_dir="$(cat "$dir/wineserver" 2>/dev/null)"
  case "$socket_dir" in
    wine-*) rm -rf "/tmp/$socket_dir/server-$(stat -c %D "$dir")-$(printf %x "$(stat -c %i "$dir")")" ;;
  esac
  rm -rf "$dir"
}

# Prefixes of runs that were killed outright: their lock is free. Those
# younger than a minute may still be getting their lock.
sweep_stale_clones() {
  local dir
  for dir in "$PREFIXES_DIR"/*.*; do
    [ -d "$dir" ] || continue
    [ -n "$(find "$dir" -maxdepth 0 -mmin +1 2>/dev/null)" ] || continue
    if [ ! -e "$dir/.was-run" ] || flock -n "$dir/.was-run" true 2>/dev/null; then
      remove_clone "$dir"
    fi
  done
}

start_pulse() {
  command -v pulseaudio >/dev/null || { say "pulseaudio is not installed"; return 1; }
  sweep_stale_runtimes
  runtime="$(mktemp -d /tmp/was-audio.XXXXXX)" || return 1
  chmod 700 "$runtime"
  # Held by this environment and everything it starts; free once all of
  # them are gone.
  exec {runtime_lock}>"$runtime/lock"
  flock "$runtime_lock"
  mkdir -m 700 "$runtime/pulse" "$runtime/home"
  export XDG_RUNTIME_DIR="$runtime"
  export PULSE_RUNTIME_PATH="$runtime/pulse"
  export PULSE_STATE_PATH="$runtime/pulse"
  export PULSE_SERVER="unix:$runtime/pulse/native"
  # Clients and server keep their cookie and configuration here, not in
  # the user's home.
  export PULSE_CONFIG_PATH="$runtime/pulse"
  export PULSE_COOKIE="$runtime/pulse/cookie"
  : >"$PULSE_COOKIE"
  local t0=$SECONDS
  launch_pulse || return 1
  local sinks sources
  sinks="$(pactl list short sinks | awk '{print $2}' | tr '\n' ' ')"
  sources="$(pactl list short sources | awk '{print $2}' | tr '\n' ' ')"
  verbose "PulseAudio $pulse_pid up in $((SECONDS - t0)) s; sinks: $sinks; sources: $sources"
  case " $sinks " in *" hautparleurs "*) ;; *) say "sinks missing: $sinks"; return 1 ;; esac
  case " $sources " in *" mic "*) ;; *) say "sources missing: $sources"; return 1 ;; esac
  export WAS_AUDIO_SINKS="${sinks% }" WAS_AUDIO_SOURCES="${sources% }"
  if [ "${AUDIO_ENV_LONG_SINK:-1}" = 1 ]; then
    case " $sinks " in *" longname "*) ;; *) say "sinks missing: $sinks"; return 1 ;; esac
    export WAS_AUDIO_LONG_DESCRIPTION="$LONG_DESCRIPTION"
  fi
}

# launch_pulse: starts the server of $runtime with the virtual devices, its
# pid in pulse_pid, and waits up to 10 s until it answers. A socket and a
# pid file left by a server that was killed are taken over.
launch_pulse() {
  local args=() module
  for module in "${PULSE_MODULES[@]}"; do args+=(-L "$module"); done
  if ! HOME="$runtime/home" pulseaudio -n --daemonize=yes --exit-idle-time=-1 \
      --system=no --realtime=no --high-priority=no --use-pid-file=yes \
      --log-target="file:$runtime/pulse.log" "${args[@]}" >/dev/null 2>&1; then
    say "PulseAudio did not start; its log:"
    cat "$runtime/pulse.log" >&2 2>/dev/null
    return 1
  fi
  pulse_pid="$(cat "$runtime/pulse/pid" 2>/dev/null)"
  local _
  for _ in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    say "PulseAudio does not answer; its log:"
    cat "$runtime/pulse.log" >&2 2>/dev/null
    return 1
  fi
}

# start_wine CMD...: the Wine session for CMD (named in the lock file).
start_wine() {
  command -v wine >/dev/null || { say "wine is not installed"; return 1; }
  if [ ! -f "$WINHOLD" ]; then
    say "window holder $WINHOLD not found (build first)"
    return 1
  fi
  local version
  version="$(wine --version 2>/dev/null | awk '{print $1}')"
  version="${version#wine-}"
  [ -n "$version" ] || { say "wine --version failed"; return 1; }
  wine_defaults
  local t0=$SECONDS
  if [ -z "${WAS_E2E_WINEPREFIX:-}" ]; then
    make_clone "$version" || return 1
    export WINEPREFIX="$clone"
    verbose "cloned the Wine $version template in $((SECONDS - t0)) s: $WINEPREFIX"
  else
    export WINEPREFIX="$WAS_E2E_WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # One environment per prefix at a time: its wineserver is shared. The
    # lock file names the run that holds it (opened for appending, so that a
    # waiting run does not erase that), and a run that has to wait says so.
    exec {lock_fd}>>"$WINEPREFIX.lock"
    if ! flock -n "$lock_fd"; then
      local wait="${AUDIO_ENV_LOCK_WAIT:-600}" holder
      holder="$(head -n 1 "$WINEPREFIX.lock" 2>/dev/null)"
      if [ "$wait" = 0 ]; then
        say "another run uses the Wine prefix $WINEPREFIX (${holder:-unknown}); not waiting for it"
        return 1
      fi
      say "waiting up to $wait s for another run that uses the Wine prefix $WINEPREFIX to end" \
          "(${holder:-unknown}); Ctrl+C stops waiting"
      if ! flock -w "$wait" "$lock_fd"; then
        say "another run still holds $WINEPREFIX.lock after $wait s (${holder:-unknown})"
        return 1
      fi
    fi
    printf 'since %s: %s\n' "$(date '+%F %T')" "${AUDIO_ENV_LABEL:-${*:-audio-env.sh run}}" \
      >"$WINEPREFIX.lock"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wine_boot_prefix || { say "wineboot failed for $WINEPREFIX"; return 1; }
      verbose "made Wine $version prefix $WINEPREFIX in $((SECONDS - t0)) s"
    fi
  fi
  t0=$SECONDS
  wine_start_server
  # Wine lists the endpoints it has seen before in the order of their
  # registry keys (sorted by GUID), new ones in the server's order. Without
  # the old keys every run lists the virtual devices in the order they
  # were loaded above (the GUIDs stay: winepulse keeps them per sink name).
  wine reg delete 'HKLM\Software\Microsoft\Windows\CurrentVersion\MMDevices\Audio' /f \
    >/dev/null 2>&1
  wine_start_holder "$WINHOLD" ||
    say "no Wine desktop after 15 s; single-threaded apartments may stall"
  verbose "Wine $version session up in $((SECONDS - t0)) s (prefix $WINEPREFIX)"
}

cmd_run() {
  [ $# -gt 0 ] || { say "run: no command given"; exit 2; }
  # As root, the environment gets a PID namespace of its own: when it ends,
  # also by SIGKILL, the kernel ends whatever is still running in it (the
  # daemonised PulseAudio, the wineserver), so nothing outlives a run.
  # unshare runs as a child: exec'd, it would block a SIGINT or SIGTERM
  # meant for the environment. Inside, CMD and the teardown take 30 s at
  # most.
  if [ -z "${AUDIO_ENV_NAMESPACE:-}" ] && [ "$(id -u)" = 0 ] &&
     unshare --pid --fork --kill-child --mount-proc true 2>/dev/null; then
    was_trap_term 30
    AUDIO_ENV_NAMESPACE=1 AUDIO_ENV_FRESH_TMP="${AUDIO_ENV_PRIVATE_TMP:-0}" was_run 30 \
      unshare --pid --fork --kill-child --mount-proc bash "${BASH_SOURCE[0]}" run "$@"
    exit "$was_status"
  fi
  trap teardown EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # In the namespace's own mounts (--mount-proc makes them); only here, not
  # in an environment started inside this one.
  if [ "${AUDIO_ENV_FRESH_TMP:-0}" = 1 ]; then
    fresh_tmp || { say "cannot mount a fresh /tmp"; exit 1; }
  fi
  unset AUDIO_ENV_FRESH_TMP
  start_pulse || exit 1
  start_wine "$@" || exit 1
  export WAS_AUDIO_ENV=1
  WAS_AUDIO_CTL="$WAS_REPO/scripts/$(basename "${BASH_SOURCE[0]}")"
  export WAS_AUDIO_CTL
  # A SIGINT goes on to CMD, which has 5 s to end before it is stopped.
  was_run 5 "$@"
  exit "$was_status"
}

# fresh_tmp: an empty tmpfs on /tmp, in this mount namespace. The
# repository and the build folder stay where they are when they lie below
# /tmp (a clone there, say): the old /tmp is held at a mount point of its
# own while they are bound back into the new one.
fresh_tmp() {
  local hold path
  hold="$(mktemp -d /run/was-old-tmp.XXXXXX)" || return 1
  mount --bind /tmp "$hold" || { rmdir "$hold"; return 1; }
  if ! mount -t tmpfs -o mode=1777,nosuid,nodev tmp /tmp; then
    umount "$hold"; rmdir "$hold"; return 1
  fi
  for path in "$WAS_REPO" "$BUILD_DIR"; do
    case "$path/" in
      /tmp/*) mkdir -p "$path" && mount --bind "$hold${path#/tmp}" "$path" || return 1 ;;
    esac
  done
  umount "$hold" && rmdir "$hold"
}

# True while `pid` is a process that has not ended (a zombie has ended).
alive() {
  local state
  state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# audio-env.sh pulse ACTION, inside the environment: the server of this
# environment, found by its runtime folder alone.
cmd_pulse() {
  local action="${1:-}"
  case "${XDG_RUNTIME_DIR:-}" in
    /tmp/was-audio.*) ;;
    *) say "pulse: not inside scripts/audio-env.sh"; exit 1 ;;
  esac
  runtime="$XDG_RUNTIME_DIR"
  case "$runtime" in *..*|*/*/*/*) say "pulse: bad runtime folder"; exit 1 ;; esac
  if [ ! -d "$runtime/pulse" ] || [ ! -O "$runtime" ]; then
    say "pulse: no runtime folder of this user at $runtime"
    exit 1
  fi
  # The environment's settings, from the runtime folder alone.
  export PULSE_RUNTIME_PATH="$runtime/pulse" PULSE_STATE_PATH="$runtime/pulse"
  export PULSE_SERVER="unix:$runtime/pulse/native"
  export PULSE_CONFIG_PATH="$runtime/pulse" PULSE_COOKIE="$runtime/pulse/cookie"
  local pid _
  pid="$(cat "$runtime/pulse/pid" 2>/dev/null)"
  case "$pid" in ''|*[!0-9]*) pid="" ;; esac
  case "$action" in
    freeze|kill)
      if [ -z "$pid" ] || ! alive "$pid"; then
        say "pulse $action: no server runs"
        exit 1
      fi ;;
  esac
  case "$action" in
    freeze) kill -STOP "$pid" ;;
    kill)
      kill -KILL "$pid"
      for _ in $(seq 1 100); do alive "$pid" || exit 0; sleep 0.05; done
      say "pulse kill: $pid still runs after 5 s"
      exit 1 ;;
    start)
      if [ -n "$pid" ] && alive "$pid"; then say "pulse start: $pid runs"; exit 1; fi
      launch_pulse || exit 1 ;;
    *) say "usage: $0 pulse freeze|kill|start"; exit 2 ;;
  esac
  exit 0
}

case "${1:-}" in
  run) shift; cmd_run "$@" ;;
  pulse) shift; cmd_pulse "$@" ;;
  *) echo "usage: $0 run CMD... | pulse freeze|kill|start" >&2; exit 2 ;;
esac
