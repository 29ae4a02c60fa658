#!/usr/bin/env bash
# scripts/wasrefhost.sh as a person meets it, on Wine 8 (the machine's) or
# Wine 10 (the Debian 13 root):
#
#   wrapper_e2e.sh 8|10 BIN_DIR
#
#   - --help shows the wrapper's usage and every command of the tool;
#   - while one run records, a second run goes on at once beside it (each
#     run has an environment of its own);
#   - with a shared Wine prefix (WAS_E2E_WINEPREFIX), a second run says at
#     once that it waits and for which run, and goes on once that one has
#     ended; with --no-wait it fails at once, naming that run;
#   - on Wine 10, an absolute path outside the folders bound into the root
#     is refused before anything starts, with the binding that makes it
#     seen; with that binding the tool reads the file.
#
# Prints "ok"/"not ok" per check. Exits 77 (skipped) when that Wine or the
# Debian 13 root is not there.
set -uo pipefail

wine_version="${1:?usage: wrapper_e2e.sh 8|10 BIN_DIR}"
bin="${2:?usage: wrapper_e2e.sh 8|10 BIN_DIR}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
scripts="$(cd "$here/../../scripts" && pwd -P)"
[ -f "$bin/wasrefhost.exe" ] || { echo "wrapper_e2e: $bin/wasrefhost.exe not found"; exit 1; }
case "$wine_version" in
  8) command -v wine >/dev/null || { echo "SKIPPED: wine is not installed"; exit 77; }
     wrapper=(bash "$scripts/wasrefhost.sh" --wine 8) ;;
  10) if ! bash "$scripts/debian13-root.sh" status 2>/dev/null; then
        echo "SKIPPED: no Debian 13 root"
        exit 77
      fi
      wrapper=(bash "$scripts/wasrefhost.sh") ;;
  *) echo "usage: wrapper_e2e.sh 8|10 BIN_DIR" >&2; exit 2 ;;
esac
BUILD_DIR="$(cd "$bin/.." && pwd -P)"
export BUILD_DIR

# In the build folder, which the Debian 13 root sees at its own path.
work="$(mktemp -d "$BUILD_DIR/wrapper-e2e.XXXXXX")"
outside=""
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work" ${outside:+"$outside"}
}
trap cleanup EXIT
cd "$work" || exit 1

# shellcheck source=tap.sh
source "$here/tap.sh"
echo "wrapper_e2e: Wine $wine_version"

# Waits up to 60 s (a first run makes its Wine prefix) for a line matching
# $1 in the file $2, or until the process $3 has ended.
wait_for_line() {
  local _
  for _ in $(seq 1 600); do
    grep -q "$1" "$2" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "$1" "$2" 2>/dev/null
}

# Starts a recording of the Microphone through the wrapper into $1.wav in
# the background (its output in $1.out and $1.err, its pid in $holder and
# in pids) and waits until it records; false when it does not.
start_recording() {
  "${wrapper[@]}" record Microphone --out "$1.wav" >"$1.out" 2>"$1.err" &
  holder=$!
  pids+=("$holder")
  wait_for_line '^recording 1\.' "$1.err" "$holder"
}

# ---- 1. --help --------------------------------------------------------------
"${wrapper[@]}" --help >help.out 2>help.err
status=$?
missing=""
for command in list events play record loop latency timing demo soak signal analyze; do
  grep -q "^  $command  " help.out || missing+=" $command"
done
if [ "$status" = 0 ] && grep -q '^usage: .*wasrefhost.sh .*COMMAND' help.out && grep -q 'wasrefhost.sh .*--shell' help.out && [ -z "$missing" ]; then
  ok "wasrefhost.sh --help shows its usage and each of the tool's commands"
else
  not_ok "wasrefhost.sh --help shows the tool's commands" "exit $status, missing:$missing" \
    "$(cat help.out help.err)"
fi

# ---- 2. a second run while one records ---------------------------------------
if ! start_recording beside; then
  not_ok "a recording runs" "$(tr '\r' '\n' <beside.err | tail -n 5)"
else
  started=$SECONDS
  "${wrapper[@]}" --no-wait list >beside-list.out 2>beside-list.err
  status=$?
  if [ "$status" = 0 ] && grep -q '^playback endpoints: ' beside-list.out &&
     ! grep -q 'another run' beside-list.err; then
    ok "a second run goes on at once beside a recording ($((SECONDS - started)) s)"
  else
    not_ok "a second run goes on at once beside a recording" \
      "exit $status after $((SECONDS - started)) s" "$(cat beside-list.out beside-list.err)"
  fi
fi
kill -INT "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
pids=()

# ---- 3. a second run while one holds a shared prefix ------------------------
export WAS_E2E_WINEPREFIX="$work/shared-prefix"
if ! start_recording holder; then
  not_ok "a recording holds the shared prefix" "$(tr '\r' '\n' <holder.err | tail -n 5)"
else
  started=$SECONDS
  "${wrapper[@]}" --no-wait list >nowait.out 2>nowait.err
  status=$?
  if [ "$status" != 0 ] && [ $((SECONDS - started)) -lt 30 ] &&
     grep -q 'another run uses the Wine prefix .*(since .*: wasrefhost.sh record Microphone --out holder.wav, pid [0-9]*); not waiting for it' nowait.err; then
    ok "--no-wait fails at once ($((SECONDS - started)) s, exit $status): $(grep 'another run' nowait.err)"
  else
    not_ok "--no-wait fails at once and names the run that holds the environment" \
      "exit $status after $((SECONDS - started)) s" "$(cat nowait.err)"
  fi
  "${wrapper[@]}" list >waiter.out 2>waiter.err &
  waiter=$!
  pids+=("$waiter")
  if wait_for_line 'waiting up to 600 s for another run .*wasrefhost.sh record Microphone' waiter.err "$waiter"; then
    ok "a second run says at once what it waits for: $(grep 'waiting up to' waiter.err)"
  else
    not_ok "a second run says what it waits for" "$(cat waiter.err)"
  fi
  kill -INT "$holder"
  wait "$holder"
  # Once the recording has ended, the waiting run goes on.
  for _ in $(seq 1 600); do kill -0 "$waiter" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$waiter" 2>/dev/null; then
    not_ok "the waiting run goes on once the other has ended" "still waiting after 60 s"
  elif wait "$waiter" && grep -q '^playback endpoints: ' waiter.out; then
    ok "the waiting run listed the endpoints once the recording had ended"
  else
    not_ok "the waiting run goes on once the other has ended" "$(cat waiter.out waiter.err)"
  fi
fi
pids=()
unset WAS_E2E_WINEPREFIX

# ---- 4. Wine 10: files outside the root's folders -----------------------------
if [ "$wine_version" = 10 ]; then
  outside="$(mktemp -d /tmp/wrapper-e2e-outside.XXXXXX)"
  # A tone written there on the machine, read by the tool inside the root.
  if command -v sox >/dev/null; then
    sox -n -r 44100 -c 2 -b 16 "$outside/tone.wav" synth 0.5 sine 1000 vol 0.5
  else
    echo "# skipped here (no sox): reading a file from a bound folder"
  fi
  started=$SECONDS
  "${wrapper[@]}" analyze "$outside/tone.wav" >path.out 2>path.err
  status=$?
  if [ "$status" = 1 ] && [ "$(grep -c . path.err)" = 1 ] && [ $((SECONDS - started)) -lt 10 ] &&
     grep -qF "$outside/tone.wav is not visible on Wine 10" path.err &&
     grep -qF "DEBIAN13_BIND=$outside bash " path.err; then
    ok "a file outside the root's folders is refused at once with its binding: $(cat path.err)"
  else
    not_ok "a file outside the root's folders is refused with its binding" "exit $status" "$(cat path.err)"
  fi
  if [ -f "$outside/tone.wav" ]; then
    DEBIAN13_BIND="$outside" "${wrapper[@]}" analyze "$outside/tone.wav" >path.out 2>path.err
    status=$?
    if [ "$status" = 0 ] && grep -q '^frequency: 100[0-9]\|^frequency: 99[0-9]' path.out; then
      ok "with DEBIAN13_BIND the tool reads it: $(grep '^frequency' path.out)"
    else
      not_ok "with DEBIAN13_BIND the tool reads the file" "exit $status" "$(cat path.out path.err)"
    fi
  fi
fi

echo "wrapper_e2e: $passed passed, $failed failed"
[ "$failed" = 0 ]
