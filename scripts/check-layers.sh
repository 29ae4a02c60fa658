#!/usr/bin/env bash
# Fails when a file under src/ includes a folder of its own layer or a
# higher one (other than its own folder). The layers, lowest first: a
# folder may use only the folders of lower layers.
#
#   check-layers.sh [SRC_DIR]   (default: src/ beside this script)
set -uo pipefail
src="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../src" && pwd -P)}"

declare -A layer=(
  [core]=0
  [device]=1 [discovery]=1
  [echo]=2 [playback]=2 [teardown]=2
  [capture]=3
  [backend]=4
  [plugin]=5
)

status=0
for dir in "$src"/*/; do
  folder="$(basename "$dir")"
  if [ -z "${layer[$folder]+set}" ]; then
    echo "check-layers: src/$folder has no layer; add it to ${BASH_SOURCE[0]}"
    status=1
    continue
  fi
  while IFS=: read -r file line used; do
    [ "$used" = "$folder" ] && continue
    if [ -z "${layer[$used]+set}" ]; then
      echo "check-layers: ${file#"$src"/}:$line includes unknown folder $used"
      status=1
    elif [ "${layer[$used]}" -ge "${layer[$folder]}" ]; then
      echo "check-layers: ${file#"$src"/}:$line: $folder (layer ${layer[$folder]}) includes $used (layer ${layer[$used]})"
      status=1
    fi
  done < <(grep -rnoE '^#include "[a-z_]+/' "$dir" | sed -E 's/#include "([a-z_]+)\/$/\1/')
done
[ "$status" = 0 ] && echo "check-layers: every include in $src points to a lower layer"
exit "$status"
