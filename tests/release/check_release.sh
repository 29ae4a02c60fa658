#!/usr/bin/env bash
# The release ZIP as a host developer gets it:
#
#   check_release.sh --build DIR --version X.Y.Z --symbols pdb|dwarf
#                    --boundary-tests EXE --wine WINE
#
# makes the ZIP from the build folder DIR (cpack, into a folder of its own),
# checks it against its SHA-256 sums file, unpacks it into an empty folder
# and checks, against what it unpacked:
#   - the tree: exactly the files a release holds;
#   - the version: in the file name, the DLL's version resource and
#     `wasrefhost --version`;
#   - the symbols: the DLL has no debug sections; an address inside an
#     exported function, taken from its export table, resolves to that
#     function with the symbols file beside it, and not without it;
#   - the boundary tests (EXE, copied beside the unpacked DLL, which it
#     loads by name) and `wasrefhost list`, which loads it by name too.
# Exits 0 when all hold; otherwise prints what did not and exits 1.
# --symbols pdb checks a clang build's ZIP (its PDB with llvm-symbolizer)
# by hand; ctest runs it on the GCC build's, the release.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
repo="$(cd "$here/../.." && pwd -P)"
build="" version="" symbols="" boundary="" wine=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2" ;;
    --version) version="$2" ;;
    --symbols) symbols="$2" ;;
    --boundary-tests) boundary="$2" ;;
    --wine) wine="$2" ;;
    *) echo "check_release.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift 2
done
for value in build version symbols boundary wine; do
  [ -n "${!value}" ] || { echo "check_release.sh: --$value is missing" >&2; exit 2; }
done

failures=0
fail() { echo "release: FAILED: $*"; failures=$((failures + 1)); }
ok() { echo "release: ok: $*"; }

work="$(mktemp -d /tmp/was-release.XXXXXX)"
trap 'rm -rf "$work"' EXIT
name="windowsaudiosession-$version-win64"

# Made and summed.
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "release: FAILED: cpack"
  exit 1
fi
zip="$work/package/$name.zip"
[ -f "$zip" ] || { ls -l "$work/package"; echo "release: FAILED: no $name.zip"; exit 1; }
if (cd "$work/package" && sha256sum --strict -c "$name.zip.sha256"); then
  ok "$name.zip matches $name.zip.sha256"
else
  fail "$name.zip against $name.zip.sha256"
fi

# Unpacked into an empty folder.
mkdir "$work/unpacked"
unzip -q "$zip" -d "$work/unpacked"
root="$work/unpacked/$name"
bin="$root/bin"
dll="$bin/windowsaudiosession_win64.dll"
case "$symbols" in
  pdb) symbols_file=windowsaudiosession_win64.pdb ;;
  dwarf) symbols_file=windowsaudiosession_win64.dll.debug ;;
  *) echo "check_release.sh: --symbols pdb|dwarf" >&2; exit 2 ;;
esac
expected="$(printf '%s\n' \
  "$name/bin/$symbols_file" \
  "$name/bin/wasrefhost.exe" \
  "$name/bin/windowsaudiosession_win64.dll" \
  "$name/include/sound_backend.h" \
  "$name/lib/windowsaudiosession_win64.def" \
  "$name/share/doc/windowsaudiosession/README.md" \
  "$name/share/doc/windowsaudiosession/wasrefhost.md" | sort)"
actual="$(cd "$work/unpacked" && find . -type f | sed 's|^\./||' | sort)"
if [ "$actual" = "$expected" ]; then
  ok "the tree holds the $(wc -l <<<"$expected") files of a release"
else
  fail "the tree differs from a release's (< expected, > unpacked):"
  diff <(echo "$expected") <(echo "$actual") || true
fi
[ -f "$dll" ] || { echo "release: FAILED: no DLL in the ZIP"; exit 1; }

# One version.
IFS=. read -r major minor patch <<<"$version"
resource="$(x86_64-w64-mingw32-windres -i "$dll" -O rc 2>&1 || true)"
if grep -q "FILEVERSION $major, $minor, $patch, 0" <<<"$resource" &&
   grep -q "\"ProductVersion\", \"$version.0\"" <<<"$resource"; then
  ok "the DLL's version resource shows $version"
else
  fail "the DLL's version resource does not show $version:"
  grep -i version <<<"$resource" || true
fi
tool_version="$(cd "$bin" && "$wine" ./wasrefhost.exe --version 2>/dev/null | tr -d '\r')"
if [ "$tool_version" = "wasrefhost $version" ]; then
  ok "wasrefhost --version: $tool_version"
else
  fail "wasrefhost --version printed '$tool_version', not 'wasrefhost $version'"
fi
grep -q "$version" "$root/share/doc/windowsaudiosession/README.md" ||
  fail "the host README does not name $version"

# Symbols beside the DLL, none in it.
debug_sections="$(x86_64-w64-mingw32-objdump -h "$dll" | grep -c ' \.debug_' || true)"
[ "$debug_sections" = 0 ] || fail "the DLL carries $debug_sections debug sections"
headers="$(x86_64-w64-mingw32-objdump -p "$dll")"
if [ "$symbols" = pdb ]; then
  grep -q "pdb $symbols_file)" <<<"$headers" ||
    fail "the DLL does not name $symbols_file without a folder"
else
  x86_64-w64-mingw32-objdump -h "$dll" | grep -q '\.gnu_debuglink' ||
    fail "the DLL has no .gnu_debuglink"
fi
# The export table maps an ordinal index to an address ("[ i] +base[ n] RVA
# Export RVA") and a name to an ordinal index ("[ i] NAME").
function_name=kvosoundbackend_initialize
read -r base rva <<<"$(awk -v fn="$function_name" '
  /^ImageBase/ { base = $2 }
  /Export RVA$/ { line = $0; gsub(/[][]/, " ", line); split(line, f, " "); rva[f[1]] = f[4] }
  $NF == fn && /^[ \t]*\[/ { i = $0; sub(/^[^[]*\[ */, "", i); sub(/\].*/, "", i); found = i }
  END { if (found != "" && (found in rva)) print base, rva[found] }
' <<<"$headers")" || true
address=""
# Inside the function, as a crash address is.
[ -n "${rva:-}" ] && address="$(printf '0x%x' $((0x$base + 0x$rva + 4)))"
symbolize() {
  if [ "$symbols" = pdb ]; then
    llvm-symbolizer --obj="$1" "$address" | head -n 1
  else
    x86_64-w64-mingw32-addr2line -f -e "$1" "$address" | head -n 1
  fi
}
if [ -z "$address" ]; then
  fail "no $function_name in the DLL's export table"
else
  with="$(symbolize "$dll")"
  mkdir "$work/alone"
  cp "$dll" "$work/alone/"
  without="$(symbolize "$work/alone/windowsaudiosession_win64.dll")"
  if [ "$with" = "$function_name" ] && [ "$without" != "$function_name" ]; then
    ok "$address (in $function_name) resolves to $with with $symbols_file, to '$without' without"
  else
    fail "$address (in $function_name) resolves to '$with' with $symbols_file, to '$without' without"
  fi
fi

# The boundary tests and the reference host against the unpacked DLL.
cp "$boundary" "$bin/"
if (cd "$bin" && bash "$repo/scripts/gtest-run.sh" "$wine" ./"$(basename "$boundary")"); then
  ok "the boundary tests pass against the unpacked DLL"
else
  fail "the boundary tests against the unpacked DLL"
fi
list="$(cd "$bin" && "$wine" ./wasrefhost.exe list 2>&1 | tr -d '\r')" && status=0 || status=$?
echo "$list" | grep -v '^ALSA lib'
if [ "$status" = 0 ] && grep -q '^info: name "Windows Audio Session"' <<<"$list"; then
  ok "wasrefhost list (exit status 0)"
else
  fail "wasrefhost list (exit status $status)"
fi

[ "$failures" = 0 ] || { echo "release: $failures check(s) failed"; exit 1; }
echo "release: every check passed"
