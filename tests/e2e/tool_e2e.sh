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
#     converted, they arrive the same; a 5.1 file's centre plays on stereo
#     at -3 dB, and a 5.1 capture stream (a sink of the test's own) records
#     to stereo with the centre and surrounds mixed in, the LFE left out;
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
#     (read with Python's json) with the figures, in the shape that
#     docs/refhost-json.md gives (tool_json_schema.py), whatever the options;
#   - recordings hold the audio of their --seconds to the frame, in the
#     file format --format/--int32 asks for, converted from the float
#     stream, to and from pipes ("-"), and -q keeps standard error empty;
#     loop delays by its
#     --buffer-ms; a Ctrl+C during latency
#     reports what it measured and exits 130; work over a second shows a
#     progress line;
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
# Runs the tool with the arguments of one string as a shell would split it
# (xargs keeps quoted blanks), as tool() does.
tool_split() {
  local words
  mapfile -d '' -t words < <(xargs printf '%s\0' <<<"$1")
  tool "${words[@]}"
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
# schema_check TITLE FILE WHAT: the JSON document FILE (of WHAT) in the
# shape of the schema TITLE of docs/refhost-json.md.
schemas="$(dirname "${BASH_SOURCE[0]}")/../../docs/refhost-json.md"
schema_check() {
  local problems
  if problems="$(python3 "$(dirname "${BASH_SOURCE[0]}")/tool_json_schema.py" "$schemas" "$1" "$2" 2>&1)"; then
    ok "$3: the documented shape of $1"
  else
    not_ok "$3: the documented shape of $1" "$problems" "$(head -c 2000 "$2")"
  fi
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

# A 5.1 file with the tone in its centre alone, on the stereo "Speakers":
# the centre at -3 dB on both sides (peak 0.5 arrives at 0.354, -9.03 dBFS).
if have "playing a 5.1 WAV that sox wrote" sox; then
  sox -D -n -r 44100 -c 6 -b 16 "$work/centre.wav" synth 1 sine 500 vol 0.5 remix 0 0 1 0 0 0
  start_parec "$work/parec.wav"
  sleep 0.3
  tool play Speakers --wav "$work/centre.wav"
  sleep 0.3
  stop_parec
  pids=()
  tool analyze "$work/parec.wav"
  peak="$(sed -n 's/^level: rms [^ ]* dBFS, peak \([^ ]*\) dBFS$/\1/p' "$work/out")"
  if in_range "$peak" -9.3 -8.8; then
    ok "a 5.1 file's centre plays on stereo at -3 dB: peak $peak dBFS"
  else
    not_ok "a 5.1 file's centre plays on stereo at -3 dB" "$(cat "$work/out" "$work/err")"
  fi
fi

# A 5.1 capture stream recorded to stereo: a 5.1 sink of its own, loaded
# here and unloaded at once so that the other checks see the usual
# endpoints. paplay plays into it a file with the tone in its centre (peak
# 0.5), its LFE (0.5) and its back left (0.25) while the tool records the
# sink's monitor, 6 channels, with --channels 2: the centre at -3 dB on
# both sides, the back left at -3 dB on the left, the LFE left out, peaks
# 0.530 and 0.354 (the front channels alone would be silence, the LFE
# mixed in louder).
if have "recording a 5.1 capture stream to stereo" sox pactl; then
  surround_map=front-left,front-right,front-center,lfe,rear-left,rear-right
  module="$(pactl load-module module-null-sink sink_name=surround channels=6 \
    channel_map=$surround_map sink_properties=device.description=Surround)"
  sox -D -n -r 44100 -c 6 -b 16 "$work/surround.wav" synth 1 sine 1000 \
    remix 0 0 1v0.5 1v0.5 1v0.25 0
  # Emptied first: the wait below would otherwise read the line of the
  # recording before until the new one opens the file.
  : >"$work/record.err"
  wine "$host" record "Monitor of Surround" --out "$work/downmixed.wav" --seconds 3 \
    --channels 2 >"$work/record.out" 2>"$work/record.err" &
  recorder=$!
  pids+=("$recorder")
  wait_for_line '^recording 1\.' "$work/record.err" &&
    paplay -d surround --channel-map=$surround_map "$work/surround.wav"
  wait "$recorder"
  record_status=$?
  pids=()
  pactl unload-module "$module"
  peaks=""
  for channel in 1 2; do
    peaks+="$(sox "$work/downmixed.wav" -n remix "$channel" stat 2>&1 |
      sed -n 's/^Maximum amplitude: *//p') "
  done
  read -r left right <<<"$peaks"
  if [ "$record_status" = 0 ] && grep -q ', 6 ch, ' "$work/record.out" &&
     in_range "$left" 0.52 0.54 && in_range "$right" 0.345 0.362; then
    ok "a 5.1 capture stream recorded to stereo: peaks left $left, right $right"
  else
    not_ok "a 5.1 capture stream recorded to stereo (peaks 0.530, 0.354)" "exit $record_status" \
      "peaks: $peaks" "$(cat "$work/record.out" "$work/record.err")"
  fi
fi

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
  schema_check latency "$work/latency.json" "latency --json"
  # More runs: the same shape, a burst entry per run and burst.
  tool latency Speakers "Monitor of Speakers" --count 2 --runs 2 --json
  cp "$work/out" "$work/latency-runs.json"
  schema_check latency "$work/latency-runs.json" "latency --runs 2 --json"
  if [ "$status" = 0 ] && [ "$(json_get "$work/latency-runs.json" bursts.3.run)" = 2 ] &&
     [ "$(json_get "$work/latency-runs.json" runs.1.run)" = 2 ]; then
    ok "latency --runs 2 --json: every burst of both runs, each run's figures"
  else
    not_ok "latency --runs 2 --json lists both runs" "exit $status" "$(cat "$work/out" "$work/err")"
  fi
fi

# A Ctrl+C while bursts are still to come: the measurement says it was
# stopped, reports the bursts it played, asks nothing, exits 130.
wine "$host" latency Speakers "Monitor of Speakers" --count 30 \
  >"$work/stopped.out" 2>"$work/stopped.err" &
measurer=$!
pids+=("$measurer")
wait_for_line '^measuring 1\.' "$work/stopped.err"
kill -INT "$measurer"
wait "$measurer"
stopped_status=$?
played="$(sed -n 's/^stopped by Ctrl+C after \([0-9]*\) of 30 bursts; [0-9]* found$/\1/p' "$work/stopped.out")"
if [ "$stopped_status" = 130 ] && in_range "$played" 1 29 &&
   ! grep -q 'not found' "$work/stopped.out" && ! grep -q 'hear' "$work/stopped.err" &&
   [ "$(grep -c 'not played (stopped)$' "$work/stopped.out")" = $((30 - played)) ]; then
  ok "latency stopped by a Ctrl+C: exit 130, $(grep '^stopped' "$work/stopped.out")"
else
  not_ok "latency stopped by a Ctrl+C reports what it measured and exits 130" \
    "exit $stopped_status" "$(cat "$work/stopped.out")" "$(tr '\r' '\n' <"$work/stopped.err" | grep -v '^measuring')"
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
  schema_check demo "$work/demo.json" "demo --json"
fi

# ---- 7. endpoints by name, list and timing as JSON -------------------------
if have "list --json and timing --json" python3; then
  tool list --formats --json
  cp "$work/out" "$work/list.json"
  monitor_rate="$(json_get "$work/list.json" capture.endpoints.name=Monitor\ of\ Speakers.format.sampleRate)"
  speakers_type="$(json_get "$work/list.json" playback.endpoints.name=Speakers.format.sampleType)"
  default_id="$(json_get "$work/list.json" playback.default.id)"
  if [ "$status" = 0 ] && [ "$monitor_rate" = 44100 ] && [ -n "$speakers_type" ] &&
     [ "$(json_get "$work/list.json" isSupported.code)" = 0 ] &&
     [ "$(json_get "$work/list.json" isSupported.name)" = OK ] && [ -n "$default_id" ]; then
    ok "list --formats --json: \"Monitor of Speakers\" at $monitor_rate Hz, \"Speakers\" $speakers_type"
  else
    not_ok "list --formats --json lists the endpoints with their formats" "exit $status" \
      "$(cat "$work/out" "$work/err" "$work/json.err")"
  fi
  schema_check list "$work/list.json" "list --formats --json"
  tool list --json
  cp "$work/out" "$work/list-plain.json"
  schema_check list "$work/list-plain.json" "list --json"
  # The same order in every run: by name, then id.
  order="$(python3 - "$work/list-plain.json" <<'PY'
import json, sys
listing = json.load(open(sys.argv[1], encoding="utf-8"))
for direction in ("capture", "playback"):
    keys = [(e["name"], e["id"]) for e in listing[direction]["endpoints"]]
    print(direction, "sorted" if keys == sorted(keys) else "unsorted: %r" % keys)
PY
)"
  if [ "$order" = "$(printf 'capture sorted\nplayback sorted')" ]; then
    ok "list --json lists the endpoints by name, then id"
  else
    not_ok "list --json lists the endpoints by name, then id" "$order"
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
  schema_check timing "$work/timing.json" "timing --json of both"
  tool timing --capture "Monitor of Speakers" --seconds 0.3 --json
  cp "$work/out" "$work/timing-capture.json"
  schema_check timing "$work/timing-capture.json" "timing --json of a capture alone"
  tool analyze "$work/recorded.wav" --reference "$work/source.wav" --json
  cp "$work/out" "$work/analysis-reference.json"
  schema_check analyze "$work/analysis-reference.json" "analyze --reference --json"
  tool analyze "$work/source.wav" --json
  cp "$work/out" "$work/analysis-plain.json"
  schema_check analyze "$work/analysis-plain.json" "analyze --json"
fi
# What a person types | the endpoint it names
wine "$host" list >"$work/list.txt" 2>/dev/null
headset_id="$(sed -n 's/^  [0-9]*  \({0\.0\.0\.[^ ]*\)  Headset$/\1/p' "$work/list.txt")"
headset_number="$(sed -n 's/^  \([0-9]*\)  {0\.0\.0\.[^ ]*  Headset$/\1/p' "$work/list.txt")"
named=("speakers|Speakers" "peak|Speakers" "HEADS|Headset" "$headset_id|Headset"
       "$headset_number|Headset")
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

# ---- 7b. recordings to the frame and in the file format asked for ----------
# --seconds | frames in the file
for entry in "0.5|22050" "1.3|57330"; do
  IFS='|' read -r seconds frames <<<"$entry"
  tool record "Monitor of Speakers" --out "$work/exact.wav" --seconds "$seconds"
  record_err="$(cat "$work/err")"
  tool analyze "$work/exact.wav"
  got="$(sed -n 's/^duration: [0-9.]* s (\([0-9]*\) frames)$/\1/p' "$work/out")"
  if [ "$got" = "$frames" ]; then
    ok "record --seconds $seconds holds $frames frames"
  else
    not_ok "record --seconds $seconds holds $frames frames" "got $got" "$(cat "$work/out")" "$record_err"
  fi
done
# "-": a recording to standard output and a file from standard input, as
# pipes give them (the header's sizes unknown): the tool's analyze reads
# what record writes, and so does sox; play takes what sox writes.
wine "$host" record "Monitor of Speakers" --out - --seconds 1 2>"$work/piped.err" |
  wine "$host" analyze - >"$work/out" 2>"$work/err"
frames="$(sed -n 's/^duration: [0-9.]* s (\([0-9]*\) frames)$/\1/p' "$work/out")"
if [ "$frames" = 44100 ] && grep -q '^wrote standard output: 1.00 s$' "$work/piped.err"; then
  ok "record --out - | analyze -: 44100 frames through the pipe, the report on standard error"
else
  not_ok "record --out - | analyze - passes the recording" "$(cat "$work/out" "$work/err" "$work/piped.err")"
fi
if have "pipes to and from sox" sox; then
  got="$(wine "$host" record "Monitor of Speakers" --out - --seconds 1 2>/dev/null |
         sox -t wav - -n stat 2>&1 | sed -n 's/^Samples read: *//p')"
  sox -n -r 44100 -c 2 -t wav - synth 1 sine 500 vol 0.25 2>/dev/null |
    wine "$host" play Speakers --wav - >"$work/out" 2>"$work/err"
  if [ "$got" = 88200 ] && grep -q '^played 1.00 s in ' "$work/out"; then
    ok "record --out - | sox reads $got samples; sox ... - | play --wav - plays 1.00 s"
  else
    not_ok "pipes to and from sox" "sox read: $got" "$(cat "$work/out" "$work/err")"
  fi
fi
# One command that is heard: a tone played to "Speakers" while its monitor
# is recorded, into a mono file (the stereo stream mixed down).
tool record "Monitor of Speakers" --out "$work/heard.wav" --seconds 2 --play Speakers --tone 600 --channels 1
tool analyze "$work/heard.wav"
hz="$(field frequency)"
if grep -qx 'format: 1 ch, 44100 Hz, float32' "$work/out" && in_range "$hz" 595 605; then
  ok "record --play Speakers --channels 1: the $hz Hz tone in a mono file"
else
  not_ok "record --play Speakers --channels 1 records the tone into a mono file" "$(cat "$work/out" "$work/err")"
fi
# Quiet: the results, no progress line and no notice.
tool -q record "Monitor of Speakers" --out "$work/quiet.wav" --seconds 1.5
if [ "$status" = 0 ] && [ ! -s "$work/err" ] && grep -q "^wrote $work/quiet.wav: 1.50 s$" "$work/out"; then
  ok "record -q: nothing on standard error, the results on standard output"
else
  not_ok "record -q: nothing on standard error, the results on standard output" "exit $status" \
    "$(cat "$work/err")" "$(cat "$work/out")"
fi
# Two recordings of one tone (peak 0.5, -6.02 dBFS) of the float stream:
# as 32-bit integers (--int32) and as 24-bit integers.
# option | the file's sample type
formats=("--int32|int32" "--format s24|int24")
recorders=()
for entry in "${formats[@]}"; do
  IFS='|' read -r option type <<<"$entry"
  read -r -a words <<<"$option"
  wine "$host" record "Monitor of Speakers" --out "$work/as-$type.wav" --seconds 3 "${words[@]}" \
    >/dev/null 2>"$work/as-$type.err" &
  recorders+=("$!")
done
pids+=("${recorders[@]}")
for entry in "${formats[@]}"; do
  IFS='|' read -r option type <<<"$entry"
  wait_for_line '^recording 1\.' "$work/as-$type.err"
done
wine "$host" play Speakers --tone 1000 --amplitude 0.5 --seconds 1 >/dev/null 2>&1
for recorder in "${recorders[@]}"; do wait "$recorder"; done
for entry in "${formats[@]}"; do
  IFS='|' read -r option type <<<"$entry"
  tool analyze "$work/as-$type.wav"
  peak="$(sed -n 's/^level: rms [^ ]* dBFS, peak \([^ ]*\) dBFS$/\1/p' "$work/out")"
  if grep -qx "format: 2 ch, 44100 Hz, $type" "$work/out" && in_range "$peak" -6.12 -5.92; then
    ok "record $option writes $type, converted: the tone's peak at $peak dBFS"
  else
    not_ok "record $option writes $type converted from float" "$(cat "$work/out" "$work/err" "$work/as-$type.err")"
  fi
done

# ---- 7c. loop holds its buffer ----------------------------------------------
# The round trip from "Headset" to "Monitor of Speakers" while loop passes
# "Monitor of Headset" on to "Speakers", against the direct one from
# "Speakers": the difference is the buffer and one more trip through a sink.
parec --latency-msec=5 -d speakers.monitor >/dev/null 2>&1 &
pids+=("$!")
parec --latency-msec=5 -d headset.monitor >/dev/null 2>&1 &
pids+=("$!")
# loop_check BUFFER: sets $direct, $through and $added (ms); fails when the
# loop did not add about BUFFER ms.
loop_check() {
  local buffer="$1" looper
  tool latency Speakers "Monitor of Speakers" --count 5
  direct="$(sed -n 's/^round trip: median \([^ ]*\) ms.*/\1/p' "$work/out")"
  wine "$host" loop "Monitor of Headset" Speakers --buffer-ms "$buffer" --seconds 9 \
    >"$work/loop-$buffer.out" 2>"$work/loop-$buffer.err" &
  looper=$!
  wait_for_line '^passing through 1\.' "$work/loop-$buffer.err"
  tool latency Headset "Monitor of Speakers" --count 5
  through="$(sed -n 's/^round trip: median \([^ ]*\) ms.*/\1/p' "$work/out")"
  wait "$looper"
  added="$(awk -v a="$through" -v b="$direct" 'BEGIN { if (a != "" && b != "") printf "%.1f", a - b }')"
  in_range "$added" $((buffer - 10)) $((buffer + 120)) &&
    grep -q "^buffer: $buffer ms, held within a span" "$work/loop-$buffer.out"
}
for buffer in 200 500; do
  # Wine's path through PulseAudio is now and then a few hundred ms slower
  # for a whole run: one more try, both shown.
  if loop_check "$buffer"; then
    ok "loop --buffer-ms $buffer adds $added ms (direct $direct ms, through the loop $through ms)"
  else
    first="direct $direct ms, through $through ms"
    if loop_check "$buffer"; then
      ok "loop --buffer-ms $buffer adds $added ms (second try; first: $first)"
    else
      not_ok "loop --buffer-ms $buffer adds about $buffer ms" "first: $first; second: direct $direct ms, through $through ms" \
        "$(cat "$work/out" "$work/loop-$buffer.out" "$work/loop-$buffer.err" | tr '\r' '\n' | grep -v '^passing')"
    fi
  fi
done
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
pids=()

# ---- 7d. a progress line for work over a second -----------------------------
# What takes a few seconds: a long signal written, a long file compared
# with itself, the first seconds of a soak. Where it took less than 2 s on
# this machine, no line is owed.
# what | the progress line | arguments...
progress_cases=(
  "signal|^writing $work/long.wav [0-9]* s$|signal --out $work/long.wav --sweep --seconds 600 --channels 1 --format u8"
  "signal|^writing $work/minutes.wav [0-9]* s$|signal --out $work/minutes.wav --sweep --seconds 120 --channels 1"
  "analyze --reference|^analyzing $work/minutes.wav [0-9]* s$|analyze $work/minutes.wav --reference $work/minutes.wav"
  "soak|^running [0-9.]* s of [0-9.]* s|soak \"Monitor of Speakers\" Speakers --minutes 0.1 --no-echo"
)
for entry in "${progress_cases[@]}"; do
  IFS='|' read -r what pattern args <<<"$entry"
  began=$SECONDS
  tool_split "$args"
  took=$((SECONDS - began))
  if [ "$status" = 0 ] && grep -q "$pattern" "$work/err"; then
    ok "$what shows a progress line: $(grep "$pattern" "$work/err" | tail -n 1)"
  elif [ "$status" = 0 ] && [ "$took" -lt 2 ]; then
    ok "$what took $took s here: no progress line owed"
  else
    not_ok "$what shows a progress line" "exit $status after $took s" "$(cat "$work/err")"
  fi
done
rm -f "$work/long.wav" "$work/minutes.wav"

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
  "1|cannot load $work/garbage.wav: |--dll $work/garbage.wav list"
  "2|--format wants u8, s16, s24, s32 or f32, not 's8'|record default --out $work/x.wav --format s8"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r want pattern args <<<"$entry"
  tool_split "$args"
  lines="$(grep -c . "$work/err")"
  # A system message has its inserts filled in ("%1": the file).
  if [ "$status" = "$want" ] && grep -qF -- "$pattern" "$work/err" && [ "$lines" = 1 ] &&
     ! grep -q '%[0-9]' "$work/err"; then
    ok "'$args': exit $status, $(cat "$work/err")"
  else
    not_ok "'$args' gives exit $want and one line with: $pattern" \
      "exit $status, $lines line(s):" "$(cat "$work/err")"
  fi
done
# A demo whose signal the endpoints refuse (found once they are open, after
# the notice of a missing echo reference) leaves no folder behind.
tool demo --signal "$work/tone22k.wav" --out-dir "$work/d22"
if [ "$status" = 1 ] && [ ! -e "$work/d22" ] &&
   grep -qF "$work/tone22k.wav: its sample rate is 22050 Hz but the endpoint runs at 44100 Hz" "$work/err"; then
  ok "demo --signal at another rate: exit 1, the reason, no output folder"
else
  not_ok "demo --signal at another rate is refused and makes no output folder" "exit $status" \
    "$(cat "$work/err")" "$(ls -la "$work/d22" 2>&1)"
fi
# Every command has its help, which names what it offers.
# command | what its help names, one per blank
helps=(
  "list|--formats --json" "events|--seconds" "play|--wav --tone" "record|--echo-out"
  "loop|--buffer-ms" "latency|--count --json" "timing|--seconds --json"
  "demo|played.wav --json" "signal|u8" "analyze|--reference --json"
  "soak|--minutes regard"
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
