#!/usr/bin/env bash
# Runs the reference host, wasrefhost.exe, on the virtual devices:
#
#   wasrefhost.sh [--wine 10|8] [--no-wait] COMMAND [options]   one command
#   wasrefhost.sh [--wine 10|8] [--no-wait] --shell             a shell inside
#   wasrefhost.sh --help          this usage and the tool's commands
#
# It builds what is missing (the mingw preset's build in BUILD_DIR, default
# build/mingw), starts a private PulseAudio server with the virtual devices
# and a Wine session (scripts/audio-env.sh), on Wine 10 in the Debian 13
# root (scripts/debian13-root.sh) or, with --wine 8, on the machine's Wine,
# runs wasrefhost with the arguments as given, and stops everything again.
# Its exit status is the tool's. A Ctrl+C, a SIGINT, a SIGTERM (what
# `timeout` and `kill` send) or a SIGHUP reaches the tool as a Ctrl+C, and
# it ends as it does on Windows: a recording is written to the end. (The
# environment runs in a process group of its own, so that a signal to this
# script's group, as `timeout` sends it, reaches the tool only that way.)
#
# One environment per Wine version runs at a time: a second one waits for
# the first (a --shell, say), and says so at once; --no-wait fails instead.
#
# --shell opens an interactive shell in that environment instead, in which
# `wasrefhost ARGS` runs the tool (and pactl, parec, paplay the PulseAudio
# side); Ctrl+C, SIGTERM and SIGHUP end the command that runs as a Ctrl+C,
# `exit` ends the environment.
#
# Without the Debian 13 root (made by `bash scripts/debian13-root.sh
# ensure`, as root) it says so and runs on the machine's Wine, which has no
# loopback capture: there a recording with --echo goes on without echo
# reference. On Wine 10, files are seen at their own paths in the
# repository, the build folder, the current folder and the folders in
# DEBIAN13_BIND (colon-separated); an absolute path outside them is refused
# before anything starts, with the binding that would make it seen.
#
# The sink with the 300-character name, which the discovery tests use, is
# left out (AUDIO_ENV_LONG_SINK=0): with it, `list` stops at that endpoint.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

say() { echo "wasrefhost.sh: $*" >&2; }
usage() {
  echo "usage: $0 [--wine 10|8] [--no-wait] COMMAND [options]"
  echo "       $0 [--wine 10|8] [--no-wait] --shell"
  echo "       $0 COMMAND --help   (one command's options)"
}

# A script's background command starts with SIGINT ignored, and a shell
# cannot take back a signal ignored at its start; but a SIGINT is how a
# recording is stopped.
if (( 0x$(awk '/^SigIgn:/ { print $2 }' "/proc/$$/status") & 2 )); then
  exec env --default-signal=INT bash "${BASH_SOURCE[0]}" "$@"
fi

wine_version=10
shell=0
help=0
while [ $# -gt 0 ]; do
  case "$1" in
    --wine)
      case "${2:-}" in 8|10) wine_version="$2" ;; *) usage >&2; exit 2 ;; esac
      shift 2 ;;
    --shell) shell=1; shift ;;
    --no-wait) export AUDIO_ENV_LOCK_WAIT=0; shift ;;
    -h|--help) help=1; shift ;;
    *) break ;;
  esac
done
case "$help:$shell:$#" in 1:0:0|0:1:0|0:0:[1-9]*) ;; *) usage >&2; exit 2 ;; esac

was_build_dir
export BUILD_DIR
host="$BUILD_DIR/bin/wasrefhost.exe"
needed=("$host" "$BUILD_DIR/bin/windowsaudiosession_win64.dll" "$BUILD_DIR/bin/winhold.exe")
build_hint="(the build needs what scripts/install-deps.sh installs)"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  say "configuring $BUILD_DIR"
  (cd "$WAS_REPO" && cmake --preset mingw -B "$BUILD_DIR" >/dev/null) ||
    { say "configuring failed $build_hint"; exit 1; }
fi
missing=0
for file in "${needed[@]}"; do [ -f "$file" ] || missing=1; done
if [ "$missing" = 1 ]; then
  say "building the plug-in, the window holder and the reference host in $BUILD_DIR"
  cmake --build "$BUILD_DIR" --target windowsaudiosession_win64 winhold wasrefhost >&2 ||
    { say "the build failed $build_hint"; exit 1; }
fi

# --help: this usage, then the tool's own help with its commands, from
# the machine's Wine (no audio needed) in the build's prefix of it.
if [ "$help" = 1 ]; then
  usage
  echo
  wine_defaults
  version="$(wine --version 2>/dev/null | awk '{print $1}')"
  export WINEPREFIX="${WINEPREFIX:-$BUILD_DIR/wine-e2e-${version#wine-}}"
  [ -f "$WINEPREFIX/system.reg" ] || say "making the Wine prefix $WINEPREFIX (once, about 10 s)"
  wine "$host" --help </dev/null 2>/dev/null
  exit
fi

if [ "$wine_version" = 10 ] && ! bash "$WAS_REPO/scripts/debian13-root.sh" status 2>/dev/null; then
  say "no Debian 13 root with Wine 10 (make it once with: bash scripts/debian13-root.sh ensure);" \
      "running on the machine's Wine, which has no loopback capture for an echo reference"
  wine_version=8
fi

if [ "$shell" = 1 ]; then
  # `wasrefhost` inside the shell: a small script in the build folder.
  bin="$BUILD_DIR/wasrefhost-shell"
  mkdir -p "$bin"
  # The tool runs in a process group of its own, so that a signal to the
  # command's group (`timeout`, a hangup) reaches it as a SIGINT, a Ctrl+C,
  # through this script; Wine would end it outright on SIGTERM or SIGHUP.
  # shellcheck disable=SC2016  # expanded by that script
  printf '%s\n' '#!/bin/bash' 'set -m' 'wine "$WASREFHOST" "$@" &' 'tool=$!' \
    'trap '"'"'kill -INT "$tool" 2>/dev/null'"'"' INT TERM HUP' \
    'while wait "$tool"; [ $? -gt 128 ] && kill -0 "$tool" 2>/dev/null; do :; done' \
    'wait "$tool"' >"$bin/wasrefhost"
  chmod 755 "$bin/wasrefhost"
  command=(env "WASREFHOST=$host" "PATH=$bin:$PATH"
           "PS1=[wasrefhost, Wine $wine_version] \w\$ " bash --norc -i)
  say "inside: wasrefhost list, wasrefhost record \"Monitor of Speakers\" --out x.wav" \
      "(Ctrl+C stops it), pactl list short sinks; exit ends the environment"
else
  command=(wine "$host" "$@")
fi
export AUDIO_ENV_LONG_SINK=0
if [ "$shell" = 1 ]; then
  export AUDIO_ENV_LABEL="wasrefhost.sh --shell, pid $$"
else
  export AUDIO_ENV_LABEL="wasrefhost.sh $*, pid $$"
fi
env_run=(bash "$WAS_REPO/scripts/audio-env.sh" run "${command[@]}")
if [ "$wine_version" = 10 ]; then
  # Bound into the root at their own paths: the build folder and the
  # current folder when they lie outside the repository (not a folder of
  # the root's own system, nor one with a colon, the list's separator).
  binds="${DEBIAN13_BIND:-}"
  case "$BUILD_DIR/" in "$WAS_REPO"/*) ;; *) binds="${binds:+$binds:}$BUILD_DIR" ;; esac
  case "$PWD" in
    "$WAS_REPO"|"$WAS_REPO"/*|"$BUILD_DIR"|"$BUILD_DIR"/*) ;;
    /|/bin*|/boot*|/dev*|/etc*|/lib*|/proc*|/run*|/sbin*|/sys*|/usr*|/var*|*:*)
      say "the current folder is not seen inside the Debian 13 root; name files by their paths below the repository or the build folder" ;;
    *) binds="${binds:+$binds:}$PWD" ;;
  esac
  # An absolute path that the root does not see would not be found there,
  # or (a folder the root has of its own, as /tmp) be written where no one
  # sees it. Relative paths lie in the current folder.
  visible=("$WAS_REPO" "$BUILD_DIR")
  IFS=: read -r -a more <<<"$binds"
  visible+=("${more[@]}")
  for arg in "$@"; do
    path="${arg#--*=}"
    case "$path" in /*) ;; *) continue ;; esac
    seen=0
    for dir in "${visible[@]}"; do
      case "$path/" in "${dir%/}"/*) seen=1; break ;; esac
    done
    if [ "$seen" = 0 ]; then
      folder="$(dirname "$path")"
      say "$path is not visible on Wine 10: the Debian 13 root sees the repository, the build folder," \
          "the current folder and DEBIAN13_BIND only; bind its folder: DEBIAN13_BIND=$folder bash $0 ..." \
          "(or run with --wine 8)"
      exit 1
    fi
  done
  env_run=(env "DEBIAN13_BIND=$binds" bash "$WAS_REPO/scripts/debian13-root.sh" run "${env_run[@]}")
fi
# A SIGTERM or SIGHUP stops the tool as a Ctrl+C does (Wine would end it
# outright); the environment then ends with it.
trap 'was_signal INT' TERM HUP
# Not the shell: the environment in a process group of its own (job
# control), which a signal to this script's group does not reach.
[ "$shell" = 1 ] || set -m
was_run 60 "${env_run[@]}"
exit "$was_status"
