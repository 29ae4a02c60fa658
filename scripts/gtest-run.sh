#!/usr/bin/env bash
# Runs a GoogleTest program and lets it pass only when it ran to its end:
#
#   gtest-run.sh PROGRAM [ARGS...]      e.g. gtest-run.sh wine tests.exe --gtest_filter=A.B
#
# Fails (status 1, or the program's own non-zero status) when
#   - the program exits with a status other than 0;
#   - its output lacks GoogleTest's closing summary ("[==========] N tests
#     from M test suites ran."), which it prints only after the last test
#     and the environments' teardown: a process that ended early, even with
#     status 0, never printed it;
#   - its output shows a crash: the crash guard's line, Wine's report of an
#     unhandled exception, or libstdc++'s "terminate called".
# Output (standard error merged into standard output) passes through as it
# comes. A listing (--gtest_list_tests) is passed through unchecked.
#
# The test tiers run every GoogleTest program through this script: the
# behaviour and boundary tests as their ctest emulator, the end-to-end
# program through scripts/run-e2e.sh.
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: gtest-run.sh PROGRAM [ARGS...]" >&2; exit 2; }

for arg in "$@"; do
  case "$arg" in --gtest_list_tests*) exec "$@" ;; esac
done

log="$(mktemp /tmp/gtest-run.XXXXXX)"
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

crash="$(grep -m 3 -aE 'crash guard: |wine: Unhandled|^Unhandled exception: |terminate called' "$log")"
if [ -n "$crash" ]; then
  echo "gtest-run: the program crashed (exit status $status):"
  printf '    %s\n' "$crash"
  [ "$status" = 0 ] && status=1
  exit "$status"
fi
if [ "$status" != 0 ]; then
  echo "gtest-run: exit status $status"
  exit "$status"
fi
if ! grep -qaE '^\[==========\] [0-9]+ tests? from [0-9]+ test (suite|case)s? ran\.' "$log"; then
  echo "gtest-run: no closing summary: the program ended before its last test finished (exit status 0)"
  exit 1
fi
exit 0
