#!/usr/bin/env bash
# Fails when the DLL's export list (src/plugin/windowsaudiosession_win64.def),
# the host header's list of entry points (SOUND_BACKEND_ENTRY_POINTS in
# include/sound_backend.h, in export order) and the entry points that
# src/plugin/entry_points.cpp defines are not the same names.
#
#   check-exports.sh [REPO_DIR]   (default: the repository of this script)
set -uo pipefail
repo="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)}"
def="$(sed -nE 's/^[[:space:]]+(kvosoundbackend_[A-Za-z0-9_]+)[[:space:]]*$/\1/p' \
         "$repo/src/plugin/windowsaudiosession_win64.def")"
header="$(sed -n '/^#define SOUND_BACKEND_ENTRY_POINTS(X)/,/^[^#]*[^\\]$/p' "$repo/include/sound_backend.h" |
            sed -nE 's/^[[:space:]]*X\(([A-Za-z0-9_]+),.*/kvosoundbackend_\1/p')"
defined="$(sed -nE 's/^[A-Za-z].*[ *](kvosoundbackend_[A-Za-z0-9_]+)\(.*/\1/p' \
             "$repo/src/plugin/entry_points.cpp" | sort)"
status=0
if [ -z "$header" ] || [ "$def" != "$header" ]; then
  echo "check-exports: the .def and SOUND_BACKEND_ENTRY_POINTS differ (name or order):"
  diff <(echo "$def") <(echo "$header")
  status=1
fi
if [ "$(echo "$def" | sort)" != "$defined" ]; then
  echo "check-exports: the .def and the definitions in entry_points.cpp differ:"
  diff <(echo "$def" | sort) <(echo "$defined")
  status=1
fi
[ "$status" = 0 ] && echo "check-exports: $(echo "$def" | wc -l) exports, the same in the .def, the header and entry_points.cpp"
exit "$status"
