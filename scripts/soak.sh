#!/usr/bin/env bash
# Runs the reference host's soak command (wasrefhost soak) on the virtual
# devices of scripts/audio-env.sh, once the build is done: capture of
# "Monitor of Speakers", a quiet tone to "Speakers" and the loopback of
# "Speakers" as echo reference, with a line of figures per minute. Not part
# of the tests: a run takes as long as it is asked to.
#
#   soak.sh [MINUTES]        (default 10)
#
# Environment:
#   BUILD_DIR   build folder (default build/mingw)
#   SOAK_WINE   10 (default): Wine 10 in the Debian 13 root, which must have
#               been made (scripts/debian13-root.sh ensure); 8: the
#               machine's Wine, which has no loopback capture (the soak then
#               runs without echo reference)
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
here="$WAS_REPO/scripts"
was_build_dir
export BUILD_DIR

minutes="${1:-10}"
if ! [[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "soak: MINUTES must be a number, not '$minutes'" >&2
  exit 2
fi

if [ "${2:-}" = __inside ]; then
  echo "==> $(wine --version 2>/dev/null): wasrefhost soak, $minutes min"
  # libasound's lines about missing sound cards are noise here.
  wine "$BUILD_DIR/bin/wasrefhost.exe" soak "Monitor of Speakers" Speakers \
      --minutes "$minutes" \
      2> >(grep --line-buffered -v -e '^ALSA lib' -e 'cannot find card' >&2)
  exit $?
fi

for file in wasrefhost.exe winhold.exe windowsaudiosession_win64.dll; do
  [ -f "$BUILD_DIR/bin/$file" ] || { echo "soak: $BUILD_DIR/bin/$file is missing (build first)" >&2; exit 1; }
done
env_run=(env AUDIO_ENV_LONG_SINK=0 bash "$here/audio-env.sh" run
         bash "$here/soak.sh" "$minutes" __inside)
case "${SOAK_WINE:-10}" in
  8) "${env_run[@]}" ;;
  10)
    binds=""
    case "$BUILD_DIR/" in "$WAS_REPO"/*) ;; *) binds="$BUILD_DIR" ;; esac
    status=0
    DEBIAN13_BIND="$binds" bash "$here/debian13-root.sh" run "${env_run[@]}" || status=$?
    [ "$status" = 77 ] && echo "soak: no Debian 13 root (scripts/debian13-root.sh ensure makes it)" >&2
    exit "$status" ;;
  *) echo "soak: SOAK_WINE must be 8 or 10" >&2; exit 2 ;;
esac
