#!/usr/bin/env bash
# A Debian 13 (trixie) root folder with Wine 10 and PulseAudio, in which the
# end-to-end tests run a second time on the newer Wine.
#
#   debian13-root.sh ensure        make the root unless it is already complete
#                                  (a complete one waits for no run)
#   debian13-root.sh run CMD...    run CMD inside it (exit 77 when it is missing)
#   debian13-root.sh status        exit 0 when the root is complete, else 1
#   debian13-root.sh clean         remove it
#
# The root lives outside the build folder so that it survives between runs:
# DEBIAN13_ROOT (default /var/cache/was-debian13). A root is complete once its
# marker file exists; the marker names the package set, so a root made for
# another set gets the missing packages installed. A half-made root (no
# marker) is removed and made anew.
#
# `run` mounts /proc, /dev, /dev/pts, /dev/shm and a fresh /tmp into the root and
# bind-mounts the repository at the same absolute path, then chroots. The
# mounts are made in a private mount namespace of their own (unshare), so
# they vanish with the command even when it is killed; a trap unmounts them
# as well. The command also gets a PID namespace of its own: whatever it
# leaves running is ended with it. Extra folders to bind (same path inside): DEBIAN13_BIND, separated
# by colons. Root only.
#
# Environment: DEBIAN13_ROOT, DEBIAN13_MIRROR (default
# http://deb.debian.org/debian), DEBIAN13_BIND.
set -euo pipefail

ROOT="${DEBIAN13_ROOT:-/var/cache/was-debian13}"
MIRROR="${DEBIAN13_MIRROR:-http://deb.debian.org/debian}"
SUITE=trixie
# What the end-to-end run needs inside: Wine 10, the PulseAudio server and
# its clients (pactl, parec, pacat); procps for pgrep/ps in diagnostics.
PACKAGES=(wine wine64 pulseaudio pulseaudio-utils procps)
MARKER="$ROOT/.was-debian13-complete"
LOCK="${ROOT%/}.lock"
SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)/$(basename "${BASH_SOURCE[0]}")"
REPO="$(dirname "$(dirname "$SELF")")"
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$SELF")/lib.sh"
# A SIGINT goes on to the command, which has this long to end before it is
# stopped (audio-env.sh inside stops its own command within 5 s and then
# tears down).
INTERRUPT_GRACE=60

log() { echo "debian13-root: $*" >&2; }
die() { log "$*"; exit 1; }

if [ "$(id -u)" != 0 ]; then
  log "must run as root (debootstrap, mount, chroot)"
  # A test run inside the root cannot happen here: it is skipped, not failed.
  [ "${1:-}" = run ] && exit 77
  exit 1
fi
mkdir -p "$(dirname "$ROOT")"

# A private mount namespace needs / to be a mount point; inside a plain
# chroot it is not, and the mounts are then made (and undone) in the
# current namespace instead.
private_mounts() { unshare --mount --propagation private true 2>/dev/null; }

wanted_marker() { printf '%s\n' "suite=$SUITE" "packages=${PACKAGES[*]}"; }

complete() { [ -f "$MARKER" ]; }

wine_version() {
  # shellcheck disable=SC2016  # a dpkg-query format, not shell
  chroot "$ROOT" dpkg-query -W -f='${Version}' wine 2>/dev/null || echo '?'
}

# Mount points at or below the root, deepest first, in this namespace.
mounts_below() {
  awk -v r="$ROOT" '{ gsub(/\\040/, " ", $2); if ($2 == r || index($2, r "/") == 1) print $2 }' \
    /proc/self/mounts | sort -r
}

unmount_all() {
  local m
  for m in $(mounts_below); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || log "could not unmount $m"
  done
}

remove_root() {
  unmount_all
  if [ -n "$(mounts_below)" ]; then
    die "mounts remain below $ROOT; not removing it"
  fi
  rm -rf --one-file-system "$ROOT"
}

# Runs CMD inside the root with /proc and /dev mounted, for the set-up steps.
# Called inside a private mount namespace.
setup_chroot() {
  mount -t proc proc "$ROOT/proc"
  mount --bind /dev "$ROOT/dev"
  mount --bind /dev/pts "$ROOT/dev/pts"
  chroot "$ROOT" "$@"
}

install_packages() {
  log "installing ${PACKAGES[*]} inside $ROOT"
  cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
  # No service may start inside the root while packages are installed.
  printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
  chmod 755 "$ROOT/usr/sbin/policy-rc.d"
  local t0=$SECONDS
  local private=()
  private_mounts && private=(unshare --mount --propagation private)
  "${private[@]}" bash "$SELF" __setup-inside || die "apt-get inside the root failed"
  log "apt-get inside the root took $((SECONDS - t0)) s"
}

make_root() {
  if [ -e "$ROOT" ]; then
    log "removing a half-made root at $ROOT"
    remove_root
  fi
  command -v debootstrap >/dev/null || die "debootstrap is not installed"
  log "debootstrap --variant=minbase $SUITE $ROOT (from $MIRROR)"
  local t0=$SECONDS
  # debootstrap mounts /proc and /sys inside the target itself: a namespace
  # of its own keeps those mounts from outliving an interrupted run.
  local private=()
  private_mounts && private=(unshare --mount --propagation private)
  if ! "${private[@]}" debootstrap --variant=minbase "$SUITE" "$ROOT" "$MIRROR" \
      >"${ROOT%/}.debootstrap.log" 2>&1; then
    tail -n 20 "${ROOT%/}.debootstrap.log" >&2 || true
    remove_root
    die "debootstrap failed (log: ${ROOT%/}.debootstrap.log)"
  fi
  log "debootstrap took $((SECONDS - t0)) s"
  if ! install_packages; then
    remove_root
    exit 1
  fi
}

cmd_ensure() {
  exec 9>"$LOCK"
  # A complete root is only looked at: shared, beside the runs of other
  # test commands (an exclusive lock would wait until all of them end).
  flock -s 9
  if complete && [ "$(cat "$MARKER")" = "$(wanted_marker)" ]; then
    log "reusing $ROOT (Wine $(wine_version))"
    return 0
  fi
  # Exclusive to change it; converting lets go of the shared lock first, so
  # the state is looked at again.
  flock 9
  if complete; then
    if [ "$(cat "$MARKER")" = "$(wanted_marker)" ]; then
      log "reusing $ROOT (Wine $(wine_version))"
      return 0
    fi
    rm -f "$MARKER"
    install_packages
  else
    make_root
  fi
  wanted_marker >"$MARKER"
  log "ready: $ROOT (Wine $(wine_version))"
}

# Inside the private namespace of `__setup-inside`.
cmd_setup_inside() {
  trap unmount_all EXIT
  setup_chroot /usr/bin/env DEBIAN_FRONTEND=noninteractive \
    sh -c "apt-get update -q && apt-get install -y -q --no-install-recommends ${PACKAGES[*]} && apt-get clean" \
    >"${ROOT%/}.apt.log" 2>&1 \
    || { tail -n 20 "${ROOT%/}.apt.log" >&2; return 1; }
}

cmd_run() {
  [ $# -gt 0 ] || die "run: no command given"
  exec 9>"$LOCK"
  # Shared: any number of runs at once; ensure and clean wait for them.
  flock -s 9
  if ! complete; then
    log "no complete Debian 13 root at $ROOT (make it with: $0 ensure)"
    exit 77
  fi
  # A PID namespace as well: when the command ends (or unshare is killed),
  # the kernel ends every process still running in it (a daemonised
  # PulseAudio, a wineserver), so nothing outlives the run. unshare runs as
  # a child: exec'd, it would block a SIGINT or SIGTERM meant for the
  # command.
  local inside=(bash "$SELF" __run-inside "$@")
  if private_mounts; then
    inside=(unshare --mount --propagation private --pid --fork --kill-child "${inside[@]}")
  else
    # Mounts in this namespace: one run at a time, and the trap undoes them.
    flock -x 9
    if unshare --pid --fork --kill-child true 2>/dev/null; then
      inside=(unshare --pid --fork --kill-child "${inside[@]}")
    fi
  fi
  was_trap_term "$INTERRUPT_GRACE"
  was_run "$INTERRUPT_GRACE" "${inside[@]}"
  exit "$was_status"
}

# Inside the private namespace of `__run-inside`.
cmd_run_inside() {
  # shellcheck disable=SC2317  # run by the trap
  cleanup() {
    was_stop_child 0 || true
    unmount_all
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  was_trap_term "$INTERRUPT_GRACE"
  mount -t proc proc "$ROOT/proc"
  mount --bind /dev "$ROOT/dev"
  mount --bind /dev/pts "$ROOT/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$ROOT/dev/shm"
  # A fresh /tmp for every run: nothing of an earlier run lingers there.
  mount -t tmpfs -o mode=1777,nosuid,nodev tmp "$ROOT/tmp"
  local binds=("$REPO") path
  IFS=: read -r -a extra <<<"${DEBIAN13_BIND:-}"
  for path in "${extra[@]}"; do [ -n "$path" ] && binds+=("$path"); done
  for path in "${binds[@]}"; do
    [ -d "$path" ] || die "cannot bind $path: not a folder"
    mkdir -p "$ROOT$path"
    mount --bind "$path" "$ROOT$path"
  done
  # The command starts in the same folder as here when that is bound.
  local dir=/
  for path in "${binds[@]}"; do
    case "$PWD/" in "$path"/*) dir="$PWD" ;; esac
  done
  # shellcheck disable=SC2016  # expanded by sh inside the root
  was_run "$INTERRUPT_GRACE" \
    chroot "$ROOT" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$dir" "$@" 9>&-
  exit "$was_status"
}

cmd_clean() {
  exec 9>"$LOCK"
  flock 9
  if [ -e "$ROOT" ]; then
    remove_root
    log "removed $ROOT"
  fi
  rm -f "${ROOT%/}.debootstrap.log" "${ROOT%/}.apt.log" "$LOCK"
}

case "${1:-}" in
  ensure) shift; cmd_ensure "$@" ;;
  run) shift; cmd_run "$@" ;;
  status) complete ;;
  clean) shift; cmd_clean "$@" ;;
  __setup-inside) shift; cmd_setup_inside ;;
  __run-inside) shift; cmd_run_inside "$@" ;;
  *) echo "usage: $0 ensure | run CMD... | status | clean" >&2; exit 2 ;;
esac
