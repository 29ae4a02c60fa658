#!/usr/bin/env bash
# Runs the end-to-end test program under Wine in a private audio
# environment (scripts/audio-env.sh) and returns the program's status.
#
#   run-e2e.sh E2E_EXE [gtest arguments]
#
# Works on the machine's Wine and inside the Debian 13 root:
#   scripts/debian13-root.sh run bash scripts/run-e2e.sh E2E_EXE
# Environment: BUILD_DIR (default build/mingw), WINHOLD, as audio-env.sh.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
exe="${1:?usage: run-e2e.sh E2E_EXE [gtest arguments]}"
shift
[ -f "$exe" ] || { echo "run-e2e: $exe not found" >&2; exit 1; }
command -v wine >/dev/null || { echo "run-e2e: wine is not installed" >&2; exit 1; }

echo "run-e2e: $(wine --version 2>/dev/null), $(pulseaudio --version 2>/dev/null)"
start=$SECONDS
# gtest-run.sh: a crash, or an end before the closing summary, fails the run.
# A /tmp of its own: the tests name files there after their Windows process
# id, the same in the fresh prefixes of the runs beside this one.
AUDIO_ENV_VERBOSE=1 AUDIO_ENV_PRIVATE_TMP=1 \
  bash "$here/audio-env.sh" run bash "$here/gtest-run.sh" wine "$exe" "$@"
status=$?
echo "run-e2e: exit status $status after $((SECONDS - start)) s"
exit "$status"
