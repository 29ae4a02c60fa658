#!/usr/bin/env bash
# The rig's self-test: runs each case of the crash program (rig_crash_test.cpp)
# through the runner of a test tier and passes only when the runner reports
# the case as the case expects: the control passes, every crash fails, for
# the reason the case gives.
#
#   rig_check.sh tests EXE RUNNER...   the behaviour and boundary tiers: RUNNER
#                                      is their ctest emulator (gtest-run.sh
#                                      and wine); both tiers use it and the
#                                      same test main
#   rig_check.sh e2e EXE               the end-to-end tier (scripts/run-e2e.sh,
#                                      on the Wine at hand) and the tool's
#                                      checks (a plain wine run inside
#                                      scripts/audio-env.sh, judged by its
#                                      exit status)
#
# Prints "ok"/"not ok" per case; exits 1 when any case is not as expected.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
scripts="$(cd "$here/../../scripts" && pwd -P)"
mode="${1:?usage: rig_check.sh tests|e2e EXE [RUNNER...]}"
exe="${2:?usage: rig_check.sh tests|e2e EXE [RUNNER...]}"
shift 2
runner=("$@")

passed=0
failed=0
out="$(mktemp /tmp/rig-check.XXXXXX)"
trap 'rm -f "$out"' EXIT

# expect CASE pass|fail TEXT COMMAND...: COMMAND's status is 0 for pass and
# non-zero for fail, and its output holds TEXT.
expect() {
  local name="$1" want="$2" text="$3"
  shift 3
  "$@" --gtest_also_run_disabled_tests --gtest_filter="$name" >"$out" 2>&1
  local status=$?
  local got=fail
  [ "$status" = 0 ] && got=pass
  if [ "$got" = "$want" ] && grep -qaF -- "$text" "$out"; then
    echo "ok - $name: ${got}ed as expected (status $status)"
    passed=$((passed + 1))
  else
    echo "not ok - $name: expected to ${want} with \"$text\" in its output; status $status, output:"
    sed 's/^/    /' "$out" | tail -n 40
    failed=$((failed + 1))
  fi
}

fault="crash guard: unhandled exception 0xC0000005 (access violation)"
case "$mode" in
  tests)
    [ ${#runner[@]} -gt 0 ] || { echo "rig_check: no runner given" >&2; exit 2; }
    expect Rig.DISABLED_Passes pass "[  PASSED  ] 1 test" "${runner[@]}" "$exe"
    for name in Rig.DISABLED_PageFaultInTestBody Rig.DISABLED_PageFaultWhileAThreadWaits \
                Rig.DISABLED_PageFaultOnAnotherThread Rig.DISABLED_PageFaultWhileThePluginRuns \
                FaultInTearDown.DISABLED_PageFault; do
      expect "$name" fail "$fault" "${runner[@]}" "$exe"
    done
    expect Rig.DISABLED_ExceptionLeavesAThread fail \
      "crash guard: std::terminate called with an exception: thrown on purpose" "${runner[@]}" "$exe"
    expect Rig.DISABLED_Abort fail "crash guard: abort called" "${runner[@]}" "$exe"
    expect Rig.DISABLED_ExitZeroBeforeTheEnd fail "gtest-run: no closing summary" "${runner[@]}" "$exe"
    expect Rig.DISABLED_PageFaultWithoutTheGuard fail "gtest-run: the program crashed" "${runner[@]}" "$exe"
    # The prefix alone: with the automatic debugger off, Wine ends a crashed
    # process with a non-zero status (the exception's code). With the
    # debugger on, the status was 0 or 5 by chance: three runs.
    for _ in 1 2 3; do
      expect Rig.DISABLED_PageFaultWithoutTheGuard fail "wine: Unhandled page fault" wine "$exe"
    done
    ;;
  e2e)
    e2e=(bash "$scripts/run-e2e.sh")
    expect Rig.DISABLED_Passes pass "[  PASSED  ] 1 test" "${e2e[@]}" "$exe"
    expect Rig.DISABLED_PageFaultWhileThePluginRuns fail "$fault" "${e2e[@]}" "$exe"
    expect Rig.DISABLED_ExceptionLeavesAThread fail \
      "crash guard: std::terminate called with an exception: thrown on purpose" "${e2e[@]}" "$exe"
    expect Rig.DISABLED_ExitZeroBeforeTheEnd fail "gtest-run: no closing summary" "${e2e[@]}" "$exe"
    expect Rig.DISABLED_PageFaultWithoutTheGuard fail "gtest-run: the program crashed" "${e2e[@]}" "$exe"
    # The tool's checks run wine directly in the audio environment and judge
    # by exit status: a crash there must not end with 0.
    expect Rig.DISABLED_PageFaultWithoutTheGuard fail "wine: Unhandled page fault" \
      bash "$scripts/audio-env.sh" run wine "$exe"
    ;;
  *)
    echo "rig_check: unknown mode $mode" >&2
    exit 2
    ;;
esac
echo "rig_check $mode: $passed as expected, $failed not"
[ "$failed" = 0 ]
