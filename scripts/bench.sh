#!/usr/bin/env bash
# The benchmark of the plug-in beside a bare WASAPI loop:
#
#   bench.sh [--rounds R] [--seconds S] [--wine 8|10] [--echo] [--dll PATH]
#
# Runs the bare loop (wasbench_bare.exe) and the benchmark host
# (wasbench_host.exe, which drives the same streams through the plug-in)
# alternately, A B, B A, ..., for R rounds (default 10) of S measured
# seconds each (default 10), in the project's audio environment
# (audio-env.sh) on the machine's Wine 8 or on Wine 10 in the Debian 13
# root, and prints a table: for each figure the median and the range
# (min-max) over the rounds of each program, and the median and range of
# the same-round ratio plug-in / bare.
#
#   --echo      "Speakers" attached as echo reference to the capture device
#               in the plug-in run; the bare loop runs a loopback capture of
#               "Speakers" beside its streams. Wine 8 has no loopback
#               capture: refused there.
#   --dll PATH  the plug-in the benchmark host loads (default: the build's,
#               beside the host), e.g. one built from an older commit
#
# Figures: process CPU (GetProcessTimes over the measured seconds, % of one
# core), wineserver CPU (utime + stime of this prefix's wineserver over the
# same seconds), capture and playback callbacks per second, the interval
# between capture packets as the host got them (p50, p99, max), the
# capture wakes that found no packet (the bare loop only: the plug-in does
# not show them), and the round trip (median and maximum of each run, ms).
# No figure is a pass or fail criterion; the script fails when a run fails
# or a figure of the table is missing.
#
# The round trip: each program plays a noise burst (10 ms, half of full
# scale, on top of the sine) every 250 ms of its playback stream and
# captures "Monitor of Speakers" (through the plug-in in the plug-in run,
# as a third stream of its own in the bare loop), where each burst is
# found by cross-correlation (tools/signal) within 10 ms before to 200 ms
# after it was handed over. A burst's round trip runs from the playback
# callback that handed over its first frame (that callback's stamp plus
# the frame's place in the span at the sample rate) to the monitor's
# capture callback that brought that frame back (that callback's stamp
# minus the frames after it in the packet at the sample rate): what the
# host sees, late callbacks included. The bursts counted are those handed
# over in the measured window, less its last 200 ms; the lines below the
# table say how many were found.
#
# The monitor capture runs for the whole run, in the measured window beside
# the microphone capture, rather than in a phase of its own: the round
# trip is then measured under the load the CPU figures are taken with, and
# a run takes no longer. The third stream adds to the CPU figures of both
# programs alike (a stream and its host work, the same in both), so the
# same-round ratios still compare the plug-in with the bare loop; the
# absolute CPU figures are not those of a two-stream run.
#
# A null sink's round trip depends on where the streams start in the
# sink's blocks, which are long unless a reader asks for short ones: a
# low-latency reader outside Wine (parec --latency-msec=5 on the monitor)
# runs through every round, as in the reference host's demo. Without it,
# the round trip of either program moved between about 20 and 64 ms from
# run to run on Wine 10; with it, it is about 20 ms in most runs of either
# program on either Wine, 15 to 30 ms in the others, and within a run it
# may step by a period (10 ms), which the maximum shows. A same-round
# ratio of the round trip thus compares two stream starts: the medians
# over the rounds are the figures to read.
#
# Environment: BUILD_DIR (default build/mingw). Needs the built programs.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SELF="$WAS_REPO/scripts/bench.sh"

die() { echo "bench: $*" >&2; exit 2; }
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$SELF"; }

rounds=10 seconds=10 wine=8 echo=0 dll="" inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) [ $# -ge 2 ] || die "--rounds needs a value"; rounds="$2"; shift 2 ;;
    --seconds) [ $# -ge 2 ] || die "--seconds needs a value"; seconds="$2"; shift 2 ;;
    --wine) [ $# -ge 2 ] || die "--wine needs a value"; wine="$2"; shift 2 ;;
    --dll) [ $# -ge 2 ] || die "--dll needs a value"; dll="$2"; shift 2 ;;
    --echo) echo=1; shift ;;
    # Set by the script itself when it runs again inside the environment.
    --inside) inside=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) die "unknown argument: $1 (--help lists them)" ;;
  esac
done
[[ "$rounds" =~ ^[0-9]+$ ]] && [ "$rounds" -ge 1 ] && [ "$rounds" -le 100 ] ||
  die "--rounds takes 1 to 100"
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -ge 1 ] && [ "$seconds" -le 600 ] ||
  die "--seconds takes 1 to 600"
case "$wine" in 8|10) ;; *) die "--wine takes 8 or 10" ;; esac
[ "$echo" = 1 ] && [ "$wine" = 8 ] &&
  die "--echo needs loopback capture, which Wine 8 lacks: use --wine 10"
if [ -n "$dll" ]; then
  dll="$(realpath -e -- "$dll" 2>/dev/null)" || die "--dll: no such file"
  case "$dll" in *:*) die "--dll: the path must not hold a colon" ;; esac
fi
was_build_dir
for exe in wasbench_bare.exe wasbench_host.exe winhold.exe; do
  [ -f "$BUILD_DIR/bin/$exe" ] || die "$BUILD_DIR/bin/$exe not found (build first)"
done

args=(--rounds "$rounds" --seconds "$seconds" --wine "$wine")
[ "$echo" = 1 ] && args+=(--echo)
[ -n "$dll" ] && args+=(--dll "$dll")

# ---- Outside: start the environment and run this script again in it ------
if [ "$inside" = 0 ]; then
  # No sink with a description too long for a device record: the
  # programs list every endpoint.
  export BUILD_DIR AUDIO_ENV_LONG_SINK=0
  inner=(bash "$WAS_REPO/scripts/audio-env.sh" run bash "$SELF" --inside "${args[@]}")
  if [ "$wine" = 8 ]; then
    exec "${inner[@]}"
  fi
  bind="$BUILD_DIR"
  [ -n "$dll" ] && bind="$bind:$(dirname -- "$dll")"
  DEBIAN13_BIND="$bind" exec bash "$WAS_REPO/scripts/debian13-root.sh" run "${inner[@]}"
fi

# ---- Inside the environment ------------------------------------------------
[ "${WAS_AUDIO_ENV:-}" = 1 ] || die "--inside runs only in audio-env.sh"
version="$(wine --version 2>/dev/null)"
case "$version" in "wine-$wine".*) ;; *) die "asked for Wine $wine, found ${version:-none}" ;; esac

# The wineserver of this prefix: the one whose environment names it.
wineserver_pid() {
  local dir
  for dir in /proc/[0-9]*; do
    case "$(cat "$dir/comm" 2>/dev/null)" in wineserver*) ;; *) continue ;; esac
    { tr '\0' '\n' <"$dir/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; } 2>/dev/null &&
      { echo "${dir#/proc/}"; return 0; }
  done
  return 1
}
server="$(wineserver_pid)" || die "no wineserver of $WINEPREFIX found"
ticks_per_second="$(getconf CLK_TCK)"

# utime + stime of the wineserver, in clock ticks. The fields after the
# command name (which is in parentheses and may hold blanks): utime and
# stime are the 12th and 13th.
server_ticks() {
  local stat rest
  stat="$(cat "/proc/$server/stat")"
  rest="${stat##*) }"
  # shellcheck disable=SC2086  # the fields, split on purpose
  set -- $rest
  echo $(( ${12} + ${13} ))
}

work="$(mktemp -d /tmp/was-bench.XXXXXX)"
# A low-latency reader on the monitor through every round keeps the null
# sink's blocks short (see the header).
parec --latency-msec=5 -d speakers.monitor >/dev/null 2>&1 &
reader=$!
trap 'kill "$reader" 2>/dev/null; wait "$reader" 2>/dev/null; rm -rf "$work"' EXIT
results="$work/results"
: >"$results"

# run_one ROUND KIND: one run of one program, its result line (with the
# wineserver's CPU) appended to $results.
run_one() {
  local round="$1" kind="$2" exe program_args=(--seconds "$seconds") line result=""
  local ticks0="" ticks1="" time0="" time1=""
  case "$kind" in
    bare) exe=wasbench_bare.exe ;;
    plugin) exe=wasbench_host.exe
            [ -n "$dll" ] && program_args+=(--dll "Z:${dll//\//\\}") ;;
  esac
  [ "$echo" = 1 ] && program_args+=(--echo)
  while IFS= read -r line; do
    line="${line%$'\r'}"
    case "$line" in
      "bench: measuring") ticks0="$(server_ticks)"; time0="$EPOCHREALTIME" ;;
      "bench: measured") ticks1="$(server_ticks)"; time1="$EPOCHREALTIME" ;;
      "bench: result "*) result="${line#bench: result }" ;;
    esac
  done < <(timeout --kill-after=10 "$((seconds + 60))" \
             wine "$BUILD_DIR/bin/$exe" "${program_args[@]}" 2>"$work/stderr")
  local status=0
  wait "$!" || status=$?
  if [ "$status" != 0 ] || [ -z "$result" ] || [ -z "$ticks1" ]; then
    echo "bench: round $round, $kind: $exe failed (status $status); its messages:" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
  local percent
  percent="$(awk -v t0="$ticks0" -v t1="$ticks1" -v a="$time0" -v b="$time1" \
    -v hz="$ticks_per_second" 'BEGIN { printf "%.2f", (t1 - t0) / hz / (b - a) * 100 }')"
  echo "round=$round $result wineserver_percent=$percent" >>"$results"
  echo "bench: round $round $kind: $result wineserver_percent=$percent" >&2
}

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) = 1 ]; then order=(bare plugin); else order=(plugin bare); fi
  for kind in "${order[@]}"; do run_one "$round" "$kind"; done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "Benchmark: plug-in beside a bare WASAPI loop, $version, $rounds rounds of $seconds s" \
     "(alternating), echo reference: $([ "$echo" = 1 ] && echo yes || echo no)"
echo "Plug-in: ${dll:-$BUILD_DIR/bin/windowsaudiosession_win64.dll}"
echo "Load average before: $load_before, after: $load_after, on $(nproc) cores"
echo "Each cell: median [min-max] over the rounds; ratio: plug-in / bare of the same round."
echo
awk -v rounds="$rounds" -f - "$results" <<'AWK'
function sorted_median(values, n,    i, j, t) {
  for (i = 2; i <= n; i++)
    for (j = i; j > 1 && values[j - 1] > values[j]; j--) {
      t = values[j]; values[j] = values[j - 1]; values[j - 1] = t
    }
  return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
}
# "median [min-max]" of the figures of one program or of the ratios.
function cell(kind, metric,    n, r, values, m) {
  n = 0
  for (r = 1; r <= rounds; r++) {
    if (kind == "ratio") {
      if (!((metric, "bare", r) in v) || v[metric, "bare", r] == 0) return "n/a"
      values[++n] = v[metric, "plugin", r] / v[metric, "bare", r]
    } else {
      if (!((metric, kind, r) in v)) return "missing"
      if (v[metric, kind, r] == "n/a") return "n/a"
      values[++n] = v[metric, kind, r]
    }
  }
  m = sorted_median(values, n)
  return sprintf("%.2f [%.2f-%.2f]", m, values[1], values[n])
}
{
  round = ""; kind = ""
  for (i = 1; i <= NF; i++) {
    split($i, kv, "="); if (kv[1] == "round") round = kv[2]; if (kv[1] == "kind") kind = kv[2]
  }
  for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1], kind, round] = kv[2] }
}
END {
  split("cpu_percent wineserver_percent capture_per_s playback_per_s interval_p50_ms interval_p99_ms interval_max_ms empty_wakes roundtrip_median_ms roundtrip_max_ms", metrics, " ")
  split("process CPU %|wineserver CPU %|capture callbacks/s|playback callbacks/s|delivery interval p50 ms|delivery interval p99 ms|delivery interval max ms|empty capture wakes|round trip median ms|round trip max ms", labels, "|")
  printf "%-26s %-24s %-24s %-20s\n", "figure", "bare loop", "plug-in", "ratio"
  missing = 0
  for (i = 1; i in metrics; i++) {
    b = cell("bare", metrics[i]); p = cell("plugin", metrics[i])
    r = metrics[i] == "empty_wakes" ? "n/a" : cell("ratio", metrics[i])
    if (b == "missing" || p == "missing" || b == "n/a" ||
        (p == "n/a" && metrics[i] != "empty_wakes") || (r == "n/a" && metrics[i] != "empty_wakes"))
      missing = 1
    printf "%-26s %-24s %-24s %-20s\n", labels[i], b, p, r
  }
  printf "\nEmpty wakes are counted by the bare loop only (the plug-in does not show them: n/a).\n"
  for (k = 1; k <= 2; k++) {
    kind = k == 1 ? "bare" : "plugin"; played = 0; found = 0
    for (r = 1; r <= rounds; r++) { played += v["roundtrip_bursts", kind, r]; found += v["roundtrip_found", kind, r] }
    printf "Round-trip bursts found, %s: %d of %d.\n", k == 1 ? "bare loop" : "plug-in", found, played
  }
  if (missing) { print "bench: a figure is missing from the table" > "/dev/stderr"; exit 1 }
}
AWK
