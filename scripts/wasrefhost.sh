#!/usr/bin/env bash
# Runs the reference host, wasrefhost.exe, on the virtual devices:
#
#   wasrefhost.sh [--wine 10|8] COMMAND [options]   one command, e.g. list
#   wasrefhost.sh [--wine 10|8] --shell             a shell inside
#
# It builds what is missing (the mingw preset's build in BUILD_DIR, default
# build/mingw), starts a private PulseAudio server with the virtual devices
# and a Wine session (scripts/audio-env.sh), on Wine 10 in the Debian 13
# root (scripts/debian13-root.sh) or, with --wine 8, on the machine's Wine,
# runs wasrefhost with the arguments as given, and stops everything again.
# Its exit status is the tool's. A Ctrl+C (or a SIGINT) reaches the tool,
# which ends as it does on Windows: a recording is written to the end.
#
# --shell opens an interactive shell in that environment instead, in which
# `wasrefhost ARGS` runs the tool (and pactl, parec, paplay the PulseAudio
# side); Ctrl+C ends the command that runs, `exit` ends the environment.
#
# Without the Debian 13 root (made by `bash scripts/debian13-root.sh
# ensure`, as root) it says so and runs on the machine's Wine, which has no
# loopback capture: there a recording with --echo goes on without echo
# reference. On Wine 10, files are seen at their own paths in the
# repository, the build folder, the current folder and the folders in
# DEBIAN13_BIND (colon-separated).
#
# The sink with the 300-character name, which the discovery tests use, is
# left out (AUDIO_ENV_LONG_SINK=0): with it, `list` stops at that endpoint.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

say() { echo "wasrefhost.sh: $*" >&2; }
usage() {
  echo "usage: $0 [--wine 10|8] COMMAND [options]   (wasrefhost COMMAND --help)"
  echo "       $0 [--wine 10|8] --shell"
}

# A script's background command starts with SIGINT ignored, and a shell
# cannot take back a signal ignored at its start; but a SIGINT is how a
# recording is stopped.
if (( 0x$(awk '/^SigIgn:/ { print $2 }' "/proc/$$/status") & 2 )); then
  exec env --default-signal=INT bash "${BASH_SOURCE[0]}" "$@"
fi

wine_version=10
shell=0
while [ $# -gt 0 ]; do
  case "$1" in
    --wine)
      case "${2:-}" in 8|10) wine_version="$2" ;; *) usage >&2; exit 2 ;; esac
      shift 2 ;;
    --shell) shell=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) break ;;
  esac
done
case "$shell:$#" in 1:0|0:[1-9]*) ;; *) usage >&2; exit 2 ;; esac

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

if [ "$wine_version" = 10 ] && ! bash "$WAS_REPO/scripts/debian13-root.sh" status 2>/dev/null; then
  say "no Debian 13 root with Wine 10 (make it once with: bash scripts/debian13-root.sh ensure);" \
      "running on the machine's Wine, which has no loopback capture for an echo reference"
  wine_version=8
fi

if [ "$shell" = 1 ]; then
  # `wasrefhost` inside the shell: a small script in the build folder.
  bin="$BUILD_DIR/wasrefhost-shell"
  mkdir -p "$bin"
  # shellcheck disable=SC2016  # expanded by that script
  printf '%s\n' '#!/bin/sh' 'exec wine "$WASREFHOST" "$@"' >"$bin/wasrefhost"
  chmod 755 "$bin/wasrefhost"
  command=(env "WASREFHOST=$host" "PATH=$bin:$PATH"
           "PS1=[wasrefhost, Wine $wine_version] \w\$ " bash --norc -i)
  say "inside: wasrefhost list, wasrefhost record \"Monitor of Speakers\" --out x.wav" \
      "(Ctrl+C stops it), pactl list short sinks; exit ends the environment"
else
  command=(wine "$host" "$@")
fi
export AUDIO_ENV_LONG_SINK=0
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
  env_run=(env "DEBIAN13_BIND=$binds" bash "$WAS_REPO/scripts/debian13-root.sh" run "${env_run[@]}")
fi
was_trap_term 60
was_run 60 "${env_run[@]}"
exit "$was_status"
