#!/usr/bin/env bash
# Fails when a source file includes a part of the tree that its own part may
# not use. The rules are not kept here but read from docs/architecture.md,
# "Parts and layers":
#   - the layer table: a line "  N   src/FOLDER   ..." gives a folder of the
#     plug-in its layer; a folder may include only folders of lower layers
#     (and its own), the host header and the RAII owners;
#   - the parts table: a line "  PART   uses: PART PART ..." names every
#     other part and what it may include besides itself ("src": any folder
#     of the plug-in; "-": nothing).
# Every folder with sources must belong to a part. An include is read by its
# first path element ("core/x.h": src/core; "fake/x.h": tests/fake, ...); one
# without a folder is the file's own part.
#
#   check-layers.sh [REPO_DIR]   (default: the repository of this script)
set -uo pipefail
repo="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)}"
doc="$repo/docs/architecture.md"
[ -f "$doc" ] || { echo "check-layers: $doc is missing"; exit 1; }

declare -A layer uses
while read -r n folder; do layer[$folder]=$n; done < <(
  sed -nE 's#^ +([0-9]+) +src/([a-z_]+) .*#\1 \2#p' "$doc")
while read -r part list; do uses[$part]=$list; done < <(
  sed -nE 's#^ +([a-z0-9_/]+) +uses: *(.*)$#\1 \2#p' "$doc")
[ "${#layer[@]}" -gt 0 ] && [ "${#uses[@]}" -gt 0 ] ||
  { echo "check-layers: no layer or parts table in $doc"; exit 1; }

# Where an include's first path element lives (the include roots of the
# CMake targets).
part_of_include() {
  case "$1" in
    sound_backend.h) echo include ;;
    raii/*) echo lib/raii ;;
    procfig/*) echo lib/procfig ;;
    crashguard/*) echo lib/crashguard ;;
    fake/*) echo tests/fake ;;
    support/*) echo tests/support ;;
    behaviour/*) echo tests/behaviour ;;
    e2e/*) echo tests/e2e ;;
    signal/*) echo tools/signal ;;
    refhost/*) echo tools/refhost ;;
    */*) echo "src/${1%%/*}" ;;
    *) echo self ;;
  esac
}

# The part a folder of the tree belongs to: the longest named part that
# holds it.
part_of_folder() {
  local folder="$1" best="" p parts=("${!uses[@]}")
  for p in "${!layer[@]}"; do parts+=("src/$p"); done
  for p in "${parts[@]}"; do
    case "$folder/" in "$p"/*) [ "${#p}" -gt "${#best}" ] && best="$p" ;; esac
  done
  echo "$best"
}

allowed() {  # PART USED
  local part="$1" used="$2"
  [ "$used" = "$part" ] || [ "$used" = self ] && return 0
  if [ "${part#src/}" != "$part" ]; then
    local own="${part#src/}"
    case "$used" in
      include | lib/raii) return 0 ;;
      src/*) [ -n "${layer[${used#src/}]+set}" ] &&
               [ "${layer[${used#src/}]}" -lt "${layer[$own]}" ] && return 0 ;;
    esac
    return 1
  fi
  local u
  for u in ${uses[$part]}; do
    [ "$u" = "$used" ] && return 0
    [ "$u" = src ] && [ "${used#src/}" != "$used" ] && return 0
  done
  return 1
}

status=0
cd "$repo" || exit 1
while IFS= read -r folder; do
  part="$(part_of_folder "$folder")"
  if [ -z "$part" ]; then
    echo "check-layers: $folder has sources but no part; add it to docs/architecture.md"
    status=1
    continue
  fi
  while IFS=: read -r file line included; do
    used="$(part_of_include "$included")"
    if [ "${used#src/}" != "$used" ] && [ -z "${layer[${used#src/}]+set}" ]; then
      echo "check-layers: $file:$line includes $included, of no known part"
      status=1
    elif ! allowed "$part" "$used"; then
      echo "check-layers: $file:$line: $part may not include $included ($used)"
      status=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$folder"/*.h "$folder"/*.c \
             "$folder"/*.cpp 2>/dev/null |
           sed -E 's/^([^:]+):([0-9]+):.*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1:\2:\3/')
done < <(for top in src include lib tools bench tests; do
           [ -d "$top" ] && find "$top" -type f \( -name '*.h' -o -name '*.c' -o -name '*.cpp' \) -printf '%h\n'
         done | sort -u)
[ "$status" = 0 ] &&
  echo "check-layers: every include of $repo keeps to the parts and layers of docs/architecture.md"
exit "$status"
