#!/usr/bin/env bash
# End-to-end tests of the reference host, wasrefhost.exe, as a person runs
# it: on the virtual devices of scripts/audio-env.sh, under Wine, with
# PulseAudio's own clients (paplay, parec) as the independent side.
#
#   tool_e2e.sh BIN_DIR      (inside scripts/audio-env.sh run ...)
#
#   - paplay plays a 1 kHz tone into "Speakers" while the tool records
#     "Monitor of Speakers": the recording holds the tone at its level and
#     frequency, as long as it was, with no gap longer than one 10 ms period;
#   - the tool plays WAVs of other formats (16-bit mono, sox's 24-bit
#     stereo) to "Speakers" while parec records the monitor:
#     converted, they arrive the same;
#   - loop passes "Monitor of Headset" (fed by paplay) on to "Speakers";
#   - WAV files of every sample type the tool writes read back the same;
#     sox, libsndfile and Python read them, and the tool reads what sox
#     writes (tool_wav_interop.sh);
#   - the latency measurement finds every burst and gives one figure, and
#     with --runs one figure per stream start and their spread;
#   - record with an echo reference: either it works (non-zero echo frames,
#     the tone in the echo file) or the reason is shown and the recording
#     goes on without it; on Wine 10 it must work once the plug-in has it;
#   - the demo writes its report, two WAV files and an SVG picture whose
#     tracks, spectrograms and legend match what the run had (no echo track
#     where there is no echo reference, and the reason); with a WAV file
#     and its name (speech from espeak-ng, where it is installed) the report
#     and the picture say what was played;
#   - --json of list, latency, timing, analyze and demo is one document
#     (read with Python's json) with the figures;
#   - endpoints by exact, case-blind or partial name; bad arguments,
#     unknown, ambiguous and wrong-direction endpoints, unreadable and
#     unwritable files: one line naming the thing and the reason, the right
#     exit status.
#
# The checks that need sox, sndfile-info, python3, espeak-ng or rsvg-convert
# are skipped, with a line that says so, where those are missing (the
# Debian 13 root).
#
# Prints "ok"/"not ok" per check and "N passed, N failed" at the end. Exits
# 77 (skipped) outside the audio environment.
set -uo pipefail

bin="${1:?usage: tool_e2e.sh BIN_DIR}"
host="$bin/wasrefhost.exe"
if [ "${WAS_AUDIO_ENV:-}" != 1 ]; then
  echo "SKIPPED: not inside scripts/audio-env.sh"
  exit 77
fi
[ -f "$host" ] || { echo "tool_e2e: $host not found"; exit 1; }

work="$(mktemp -d /tmp/was-tool-e2e.XXXXXX)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

wine_version="$(wine --version 2>/dev/null)"
echo "tool_e2e: $wine_version, $(pulseaudio --version 2>/dev/null)"
# shellcheck source=tap.sh
source "$(dirname "${BASH_SOURCE[0]}")/tap.sh"

# Runs the tool; stdout to $work/out, stderr (without libasound's noise
# about missing cards) to $work/err; sets $status.
tool() {
  wine "$host" "$@" >"$work/out" 2>"$work/err.raw"
  status=$?
  grep -v -e '^ALSA lib' -e 'cannot find card' "$work/err.raw" >"$work/err"
}
# The value after "NAME: " in $work/out, first word only.
field() { sed -n "s/^$1: \\([^ ]*\\).*/\\1/p" "$work/out" | head -n 1; }
# awk as a calculator: in_range VALUE MIN MAX
in_range() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v != "" && v + 0 >= lo && v + 0 <= hi) }'; }
# The figures of `tool analyze` in $work/out: the signal's length (s), its
# level against the reference (dB), its frequency and its longest gap (ms).
read_analysis() {
  length="$(sed -n 's/^signal: .*(\([0-9.]*\) s)$/\1/p' "$work/out")"
  diff_db="$(sed -n 's/^level difference: \([^ ]*\) dB$/\1/p' "$work/out")"
  hz="$(field frequency)"
  gap="$(sed -n 's/^longest gap: \([^ ]*\) ms$/\1/p' "$work/out")"
}
# parec records the Speakers monitor into the WAV file $1 (parec_pid), until
# stop_parec.
start_parec() {
  parec -d speakers.monitor --file-format=wav --format=float32le --channels=2 \
    --rate=44100 "$1" &
  parec_pid=$!
  pids+=("$parec_pid")
}
stop_parec() {
  kill -INT "$parec_pid" 2>/dev/null
  wait "$parec_pid" 2>/dev/null
}
# Waits until parec's file $1 holds $2 ms more audio (float32 stereo at
# 44100 Hz) than now, however long parec takes; up to 30 s.
parec_more() {
  local size from end
  from=$(stat -c %s "$1" 2>/dev/null || echo 0)
  end=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$end" ]; do
    size=$(stat -c %s "$1" 2>/dev/null || echo 0)
    [ "$size" -ge $((from + 44100 * 8 * $2 / 1000)) ] && return 0
    sleep 0.05
  done
  return 1
}
# The value at PATH in the JSON file FILE, read with Python's json: PATH is
# keys and indices joined by dots, "name=X" picks the element named X; a
# string as it is, anything else as JSON. Empty, and false, when the file is
# not one JSON document or PATH is not in it.
json_get() {
  python3 - "$1" "$2" 2>>"$work/json.err" <<'PY'
import json, sys
value = json.load(open(sys.argv[1], encoding="utf-8"))
for key in filter(None, sys.argv[2].split(".")):
    if key.startswith("name="):
        value = next(v for v in value if v["name"] == key[5:])
    else:
        value = value[int(key)] if isinstance(value, list) else value[key]
print(value if isinstance(value, str) else json.dumps(value))
PY
}
# have WHAT PROGRAM...: whether the programs are here; when not, says that
# the checks of WHAT are skipped.
have() {
  local what="$1" program missing=()
  shift
  for program in "$@"; do command -v "$program" >/dev/null || missing+=("$program"); done
  [ ${#missing[@]} = 0 ] && return 0
  echo "# skipped here (no ${missing[*]}): $what"
  return 1
}
# Waits up to 15 s for a line matching $1 in the file $2.
wait_for_line() {
  for _ in $(seq 1 150); do
    grep -q "$1" "$2" && return 0
    sleep 0.1
  done
  return 1
}

# ---- 1. WAV files of every sample type read back the same ------------------
# signal's format | the sample type analyze names
for entry in u8/uint8 s16/int16 s24/int24 s32/int32 f32/float32; do
  IFS=/ read -r format type <<<"$entry"
  tool signal --out "$work/tone-$format.wav" --tone 1000 --seconds 0.5 --format "$format"
  if [ "$status" != 0 ]; then
    not_ok "signal writes $format" "$(cat "$work/err")"
    continue
  fi
  tool analyze "$work/tone-$format.wav"
  rms="$(sed -n 's/^level: rms \([^ ]*\) dBFS.*/\1/p' "$work/out")"
  hz="$(field frequency)"
  # A sine of peak 0.5 has an RMS of -9.03 dBFS.
  if in_range "$rms" -9.13 -8.93 && in_range "$hz" 995 1005 &&
     grep -qx "format: 2 ch, 44100 Hz, $type" "$work/out"; then
    ok "a $format WAV reads back as $type at $rms dBFS, $hz Hz"
  else
    not_ok "a $format WAV reads back" "$(cat "$work/out" "$work/err")"
  fi
done

# ---- 1b. the tool's WAV files and other programs' -------------------------
source "$(dirname "${BASH_SOURCE[0]}")/tool_wav_interop.sh"

# ---- 2. paplay plays, the tool records ---------------------------------------
tool signal --out "$work/source.wav" --tone 1000 --seconds 1.5 --amplitude 0.5 --format s16
wine "$host" record "Monitor of Speakers" --out "$work/recorded.wav" --seconds 4 \
  >"$work/record.out" 2>"$work/record.err" &
recorder=$!
pids+=("$recorder")
# The progress line after one second says the recording runs.
wait_for_line '^recording 1\.' "$work/record.err"
if grep -q '^recording 1\.' "$work/record.err"; then
  paplay -d speakers "$work/source.wav"
fi
wait "$recorder"
record_status=$?
pids=()
if [ "$record_status" != 0 ]; then
  not_ok "record while paplay plays" "exit $record_status" "$(cat "$work/record.err")"
else
  tool analyze "$work/recorded.wav" --reference "$work/source.wav"
  read_analysis
  match="$(field match)"
  fmt="$(sed -n 's/^format: //p' "$work/out")"
  if in_range "$diff_db" -0.5 0.5 && in_range "$hz" 995 1005 &&
     in_range "$gap" 0 10 && in_range "$length" 1.45 1.55 &&
     in_range "$match" 0.95 1.01; then
    ok "what paplay played was recorded: $length s, level $diff_db dB off, $hz Hz, longest gap $gap ms, match $match ($fmt)"
  else
    not_ok "what paplay played was recorded" "$(cat "$work/out")" "$(cat "$work/record.out")"
  fi
fi

# ---- 3. the tool plays WAVs of other formats, parec records ------------------
# 16-bit mono from the tool, 24-bit stereo (extensible) from sox.
# file | its format as the tool announces it
played=("mono.wav|1 ch, 44100 Hz, int16")
tool signal --out "$work/mono.wav" --tone 500 --seconds 1 --amplitude 0.25 --channels 1 --format s16
if have "playing a WAV that sox wrote" sox; then
  sox -D -n -r 44100 -c 2 -b 24 "$work/sox24.wav" synth 1 sine 500 vol 0.25
  played+=("sox24.wav|2 ch, 44100 Hz, int24")
fi
for entry in "${played[@]}"; do
  IFS='|' read -r file format <<<"$entry"
  start_parec "$work/parec.wav"
  parec_more "$work/parec.wav" 300
  tool play Speakers --wav "$work/$file"
  play_status=$status
  play_err="$(cat "$work/err")"
  parec_more "$work/parec.wav" 300
  stop_parec
  pids=()
  if [ "$play_status" != 0 ]; then
    not_ok "play $file ($format)" "exit $play_status" "$play_err"
  elif ! grep -qF "converting $work/$file ($format)" <<<"$play_err"; then
    not_ok "play says it converts $file ($format)" "$play_err"
  else
    tool analyze "$work/parec.wav" --reference "$work/$file"
    read_analysis
    if in_range "$diff_db" -0.5 0.5 && in_range "$hz" 495 505 && in_range "$gap" 0 10; then
      ok "$file ($format) played through the plug-in arrives converted: level $diff_db dB off, $hz Hz, longest gap $gap ms"
    else
      not_ok "$file ($format) played through the plug-in arrives converted" "$(cat "$work/out" "$work/err")"
    fi
  fi
done

# ---- 3b. loop: paplay into "Headset", the tool passes its monitor on to
# "Speakers", parec records that monitor -------------------------------------
tool signal --out "$work/headset.wav" --tone 700 --seconds 1.5 --amplitude 0.5
# Two streams in a row (the tool's capture and its playback) both meet the
# engine's own occasional hole of 5-10 ms (a bare WASAPI loop meets it too):
# one retry; a fault of the plug-in or the tool shows on both tries.
for loop_try in 1 2; do
  start_parec "$work/looped.wav"
  wine "$host" loop "Monitor of Headset" Speakers --seconds 4 \
    >"$work/loop.out" 2>"$work/loop.err" &
  looper=$!
  pids+=("$looper")
  wait_for_line '^passing through 1\.' "$work/loop.err"
  paplay -d headset "$work/headset.wav"
  wait "$looper"
  loop_status=$?
  parec_more "$work/looped.wav" 300
  stop_parec
  pids=()
  if [ "$loop_status" != 0 ]; then
    not_ok "loop Monitor of Headset to Speakers" "exit $loop_status" "$(cat "$work/loop.err")"
    break
  fi
  tool analyze "$work/looped.wav" --reference "$work/headset.wav"
  read_analysis
  if in_range "$diff_db" -0.5 0.5 && in_range "$hz" 695 705 && in_range "$gap" 0 10 &&
     in_range "$length" 1.45 1.55; then
    ok "loop passed what paplay played on: $length s, level $diff_db dB off, $hz Hz, longest gap $gap ms (try $loop_try)"
    break
  elif [ "$loop_try" = 2 ]; then
    not_ok "loop passes what paplay played on" "$(cat "$work/out")" "$(cat "$work/loop.out")"
  else
    echo "# loop try 1 fell short, trying once more:"
    sed 's/^/#   /' "$work/out"
  fi
done

# ---- 4. latency: every burst found, one figure -------------------------------
# A low-latency reader on the monitor keeps the null sink's blocks short.
parec --latency-msec=5 -d speakers.monitor >/dev/null 2>&1 &
pids+=("$!")
latency_check() {
  tool latency Speakers "Monitor of Speakers" --count 10
  summary="$(grep '^round trip:' "$work/out")"
  median="$(sed -n 's/^round trip: median \([^ ]*\) ms.*/\1/p' "$work/out")"
  spread="$(sed -n 's/.*spread \([^ ]*\) ms.*/\1/p' "$work/out")"
  found="$(sed -n 's/.*(\([0-9]*\) of 10 bursts found).*/\1/p' "$work/out")"
  # Wine's path to PulseAudio is now and then a few hundred ms slower for
  # a whole run; the figure must then still be one figure.
  [ "$status" = 0 ] && [ "$found" = 10 ] && in_range "$median" 1 1000 &&
    in_range "$spread" 0 2
}
for run in 1 2; do
  # One more try when the shared machine disturbed a run; both are shown.
  if latency_check; then
    ok "latency run $run: $summary"
  else
    first="$(cat "$work/out" "$work/err")"
    if latency_check; then
      ok "latency run $run (second try): $summary"
      echo "    first try: $first"
    else
      not_ok "latency run $run gives one figure" "$first" "$(cat "$work/out" "$work/err")"
    fi
  fi
done

# Stream restarts: each run one figure, and the line across the runs.
runs_check() {
  tool latency Speakers "Monitor of Speakers" --count 3 --runs 3
  [ "$status" = 0 ] || return 1
  local run
  for run in 1 2 3; do
    spread="$(sed -n "s/^run $run: round trip median [^ ]* ms.*spread \([^ ]*\) ms (3 of 3 bursts found)$/\1/p" "$work/out")"
    in_range "$spread" 0 2 || return 1
  done
  [ "$(grep -c '^burst' "$work/out")" = 0 ] && grep -q '^across 3 runs: their medians median [0-9.]* ms, min [0-9.]* ms, max [0-9.]* ms, spread [0-9.]* ms$' "$work/out"
}
if runs_check || runs_check; then
  ok "latency --runs 3: $(grep '^across' "$work/out")"
else
  not_ok "latency --runs 3 gives a figure per run and their spread" "$(cat "$work/out" "$work/err")"
fi

# latency --json: the same figures as one document.
if have "latency --json" python3; then
  tool latency Speakers "Monitor of Speakers" --count 3 --json
  cp "$work/out" "$work/latency.json"
  found="$(json_get "$work/latency.json" found)"
  median="$(json_get "$work/latency.json" roundTripMs.median)"
  trip="$(json_get "$work/latency.json" bursts.0.roundTripMs)"
  # As above, a disturbed run may miss a burst; the document still holds
  # every burst, found or not.
  if [ "$status" = 0 ] && in_range "$found" 2 3 && in_range "$median" 1 1000 &&
     [ "$(json_get "$work/latency.json" bursts.2.burst)" = 3 ] &&
     [ "$(json_get "$work/latency.json" capture.name)" = "Monitor of Speakers" ]; then
    ok "latency --json: $found of 3 bursts, median $median ms, first $trip ms"
  else
    not_ok "latency --json gives the figures" "exit $status" "$(cat "$work/out" "$work/err" "$work/json.err")"
  fi
fi

# ---- 5. record with an echo reference ---------------------------------------
wine "$host" record "Monitor of Speakers" --out "$work/mic.wav" --echo Speakers \
  --seconds 3 >"$work/echo.out" 2>"$work/echo.err.raw" &
recorder=$!
pids+=("$recorder")
wait_for_line '^recording 1\.' "$work/echo.err.raw"
wine "$host" play Speakers --tone 1000 --seconds 1 >/dev/null 2>&1
wait "$recorder"
echo_status=$?
grep -v -e '^ALSA lib' -e 'cannot find card' "$work/echo.err.raw" >"$work/echo.err"
case "$wine_version" in wine-8*) loopback=0 ;; *) loopback=1 ;; esac
echo_attached=0
if [ "$echo_status" != 0 ]; then
  not_ok "record with echo reference" "exit $echo_status" "$(cat "$work/echo.err")"
elif grep -q '^echo reference: "Speakers"' "$work/echo.out"; then
  echo_attached=1
  frames="$(sed -n 's/^echo frames per packet: median \([0-9]*\).*/\1/p' "$work/echo.out")"
  tool analyze "$work/mic-echo.wav"
  hz="$(field frequency)"
  if in_range "$frames" 1 100000 && in_range "$hz" 995 1005; then
    ok "echo reference attached: median $frames echo frames per packet, the tone ($hz Hz) in the echo file"
  else
    not_ok "echo reference attached" "$(cat "$work/echo.out" "$work/out")"
  fi
elif grep -q 'cannot attach "Speakers" .* as echo reference: .*; going on without echo reference' "$work/echo.err"; then
  reason="$(grep -o 'echo reference: -[0-9]* [A-Z_]*.*' "$work/echo.err" | head -n 1)"
  if [ "$loopback" = 1 ] && ! grep -q -- '-501 UNKNOWN' "$work/echo.err"; then
    not_ok "echo reference on $wine_version (loopback exists)" "$(cat "$work/echo.err")"
  else
    ok "no echo reference here, reported and recorded on without it ($reason)"
  fi
else
  not_ok "record with echo reference says what became of it" "$(cat "$work/echo.out" "$work/echo.err")"
fi
# An echo file that cannot be created stops the recording before it starts,
# and it leaves no recording behind.
if [ "$echo_attached" = 1 ]; then
  tool record "Monitor of Speakers" --echo Speakers --out "$work/kept.wav" \
    --echo-out "$work/no/such/echo.wav" --seconds 1
  if [ "$status" = 1 ] && grep -qF "$work/no/such/echo.wav: cannot create it" "$work/err" &&
     [ ! -e "$work/kept.wav" ]; then
    ok "record with an echo file it cannot create: exit 1, $(cat "$work/err"), no recording left"
  else
    not_ok "record with an echo file it cannot create leaves no recording" "exit $status" \
      "$(cat "$work/err")" "$(ls -l "$work/kept.wav" 2>&1)"
  fi
fi
kill "${pids[@]}" 2>/dev/null
wait 2>/dev/null
pids=()

# ---- 6. the demo --------------------------------------------------------------
parec --latency-msec=5 -d speakers.monitor >/dev/null 2>&1 &
pids+=("$!")
# The picture of the demo whose report is in $work/out: the signal named,
# a track per stream (an echo track only with the echo reference, else the
# reason), spectrograms of the played and the captured signal as PNG
# images, a legend entry per track, and an SVG that renders.
render=0
have "rendering the demo's picture" rsvg-convert && render=1
picture_check() {
  local svg="$1" signal="$2" problems=() name
  grep -qF "signal: $signal" "$svg" || problems+=("the signal is not named: $signal")
  [ "$(grep -c '<image [^>]*href="data:image/png;base64,iVBORw0KGgo' "$svg")" = 2 ] ||
    problems+=("not two spectrogram images")
  for name in played captured; do
    grep -q ">spectrogram of $name: Hann window" "$svg" || problems+=("no spectrogram of $name")
  done
  if [ "$echo_attached" = 1 ]; then
    grep -q '>echo reference: loopback of Speakers' "$svg" || problems+=("no echo track")
    grep -q '>echo</text>' "$svg" || problems+=("no echo in the legend")
  else
    ! grep -q '>echo reference: loopback\|>echo</text>' "$svg" || problems+=("an echo track without echo reference")
    grep -q '>no echo reference, so no echo track: cannot attach' "$svg" || problems+=("the reason for no echo is missing")
  fi
  if [ "$render" = 1 ]; then
    rsvg-convert "$svg" -o "$work/picture.png" 2>"$work/rsvg.err" || problems+=("rsvg-convert: $(cat "$work/rsvg.err")")
  fi
  [ ${#problems[@]} = 0 ] && return 0
  printf '%s\n' "${problems[@]}"
  return 1
}
tool demo --out-dir "$work/demo"
if [ "$status" = 0 ] && grep -q '^round trip  *[0-9.]* ms' "$work/out" &&
   [ -s "$work/demo/capture.wav" ] && [ -s "$work/demo/played.wav" ] &&
   head -c 5 "$work/demo/waveforms.svg" | grep -q '<?xml' &&
   tail -n 1 "$work/demo/waveforms.svg" | grep -q '</svg>'; then
  ok "demo: $(grep '^round trip' "$work/out" | tr -s ' ')"
  # Where the echo reference works, the demo's report shows its frames.
  echo_line="$(grep '^echo frames/packet' "$work/out" | tr -s ' ')"
  if [ "$echo_attached" = 1 ]; then
    if grep -q '^echo frames/packet  *median [1-9]' "$work/out" && [ -s "$work/demo/echo.wav" ]; then
      ok "demo with echo reference: $echo_line"
    else
      not_ok "demo with echo reference shows echo frames" "$(cat "$work/out")"
    fi
  fi
  if problems="$(picture_check "$work/demo/waveforms.svg" "sweep, 2 s from 100 Hz to 10 kHz")"; then
    ok "demo picture: the sweep, its spectrograms, $([ "$echo_attached" = 1 ] && echo "the echo track" || echo "no echo track and why")"
  else
    not_ok "demo picture matches the run" "$problems"
  fi
else
  not_ok "demo writes its report and files" "exit $status" "$(cat "$work/out" "$work/err")"
fi
# The voice demo of scripts/demo-run.sh: a spoken sentence as the signal.
if have "the voice demo" espeak-ng sox; then
  espeak-ng -w "$work/speech-22k.wav" "Hello, this is a voice test." &&
    sox "$work/speech-22k.wav" -r 44100 "$work/speech.wav"
  problems=""
  tool demo --out-dir "$work/voice" --signal "$work/speech.wav" --signal-name speech
  if [ "$status" = 0 ] && grep -q "^signal  *speech, $work/speech.wav ([0-9.]* s)$" "$work/out" &&
     grep -q '^round trip  *[0-9.]* ms' "$work/out" &&
     problems="$(picture_check "$work/voice/waveforms.svg" "speech, $work/speech.wav")"; then
    ok "voice demo: $(grep '^round trip' "$work/out" | tr -s ' ')"
  else
    not_ok "voice demo names the speech and finds it" "exit $status" "${problems:-}" "$(cat "$work/out" "$work/err")"
  fi
fi

# demo --json: the report's figures as one document, its titles on stderr.
if have "demo --json" python3; then
  tool demo --json --out-dir "$work/demo-json"
  cp "$work/out" "$work/demo.json"
  trip="$(json_get "$work/demo.json" roundTrip.ms)"
  rate="$(json_get "$work/demo.json" capturePackets.perSecond)"
  attached="$(json_get "$work/demo.json" echoReference.attached)"
  echo_frames="$(json_get "$work/demo.json" echoReference.framesPerPacket.median)"
  if [ "$status" = 0 ] && [ "$(json_get "$work/demo.json" roundTrip.found)" = true ] &&
     in_range "$trip" 1 1000 && in_range "$rate" 80 120 &&
     grep -qF "\"$work/demo-json/played.wav\"" "$work/demo.json" &&
     [ -s "$work/demo-json/played.wav" ] && grep -q '^== endpoints ==$' "$work/err" &&
     [ "$(json_get "$work/demo.json" endpoints.playback.endpoints.name=Speakers.name)" = Speakers ] &&
     { [ "$echo_attached" = 0 ] || { [ "$attached" = true ] && in_range "$echo_frames" 1 100000; }; }; then
    ok "demo --json: round trip $trip ms, $rate packets/s, echo attached: $attached"
  else
    not_ok "demo --json gives the report's figures" "exit $status" "$(cat "$work/out" "$work/err" "$work/json.err")"
  fi
fi

# ---- 7. endpoints by name, list and timing as JSON -------------------------
if have "list --json and timing --json" python3; then
  tool list --formats --json
  cp "$work/out" "$work/list.json"
  monitor_rate="$(json_get "$work/list.json" capture.endpoints.name=Monitor\ of\ Speakers.format.sampleRate)"
  speakers_type="$(json_get "$work/list.json" playback.endpoints.name=Speakers.format.sampleType)"
  default_id="$(json_get "$work/list.json" playback.default.id)"
  if [ "$status" = 0 ] && [ "$monitor_rate" = 44100 ] && [ -n "$speakers_type" ] &&
     [ "$(json_get "$work/list.json" isSupported)" = "0 OK" ] && [ -n "$default_id" ]; then
    ok "list --formats --json: \"Monitor of Speakers\" at $monitor_rate Hz, \"Speakers\" $speakers_type"
  else
    not_ok "list --formats --json lists the endpoints with their formats" "exit $status" \
      "$(cat "$work/out" "$work/err" "$work/json.err")"
  fi
  # The endpoints by their names in other case.
  tool timing --capture "monitor of speakers" --playback SPEAKERS --seconds 1 --json
  cp "$work/out" "$work/timing.json"
  packets="$(json_get "$work/timing.json" capture.packets.perSecond)"
  interval="$(json_get "$work/timing.json" capture.packets.intervalMs.median)"
  spans="$(json_get "$work/timing.json" playback.spans.callbacks)"
  if [ "$status" = 0 ] && in_range "$packets" 80 120 && in_range "$interval" 5 15 &&
     in_range "$spans" 50 1000 &&
     [ "$(json_get "$work/timing.json" capture.name)" = "Monitor of Speakers" ] &&
     [ "$(json_get "$work/timing.json" playback.name)" = Speakers ]; then
    ok "timing --json: $packets packets/s, interval median $interval ms, $spans spans"
  else
    not_ok "timing --json gives the figures" "exit $status" "$(cat "$work/out" "$work/err" "$work/json.err")"
  fi
fi
# What a person types | the endpoint it names
headset_id="$(wine "$host" list 2>/dev/null | sed -n 's/^  \({0\.0\.0\.[^ ]*\)  Headset$/\1/p')"
named=("speakers|Speakers" "peak|Speakers" "HEADS|Headset" "$headset_id|Headset")
for entry in "${named[@]}"; do
  IFS='|' read -r typed wanted <<<"$entry"
  tool play "$typed" --tone 440 --seconds 0.2
  if [ "$status" = 0 ] && grep -q "^played to: \"$wanted\" " "$work/out"; then
    ok "play '$typed' plays to \"$wanted\""
  else
    not_ok "play '$typed' plays to \"$wanted\"" "exit $status" "$(cat "$work/out" "$work/err")"
  fi
done
# A run that cannot have its endpoints is not announced.
tool demo --playback Microphone --out-dir "$work/d"
if [ "$status" = 1 ] && ! grep -q '^== playing' "$work/out" &&
   grep -qF '"Microphone" is a capture endpoint; a playback endpoint is needed here' "$work/err"; then
  ok "demo --playback Microphone: $(cat "$work/err"), nothing announced"
else
  not_ok "demo --playback Microphone refuses before it announces the run" "exit $status" \
    "$(cat "$work/out" "$work/err")"
fi

# ---- 8. bad arguments, endpoints and files ----------------------------------
printf 'this is not audio' >"$work/garbage.wav"
# A WAV header that announces MP3 data.
printf 'RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x55\x00\x01\x00\x44\xac\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00data\x00\x00\x00\x00' >"$work/mp3.wav"
tool signal --out "$work/tone22k.wav" --rate 22050 --seconds 0.2
# exit status | stderr pattern | arguments...
cases=(
  "2|unknown command 'bogus'|bogus"
  "2|--log-level wants 0 to 5, not '9'|--log-level 9 list"
  "2|wasrefhost play: no ENDPOINT given|play"
  "2|wasrefhost record: no --out FILE given|record default"
  "2|give both PLAYBACK and CAPTURE, or neither|latency Speakers"
  "2|--buffer-ms wants a number from 10 to 2000, not '5'|loop default default --buffer-ms 5"
  "2|--tone wants a number from 20 to 20000, not 'loud'|play Speakers --tone loud"
  "1|no playback endpoint with the id or name \"No Such Speaker\"; playback endpoints: |play \"No Such Speaker\""
  "1|\"Monitor of Speakers\" is a capture endpoint; a playback endpoint is needed here (playback endpoints: |play \"Monitor of Speakers\""
  "1|\"Speakers\" is a playback endpoint; a capture endpoint is needed here (capture endpoints: |timing --capture Speakers"
  "1|\"monitor\" fits 3 capture endpoints: \"Monitor of |record monitor --out $work/x.wav"
  "1|no capture endpoint with the id or name \"{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}\"|record {0.0.1.00000000}.{00000000-0000-0000-0000-000000000000} --out $work/x.wav"
  "1|$work/garbage.wav: not a WAV file (no RIFF/WAVE header)|play Speakers --wav $work/garbage.wav"
  "1|$work/missing.wav: cannot open it: |play Speakers --wav $work/missing.wav"
  "1|$work/mp3.wav: unsupported format tag 0x0055 (MP3)|analyze $work/mp3.wav"
  "1|$work/garbage.wav: not a WAV file (no RIFF/WAVE header)|demo --signal $work/garbage.wav --out-dir $work/d"
  "1|$work/tone22k.wav: its sample rate is 22050 Hz but the endpoint runs at 44100 Hz|play Speakers --wav $work/tone22k.wav"
  "1|$work/no/such/folder/x.wav: cannot create it: |record \"Monitor of Speakers\" --out $work/no/such/folder/x.wav --seconds 1"
  "2|--out and --echo-out name the same file|record \"Monitor of Speakers\" --echo Speakers --out $work/same.wav --echo-out $work/./same.wav"
  "1|wasrefhost: $work/tone22k.wav: its sample rate is 22050 Hz but $work/tone-s16.wav runs at 44100 Hz|analyze $work/tone-s16.wav --reference $work/tone22k.wav"
  "1|$work/no/such/folder/x.wav: cannot create it: |signal --out $work/no/such/folder/x.wav"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r want pattern args <<<"$entry"
  # The arguments as a shell would split them (xargs keeps quoted blanks).
  mapfile -d '' -t words < <(xargs printf '%s\0' <<<"$args")
  tool "${words[@]}"
  lines="$(grep -c . "$work/err")"
  if [ "$status" = "$want" ] && grep -qF -- "$pattern" "$work/err" && [ "$lines" = 1 ]; then
    ok "'$args': exit $status, $(cat "$work/err")"
  else
    not_ok "'$args' gives exit $want and one line with: $pattern" \
      "exit $status, $lines line(s):" "$(cat "$work/err")"
  fi
done
# Every command has its help, which names what it offers.
# command | what its help names, one per blank
helps=(
  "list|--formats --json" "events|--seconds" "play|--wav --tone" "record|--echo-out"
  "loop|--buffer-ms" "latency|--count --json" "timing|--seconds --json"
  "demo|played.wav --json" "signal|u8" "analyze|--reference --json"
)
for entry in "${helps[@]}"; do
  IFS='|' read -r command named <<<"$entry"
  tool "$command" --help
  missing=""
  for word in $named; do grep -qF -- "$word" "$work/out" || missing+=" $word"; done
  if [ "$status" = 0 ] && head -n 1 "$work/out" | grep -q "^usage: wasrefhost $command" &&
     [ -z "$missing" ]; then
    ok "$command --help names $named"
  else
    not_ok "$command --help names $named" "exit $status, missing:$missing" "$(head -n 3 "$work/out")"
  fi
done

echo "tool_e2e: $passed passed, $failed failed"
[ "$failed" = 0 ]
