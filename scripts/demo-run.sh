#!/usr/bin/env bash
# Runs the reference host's demo (wasrefhost demo) on virtual devices, once
# the build is done: a private PulseAudio server with its null sinks and a
# Wine session (scripts/audio-env.sh), on Wine 10 inside the Debian 13 root
# (scripts/debian13-root.sh; made once and reused), because the echo
# reference needs WASAPI loopback capture, which Wine 8 lacks. Everything
# it starts is stopped again, also on failure or Ctrl+C.
#
#   demo-run.sh
#
# The demo lists the endpoints and defaults, plays a spoken sentence
# (espeak-ng, resampled to 44100 Hz with sox; where espeak-ng is missing a
# 2-second sweep) to "Speakers" through the plug-in, records "Monitor of
# Speakers" through the plug-in with "Speakers" attached as echo reference,
# and prints its report. Its files (capture.wav, echo.wav, played.wav,
# waveforms.svg, and speech.wav, the sentence) go to DEMO_OUT.
#
# Environment:
#   BUILD_DIR    build folder (default build/mingw)
#   DEMO_OUT     where the files go (default $BUILD_DIR/demo-out)
#   DEMO_WINE    10 (default) or 8: the machine's Wine; there the report
#                shows why there is no echo reference
#   DEMO_SIGNAL  a WAV file at 44100 Hz to play instead of the sentence, or
#                "sweep"
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
here="$WAS_REPO/scripts"
was_build_dir
DEMO_OUT="${DEMO_OUT:-$BUILD_DIR/demo-out}"
case "$DEMO_OUT" in /*) ;; *) DEMO_OUT="$PWD/$DEMO_OUT" ;; esac
export BUILD_DIR DEMO_OUT

# Inside the audio environment: a low-latency reader on the monitor keeps
# the null sink's blocks short (steady latency figures), then the demo.
if [ "${1:-}" = __inside ]; then
  host="$BUILD_DIR/bin/wasrefhost.exe"
  parec --latency-msec=5 -d speakers.monitor >/dev/null 2>&1 &
  reader=$!
  trap 'kill "$reader" 2>/dev/null; wait "$reader" 2>/dev/null' EXIT
  args=(demo --out-dir "$DEMO_OUT")
  [ -n "${DEMO_SIGNAL:-}" ] && args+=(--signal "$DEMO_SIGNAL")
  [ -n "${DEMO_SPEECH:-}" ] && args+=(--signal-name "speech: \"$DEMO_SPEECH\" (espeak-ng)")
  echo "==> $(wine --version 2>/dev/null): wasrefhost ${args[*]}"
  # libasound's lines about missing sound cards are noise here.
  status=0
  wine "$host" "${args[@]}" 2> >(grep --line-buffered -v -e '^ALSA lib' -e 'cannot find card' >&2) || status=$?
  exit "$status"
fi

host="$BUILD_DIR/bin/wasrefhost.exe"
[ -f "$host" ] || { echo "demo-run: $host is missing (build first)" >&2; exit 1; }
[ -f "$BUILD_DIR/bin/winhold.exe" ] || { echo "demo-run: $BUILD_DIR/bin/winhold.exe is missing (build first)" >&2; exit 1; }
mkdir -p "$DEMO_OUT"
# The voice demo: a sentence spoken by espeak-ng (22050 Hz), at the
# endpoint's 44100 Hz and a peak of -6 dBFS, like the sweep.
DEMO_SPEECH=""
if [ -z "${DEMO_SIGNAL:-}" ]; then
  sentence="This is the voice demo. The plug-in plays this sentence and records it again."
  if command -v espeak-ng >/dev/null && command -v sox >/dev/null &&
     espeak-ng -w "$DEMO_OUT/speech-22k.wav" "$sentence" &&
     sox "$DEMO_OUT/speech-22k.wav" -r 44100 -c 1 -b 16 "$DEMO_OUT/speech.wav" gain -n -6; then
    DEMO_SIGNAL="$DEMO_OUT/speech.wav"
    DEMO_SPEECH="$sentence"
  else
    echo "demo-run: espeak-ng (or sox) is missing or failed; the demo plays the sweep" >&2
  fi
  rm -f "$DEMO_OUT/speech-22k.wav"
elif [ "$DEMO_SIGNAL" = sweep ]; then
  DEMO_SIGNAL=""
fi
if [ -n "$DEMO_SIGNAL" ]; then
  case "$DEMO_SIGNAL" in /*) ;; *) DEMO_SIGNAL="$PWD/$DEMO_SIGNAL" ;; esac
fi
export DEMO_SIGNAL DEMO_SPEECH

# The sink with the 300-character name is for the discovery tests only.
env_run=(env AUDIO_ENV_LONG_SINK=0 AUDIO_ENV_VERBOSE=1 bash "$here/audio-env.sh" run
         bash "$here/demo-run.sh" __inside)
wine10=1
if [ "${DEMO_WINE:-10}" = 8 ]; then
  wine10=0
elif ! bash "$here/debian13-root.sh" ensure; then
  echo "demo-run: the Debian 13 root with Wine 10 could not be made; running on the machine's Wine, where there is no loopback capture for the echo reference" >&2
  wine10=0
fi
if [ "$wine10" = 0 ]; then
  "${env_run[@]}"
else
  # The build folder, the output folder and the signal are bound into the
  # root at their own paths when they lie outside the repository.
  binds=""
  for path in "$BUILD_DIR" "$DEMO_OUT" "${DEMO_SIGNAL:+$(dirname "$DEMO_SIGNAL")}"; do
    [ -n "$path" ] || continue
    case "$path/" in "$WAS_REPO"/*) ;; *) binds="${binds:+$binds:}$path" ;; esac
  done
  DEBIAN13_BIND="$binds" bash "$here/debian13-root.sh" run "${env_run[@]}"
fi
echo "==> demo files in $DEMO_OUT (open waveforms.svg in a browser)"
