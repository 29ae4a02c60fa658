#!/usr/bin/env bash
# The demo: on a fresh Debian 12 machine (root, no sound card or display
# needed) it installs what is missing, builds, starts a private PulseAudio
# server with virtual devices and a Wine session (scripts/audio-env.sh),
# lets the reference host list the endpoints and the defaults and watch
# device events for a few seconds, and stops everything it started.
#
# Environment: BUILD_DIR (default build/mingw), DEMO_EVENT_SECONDS
# (default 5).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo="$(pwd -P)"
BUILD_DIR="${BUILD_DIR:-build/mingw}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$repo/$BUILD_DIR" ;; esac
export BUILD_DIR

echo "==> install-deps"
bash scripts/install-deps.sh
echo "==> build ($BUILD_DIR)"
cmake --preset mingw -B "$BUILD_DIR" >/dev/null
# Only what the demo runs: the plug-in, the window holder, the reference host.
targets=(windowsaudiosession_win64 winhold)
if cmake --build "$BUILD_DIR" --target help 2>/dev/null | grep -q '^wasrefhost:'; then
  targets+=(wasrefhost)
fi
cmake --build "$BUILD_DIR" --target "${targets[@]}"

host="$BUILD_DIR/bin/wasrefhost.exe"
seconds="${DEMO_EVENT_SECONDS:-5}"

# Runs inside the audio environment: the reference host lists, then watches
# events while a sink comes and goes.
demo_inside() {
  if [ ! -f "$host" ]; then
    echo "demo: the reference host $host is missing (tools/refhost not built yet)"
    return 0
  fi
  echo "==> wasrefhost list"
  wine "$host" list
  echo "==> wasrefhost events --seconds $seconds (a sink \"Demo\" is added and removed meanwhile)"
  wine "$host" events --seconds "$seconds" &
  local watcher=$!
  sleep 1
  local module
  module="$(pactl load-module module-null-sink sink_name=demo \
              sink_properties=device.description=Demo norewinds=1)"
  sleep 1
  [ -n "$module" ] && pactl unload-module "$module"
  local status=0
  wait "$watcher" || status=$?
  echo "demo: (Wine does not report PulseAudio device changes to endpoint notification clients, so no event is expected here)"
  return "$status"
}
export -f demo_inside
export host seconds

echo "==> audio environment up: PulseAudio with Speakers, Headset, Microphone, Haut-parleurs_Ü_€; Wine session"
AUDIO_ENV_LONG_SINK=0 AUDIO_ENV_VERBOSE=1 bash scripts/audio-env.sh run bash -c demo_inside
echo "==> audio environment stopped"
