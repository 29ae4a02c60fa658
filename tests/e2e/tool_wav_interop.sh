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

# RF64 (EBU Tech 3306): the tool's files keep room for a ds64 chunk (a JUNK
# chunk after "WAVE") and become RF64 once the RIFF size passes 4 GiB;
# WASREFHOST_RF64_AT sets that point small. The header's fields by Python
# (the ds64's 64-bit sizes against the file's length, the 32-bit ones all
# ones), then sox and libsndfile read the same length; libsndfile writes
# RF64 files (its .rf64 files) that the tool reads.
if have "RF64 files against sox and libsndfile" sox sndfile-info sndfile-convert python3; then
  # Prints the file's first tag and its header's sizes, and "consistent"
  # when they agree with its length: of RF64, the ds64's sizes, all ones in
  # the 32-bit fields (the fact chunk's too); of RIFF, the 32-bit sizes and
  # an empty JUNK chunk of 28 bytes before fmt.
  rf64_header() {
    python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
tag, riff32, wave = struct.unpack_from("<4sI4s", data, 0)
pos, chunks = 12, {}
while pos + 8 <= len(data):
    name, size = struct.unpack_from("<4sI", data, pos)
    chunks[name] = (pos + 8, size)
    if name == b"data":
        break
    pos += 8 + size + (size & 1)
fmt_at, _ = chunks[b"fmt "]
block = struct.unpack_from("<H", data, fmt_at + 12)[0]
data_at, data32 = chunks[b"data"]
present = len(data) - data_at  # the tone's frames leave no pad byte
fact32 = struct.unpack_from("<I", data, chunks[b"fact"][0])[0] if b"fact" in chunks else None
if tag == b"RF64":
    riff, size, frames, table = struct.unpack_from("<QQQI", data, 20)
    good = (list(chunks)[0] == b"ds64" and riff32 == data32 == 0xFFFFFFFF
            and fact32 in (None, 0xFFFFFFFF) and table == 0)
else:
    riff, size = riff32, data32
    frames = fact32 if fact32 is not None else size // block
    good = list(chunks)[0] == b"JUNK" and chunks[b"JUNK"][1] == 28
good = (good and wave == b"WAVE" and riff == len(data) - 8 and size == present
        and frames == size // block)
print(tag.decode(), riff, size, frames, "consistent" if good else "inconsistent")
PY
  }
  # threshold | signal's format | channels | the first tag
  thresholds=(
    "50000|s16|2|RF64"
    "50000|f32|6|RF64"
    "1000000|s16|2|RIFF"
  )
  for entry in "${thresholds[@]}"; do
    IFS='|' read -r at format channels want <<<"$entry"
    file="$work/rf64-$at-$format-$channels.wav"
    what="the tool's $format $channels-channel file with the switch at $at bytes"
    WASREFHOST_RF64_AT="$at" tool signal --out "$file" --tone 1000 --seconds 0.5 \
      --channels "$channels" --format "$format"
    header="$(rf64_header "$file" 2>&1)"
    sox --i "$file" >"$work/sox.info" 2>"$work/sox.err"
    sndfile-info "$file" >"$work/sndfile.info" 2>&1
    sox_complaints="$(grep -v 'wave header missing extended part of fmt chunk' "$work/sox.err")"
    # libsndfile's RF64 reader does not know the fact chunk (which RF64
    # keeps, its frame count all ones) and says so; it reads on.
    if [ "$status" = 0 ] && [ "${header%% *}" = "$want" ] &&
       [ "${header##* }" = consistent ] && [ -z "$sox_complaints" ] &&
       grep -q "= 22050 samples" "$work/sox.info" &&
       ! grep -v '^\*\*\* fact : 4 (unknown marker)$' "$work/sndfile.info" |
         grep -q -e '^\*\*' -e 'rror' &&
       grep -q "^Frames *: 22050$" "$work/sndfile.info"; then
      ok "$what: $header; sox and sndfile-info read 22050 frames"
    else
      not_ok "$what is $want and read whole" "$(cat "$work/err" "$work/sox.err")" "header: $header" \
        "$(cat "$work/sox.info")" "$(sndfile-info "$file" | head -n 30)"
    fi
  done

  # A recording becomes RF64 while it grows (one write after another), and
  # its header stays right after the switch.
  file="$work/rf64-recorded.wav"
  WASREFHOST_RF64_AT=20000 tool record "Monitor of Speakers" --out "$file" --seconds 0.5
  header="$(rf64_header "$file" 2>&1)"
  sox --i "$file" >"$work/sox.info" 2>"$work/sox.err"
  sndfile-info "$file" >"$work/sndfile.info" 2>&1
  if [ "$status" = 0 ] && [ "${header%% *}" = RF64 ] && [ "${header##* }" = consistent ] &&
     grep -q "= 22050 samples" "$work/sox.info" && grep -q "^Frames *: 22050$" "$work/sndfile.info"; then
    ok "a recording past the switch point is RF64: $header; sox and sndfile-info read 22050 frames"
  else
    not_ok "a recording past the switch point is RF64 and read whole" "$(cat "$work/err" "$work/sox.err")" \
      "header: $header" "$(cat "$work/sox.info")" "$(sndfile-info "$file" | head -n 30)"
  fi

  # libsndfile's RF64 | sox's options for its source | channels | the
  # tool's sample type (libsndfile scales integers to float by their peak)
  by_libsndfile=(
    "-pcm16|-b 16|2|int16"
    "-float32|-e float -b 32|6|float32"
  )
  for entry in "${by_libsndfile[@]}"; do
    IFS='|' read -r encoding options channels type <<<"$entry"
    read -r -a words <<<"$options"
    sox -D -n -r 44100 -c "$channels" "${words[@]}" "$work/plain.wav" synth 0.5 sine 1000 vol 0.5
    file="$work/libsndfile$encoding-$channels.rf64"
    sndfile-convert "$encoding" "$work/plain.wav" "$file" >/dev/null
    tool analyze "$file" --json
    cp "$work/out" "$work/analysis.json"
    got="$(json_get "$work/analysis.json" format.channels) $(json_get "$work/analysis.json" format.sampleType)"
    frames="$(json_get "$work/analysis.json" frames)"
    rms="$(json_get "$work/analysis.json" signal.rmsDbfs)"
    if [ "$status" = 0 ] && [ "$(head -c 4 "$file")" = RF64 ] && [ "$got" = "$channels $type" ] &&
       [ "$frames" = 22050 ] && in_range "$rms" -9.2 -8.9; then
      ok "the tool reads libsndfile's RF64 ($encoding, $channels channels): $got, $frames frames, $rms dBFS"
    else
      not_ok "the tool reads libsndfile's RF64 ($encoding, $channels channels)" "exit $status" \
        "$(cat "$work/out" "$work/err")" "$(sndfile-info "$file" | head -n 12)"
    fi
  done
fi
