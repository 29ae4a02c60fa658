# Sourced by tool_e2e.sh (its helpers, $work and $host): the tool's WAV
# files against other programs' readers and writers. The tool reads its own
# files back whatever their headers say, so only another program shows a
# header that the tool alone understands.
#
#   - each file the tool writes (plain PCM 8 to 32 bits, float, and the
#     extensible header of more than two channels): sox --i and
#     sndfile-info read its channels, rate, sample type and length without
#     a complaint, sox's stat and sndfile-info find the tone's level;
#     Python's wave, which reads plain PCM only, reads its parameters and
#     its samples;
#   - each file sox writes (extensible 24-bit, 32-bit and 6-channel PCM,
#     8-bit, float): the tool reads its format, level and frequency.

if have "WAV files against sox, libsndfile and Python" sox sndfile-info python3; then
  # format | channels | sox's sample encoding
  written=(
    "u8|2|8-bit Unsigned Integer PCM"
    "s16|2|16-bit Signed Integer PCM"
    "s24|2|24-bit Signed Integer PCM"
    "s32|2|32-bit Signed Integer PCM"
    "f32|2|32-bit Floating Point PCM"
    "s16|6|16-bit Signed Integer PCM"
    "s24|6|24-bit Signed Integer PCM"
    "f32|6|32-bit Floating Point PCM"
  )
  for entry in "${written[@]}"; do
    IFS='|' read -r format channels encoding <<<"$entry"
    file="$work/written-$format-$channels.wav"
    what="the tool's $format $channels-channel WAV"
    tool signal --out "$file" --tone 1000 --seconds 0.5 --channels "$channels" --format "$format"
    sox --i "$file" >"$work/sox.info" 2>"$work/sox.err"
    sox "$file" -n stat 2>"$work/sox.stat"
    sndfile-info "$file" >"$work/sndfile.info" 2>&1
    sox_rms="$(sed -n 's/^RMS  *amplitude: *//p' "$work/sox.stat")"
    sndfile_peak="$(sed -n 's/^Signal Max .*(\(.*\) dB)$/\1/p' "$work/sndfile.info")"
    # sox reads the sub-format of an extensible float header and then warns
    # that the (already read) extension is missing: its own quirk, which it
    # shows for any such file.
    sox_complaints="$(grep -v 'wave header missing extended part of fmt chunk' "$work/sox.err")"
    if [ "$status" = 0 ] && [ -z "$sox_complaints" ] &&
       grep -q "^Channels *: $channels$" "$work/sox.info" &&
       grep -q "^Sample Rate *: 44100$" "$work/sox.info" &&
       grep -q "^Sample Encoding: $encoding$" "$work/sox.info" &&
       grep -q "= 22050 samples" "$work/sox.info" &&
       in_range "$sox_rms" 0.345 0.36 &&
       ! grep -q -e '^\*\*' -e 'rror' "$work/sndfile.info" &&
       grep -q "^Channels *: $channels$" "$work/sndfile.info" &&
       grep -q "^Frames *: 22050$" "$work/sndfile.info" &&
       in_range "$sndfile_peak" -6.2 -5.9; then
      ok "sox and sndfile-info read $what: $encoding, RMS $sox_rms, peak $sndfile_peak dB"
    else
      not_ok "sox and sndfile-info read $what" "$(cat "$work/err" "$work/sox.err")" \
        "$(cat "$work/sox.info")" "sox stat RMS: $sox_rms" "$(cat "$work/sndfile.info")"
    fi
    # Python's wave: plain PCM of one or two channels.
    if [ "$format" = f32 ] || [ "$channels" -gt 2 ]; then continue; fi
    got="$(python3 - "$file" 2>&1 <<'PY'
import sys, wave
with wave.open(sys.argv[1]) as f:
    width, frames = f.getsampwidth(), f.getnframes()
    data = f.readframes(frames)
    signed = width > 1  # 8-bit WAV samples are unsigned
    values = [int.from_bytes(data[i:i + width], "little", signed=signed)
              - (0 if signed else 128) for i in range(0, len(data), width)]
    peak = max(abs(v) for v in values) / 2 ** (8 * width - 1)
    print(f.getnchannels(), width * 8, f.getframerate(), frames, round(peak, 3))
PY
)"
    read -r py_channels py_bits py_rate py_frames py_peak <<<"$got"
    if [ "$py_channels $py_rate $py_frames" = "$channels 44100 22050" ] &&
       [ "$py_bits" = "${format#?}" ] && in_range "$py_peak" 0.49 0.51; then
      ok "Python's wave reads $what: $got"
    else
      not_ok "Python's wave reads $what" "$got"
    fi
  done

  # sox's options | channels | the tool's sample type
  by_sox=(
    "-c 2 -b 24|2|int24"
    "-c 2 -b 32|2|int32"
    "-c 6 -b 16|6|int16"
    "-c 1 -b 8 -e unsigned|1|uint8"
    "-c 2 -e float -b 32|2|float32"
  )
  for entry in "${by_sox[@]}"; do
    IFS='|' read -r options channels type <<<"$entry"
    read -r -a words <<<"$options"
    file="$work/sox-$type-$channels.wav"
    sox -D -n -r 44100 "${words[@]}" "$file" synth 0.5 sine 1000 vol 0.5
    tool analyze "$file" --json
    cp "$work/out" "$work/analysis.json"
    got="$(json_get "$work/analysis.json" format.channels) $(json_get "$work/analysis.json" format.sampleType)"
    rms="$(json_get "$work/analysis.json" signal.rmsDbfs)"
    hz="$(json_get "$work/analysis.json" signal.frequencyHz)"
    if [ "$status" = 0 ] && [ "$got" = "$channels $type" ] &&
       in_range "$rms" -9.2 -8.9 && in_range "$hz" 995 1005; then
      ok "the tool reads sox's WAV ($options): $got, $rms dBFS, $hz Hz"
    else
      not_ok "the tool reads sox's WAV ($options) as $channels $type" "exit $status" \
        "$(cat "$work/out" "$work/err")" "$(sndfile-info "$file" | sed -n '/^fmt/,/^data/p')"
    fi
  done
fi
