#!/usr/bin/env bash
# The test command: on a fresh Debian 12 machine (root, no sound card, no
# display needed) it installs what is missing, builds with the mingw preset,
# makes (or reuses) the Debian 13 root for the Wine 10 run, and runs every
# test: behaviour and boundary tiers on the machine's Wine, the end-to-end
# tier on Wine 8 (here) and Wine 10 (in the root). Then it builds with the
# clang preset (build/clang) and runs its behaviour tests, so that code only
# one of the two compilers accepts fails here. Exits non-zero on any failure.
#
# Environment:
#   BUILD_DIR          build folder (default build/mingw, the preset's)
#   WAS_SKIP_DEBIAN13  1: do not make the Debian 13 root (e2e_wine10 then
#                      reports SKIPPED unless a root is already there)
#   CTEST_ARGS         extra ctest arguments, e.g. "-L e2e" (not for the
#                      clang build)
#   WAS_SKIP_CLANG     1: no clang build
set -euo pipefail
# Wine maps its shared user data at a fixed address. With address-space
# randomisation a new Wine process now and then finds that address taken
# and ends at once with status 1, before any test ran ("failed to map the
# shared user data", printed only when Wine's err channel is on): about 1
# in 400 starts on a busy machine. The whole run, and so every Wine process
# in it, starts without randomisation where the machine allows it.
if [ -z "${WAS_NO_ASLR:-}" ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  WAS_NO_ASLR=1 exec setarch "$(uname -m)" -R bash "${BASH_SOURCE[0]}" "$@"
fi
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$WAS_REPO"
was_build_dir
export BUILD_DIR

timings=()
step() {
  local name="$1" start=$SECONDS
  shift
  echo "==> $name"
  "$@"
  timings+=("$(printf '%-22s %4d s' "$name" $((SECONDS - start)))")
}
report() {
  local status=$?
  echo "==> timings"
  local line
  for line in "${timings[@]}"; do echo "    $line"; done
  echo "    total                  $((SECONDS)) s"
  [ "$status" = 0 ] && echo "==> test.sh: success" || echo "==> test.sh: FAILED (status $status)"
}
trap report EXIT

step "install-deps" bash scripts/install-deps.sh
step "configure" cmake --preset mingw -B "$BUILD_DIR"
step "build" cmake --build "$BUILD_DIR"
if [ "${WAS_SKIP_DEBIAN13:-0}" != 1 ]; then
  step "debian13-root ensure" bash scripts/debian13-root.sh ensure
fi

# shellcheck disable=SC2206
extra=(${CTEST_ARGS:-})
if [ "$BUILD_DIR" = "$WAS_REPO/$WAS_BUILD_DIR_DEFAULT" ]; then
  step "ctest" ctest --preset mingw "${extra[@]}"
else
  # The preset's settings for another build folder: the end-to-end tests
  # after the others, as many at once as the slots that CMake wrote into
  # ctest-resources.json.
  slots="$(sed -n 's/.*"slots": *\([0-9]*\).*/\1/p' "$BUILD_DIR/ctest-resources.json")"
  run_ctest() {
    env WINEPREFIX="$BUILD_DIR/wineprefix" WINEDEBUG="$WAS_WINEDEBUG" \
      WINEDLLOVERRIDES="$WAS_WINEDLLOVERRIDES" \
      ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 600 "$@" "${extra[@]}"
  }
  step "ctest" run_ctest -j8 -LE e2e
  step "ctest e2e" run_ctest -j"${slots:-1}" -L e2e
fi

if [ "${WAS_SKIP_CLANG:-0}" != 1 ]; then
  step "clang build" bash -c 'cmake --preset clang && cmake --build --preset clang'
  step "clang behaviour" ctest --preset clang
fi
