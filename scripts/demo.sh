#!/usr/bin/env bash
# The demo: on a fresh Debian 12 machine (root, no sound card or display
# needed) it installs what is missing, builds the plug-in, the window holder
# and the reference host, and runs the reference host's demo on virtual
# devices (scripts/demo-run.sh): a private PulseAudio server with null
# sinks and a Wine session, on Wine 10 in the Debian 13 root (made once,
# then reused), because the echo reference needs loopback capture. The demo
# lists the endpoints and defaults, plays a spoken sentence (espeak-ng; a
# sweep without it) to "Speakers" through the
# plug-in, captures "Monitor of Speakers" through the plug-in with
# "Speakers" attached as echo reference, and prints a report; its WAV
# files and its picture (waveforms.svg) go to $BUILD_DIR/demo-out. It stops
# everything it started.
#
# Environment: BUILD_DIR (default build/mingw), and those of
# scripts/demo-run.sh (DEMO_OUT, DEMO_WINE=8, DEMO_SIGNAL).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$WAS_REPO"
was_build_dir
export BUILD_DIR

echo "==> install-deps"
bash scripts/install-deps.sh
echo "==> build ($BUILD_DIR)"
cmake --preset mingw -B "$BUILD_DIR" >/dev/null
# Only what the demo runs: the plug-in, the window holder, the reference host.
cmake --build "$BUILD_DIR" --target windowsaudiosession_win64 winhold wasrefhost
echo "==> demo"
bash scripts/demo-run.sh
