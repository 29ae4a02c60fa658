#!/usr/bin/env bash
# A recording stopped by SIGINT, SIGTERM or SIGHUP keeps its file, on Wine 8
# (the machine's) or Wine 10 (the Debian 13 root), and the file is whole
# while it grows:
#
#   interrupt_e2e.sh 8|10 BIN_DIR
#
#   - the audio environment (scripts/audio-env.sh, on Wine 10 inside
#     scripts/debian13-root.sh) runs `wasrefhost record "Monitor of
#     Speakers"` while paplay plays a 1 kHz tone into "Speakers"; after 2 s
#     the outermost script gets a SIGINT;
#   - scripts/wasrefhost.sh records "Microphone" (silence) the same way,
#     started as a script's background command (with SIGINT ignored);
#   - and again, stopped by a SIGTERM and by a SIGHUP to its process group
#     (as `timeout` and a closed terminal send them: Wine itself would end
#     the tool outright).
# Each must end within 15 s with status 0, the tool having stopped at the
# interrupt, and leave a WAV file whose RIFF and data sizes fill the file
# and which sox reads: the first with the tone in it. A copy of the file
# taken while the tool records is whole as well, with the audio so far.
#
# Prints "ok"/"not ok" per check. Exits 77 (skipped) when that Wine or the
# Debian 13 root is not there.
set -uo pipefail

wine_version="${1:?usage: interrupt_e2e.sh 8|10 BIN_DIR}"
bin="${2:?usage: interrupt_e2e.sh 8|10 BIN_DIR}"
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd -P)"
host="$bin/wasrefhost.exe"

# Inside the audio environment: the tone goes on while the tool records.
if [ "$wine_version" = __inside ]; then
  tone="$3" out="$4"
  while paplay -d speakers "$tone"; do :; done >/dev/null 2>&1 &
  exec wine "$host" record "Monitor of Speakers" --out "$out"
fi

for tool in sox od; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
[ -f "$host" ] || { echo "interrupt_e2e: $host not found"; exit 1; }
case "$wine_version" in
  8) command -v wine >/dev/null || { echo "SKIPPED: wine is not installed"; exit 77; }
     environment=(bash "$scripts/audio-env.sh" run)
     wrapper=(bash "$scripts/wasrefhost.sh" --wine 8) ;;
  10) if ! bash "$scripts/debian13-root.sh" status 2>/dev/null; then
        echo "SKIPPED: no Debian 13 root"
        exit 77
      fi
      environment=(bash "$scripts/debian13-root.sh" run bash "$scripts/audio-env.sh" run)
      wrapper=(bash "$scripts/wasrefhost.sh") ;;
  *) echo "usage: interrupt_e2e.sh 8|10 BIN_DIR" >&2; exit 2 ;;
esac
BUILD_DIR="$(cd "$bin/.." && pwd -P)"
export BUILD_DIR AUDIO_ENV_LONG_SINK=0

# In the build folder, which the Debian 13 root sees at its own path.
work="$(mktemp -d "$BUILD_DIR/interrupt-e2e.XXXXXX")"
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tap.sh
source "$(dirname "${BASH_SOURCE[0]}")/tap.sh"

# A little-endian 32-bit number at byte OFFSET of FILE: u32 FILE OFFSET
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
# Whether the RIFF size and the size of the data chunk fill FILE exactly
# (the data chunk last, as the tool writes it): wav_whole FILE. With
# "copy" as second argument, FILE is a copy taken while the tool wrote: the
# copy may hold data written after its header was read (and a header read
# between two of its fields' updates), so the sizes may fall short of the
# file, never beyond it; readers take them as they are.
wav_whole() {
  local file="$1" copy="${2:-}" size offset id length riff
  size="$(stat -c %s "$file")"
  [ "$(head -c 4 "$file")" = RIFF ] && [ "$(tail -c +9 "$file" | head -c 4)" = WAVE ] || return 1
  riff="$(u32 "$file" 4)"
  if [ "$copy" = copy ]; then
    [ "$riff" -le $((size - 8)) ] || return 1
  else
    [ "$riff" = $((size - 8)) ] || return 1
  fi
  offset=12
  while [ $((offset + 8)) -le "$size" ]; do
    id="$(tail -c +$((offset + 1)) "$file" | head -c 4)"
    length="$(u32 "$file" $((offset + 4)))"
    if [ "$id" = data ]; then
      if [ "$copy" = copy ]; then
        [ $((offset + 8 + length)) -le "$size" ]
      else
        [ $((offset + 8 + length)) = "$size" ]
      fi
      return
    fi
    offset=$((offset + 8 + length + length % 2))
  done
  return 1
}

# interrupt NAME OUT_FILE SIGNAL CMD...: starts CMD in the background, sends
# it SIGNAL 2 s after the recording has begun (INT to it; TERM or HUP to its
# process group, as `timeout` does) and checks how it ended and what it left
# in OUT_FILE, and that a copy taken a second before was whole. Sets
# $seconds to the file's length.
interrupt() {
  local name="$1" out="$2" signal="$3" status _ started target snapshot
  shift 3
  seconds=0
  snapshot="$work/snapshot.wav"
  # Emptied here, not by the redirections below: those happen in the child,
  # and until then the waits would read the previous run's lines.
  rm -f "$snapshot"
  : >"$work/out"
  : >"$work/err"
  if [ "$signal" = INT ]; then
    "$@" >"$work/out" 2>"$work/err" &
    pid=$!
    target="$pid"
  else
    # A process group of its own, led by CMD.
    set -m
    "$@" >"$work/out" 2>"$work/err" &
    pid=$!
    set +m
    target="-$pid"
  fi
  # The progress line after one second says the recording runs (the first
  # run on a Wine version makes its prefix first).
  for _ in $(seq 1 600); do
    grep -q '^recording 1\.' "$work/err" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^recording 1\.' "$work/err"; then
    not_ok "$name: the recording starts" "$(tr '\r' '\n' <"$work/err" | tail -n 5)"
    return
  fi
  cp "$out" "$snapshot" 2>/dev/null
  local snapshot_seconds
  if [ -f "$snapshot" ] && wav_whole "$snapshot" copy &&
     snapshot_seconds="$(sox --i -D "$snapshot" 2>/dev/null)" &&
     awk -v s="$snapshot_seconds" 'BEGIN { exit !(s >= 0.5) }'; then
    ok "$name: the file is whole while it grows: sox reads $snapshot_seconds s of a copy"
  else
    not_ok "$name: the file is whole while it grows" "$(ls -l "$snapshot" 2>&1)" \
      "$(od -An -c -N 48 "$snapshot" 2>&1)" "$(sox --i "$snapshot" 2>&1)"
  fi
  sleep 1
  started=$SECONDS
  kill -s "$signal" -- "$target"
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    not_ok "$name: ends within 15 s of the SIG$signal" "$(tr '\r' '\n' <"$work/err" | tail -n 5)"
    kill -KILL "$pid"
    wait "$pid"
    pid=""
    return
  fi
  wait "$pid"
  status=$?
  pid=""
  if [ "$status" = 0 ] && grep -q '^ran .* (stopped by Ctrl+C)$' "$work/out"; then
    ok "$name: the tool stopped at the SIG$signal, status 0 after $((SECONDS - started)) s: $(grep '^ran ' "$work/out")"
  else
    not_ok "$name: the tool stops at the SIG$signal with status 0" "exit $status" \
      "$(cat "$work/out")" "$(tr '\r' '\n' <"$work/err" | tail -n 5)"
  fi
  if [ -f "$out" ] && wav_whole "$out" && seconds="$(sox --i -D "$out" 2>/dev/null)" &&
     awk -v s="$seconds" 'BEGIN { exit !(s >= 1.5 && s <= 10) }'; then
    ok "$name: RIFF and data sizes fill the file ($(stat -c %s "$out") bytes), sox reads $seconds s"
  else
    not_ok "$name: a whole WAV file that sox reads" "$(ls -l "$out" 2>&1)" \
      "$(od -An -c -N 48 "$out" 2>&1)" "$(sox --i "$out" 2>&1)"
  fi
}

echo "interrupt_e2e: Wine $wine_version"

# ---- 1. the audio environment, with a tone in the recording ------------------
sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 1 sine 1000 vol 0.5
# Started as a command in the foreground would be (SIGINT not ignored).
sigint_default() { trap - INT; exec "$@"; }
interrupt "audio environment" "$work/tone-rec.wav" INT \
  sigint_default env DEBIAN13_BIND="$BUILD_DIR" "${environment[@]}" \
  bash "${BASH_SOURCE[0]}" __inside "$bin" "$work/tone.wav" "$work/tone-rec.wav"
stats="$(sox "$work/tone-rec.wav" -n remix 1 stat 2>&1)"
peak="$(sed -n 's/^Maximum amplitude: *//p' <<<"$stats")"
hz="$(sed -n 's/^Rough *frequency: *//p' <<<"$stats")"
# A sine of peak 0.5; the recording holds some silence before the tone.
if awk -v p="$peak" -v f="$hz" 'BEGIN { exit !(p >= 0.45 && p <= 0.55 && f >= 900 && f <= 1100) }'; then
  ok "audio environment: the tone is in the recording (peak $peak, about $hz Hz)"
else
  not_ok "audio environment: the tone is in the recording" "$stats"
fi

# ---- 2. scripts/wasrefhost.sh, started as a script's background command ----
# (SIGINT ignored), with a file named relative to the current folder.
cd "$work" || exit 1
interrupt "wasrefhost.sh" "$work/mic.wav" INT "${wrapper[@]}" record Microphone --out mic.wav
# Its process group, as `timeout` and a hangup signal it.
for signal in TERM HUP; do
  interrupt "wasrefhost.sh, SIG$signal to its group" "$work/mic-$signal.wav" "$signal" \
    "${wrapper[@]}" record Microphone --out "mic-$signal.wav"
done

echo "interrupt_e2e: $passed passed, $failed failed"
[ "$failed" = 0 ]
