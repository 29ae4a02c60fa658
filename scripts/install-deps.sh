#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, and only
# what is missing: the MinGW-w64 cross compilers (posix threads), clang and
# lld (the second build, on the MinGW-w64 GCC's libraries), CMake,
# Ninja, GoogleTest's sources, Wine, PulseAudio with its command-line
# clients, sox, libsndfile's sndfile-info and Python (the tool's WAV files
# and JSON output are checked with other programs' readers), espeak-ng (the
# voice demo's sentence), rsvg-convert (the tool's tests render the demo's
# picture), and debootstrap for the Debian 13 root of the Wine 10 tests.
# `apt-get update` runs once, and only when something is missing. Root
# (or sudo).
set -euo pipefail

PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  clang lld
  cmake ninja-build googletest
  wine wine64
  pulseaudio pulseaudio-utils sox sndfile-programs python3
  espeak-ng librsvg2-bin
  # The Debian 13 root: debootstrap checks the archive's signatures with
  # gpgv and the keyring; unshare, flock and setsid come with util-linux.
  debootstrap gpgv debian-archive-keyring util-linux
)

missing=()
for package in "${PACKAGES[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)"
  [ "$status" = "install ok installed" ] || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

sudo=()
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root (missing: ${missing[*]})" >&2; exit 1; }
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
