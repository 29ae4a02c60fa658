# The end-to-end check scripts' report lines, sourced by them:
#   ok NAME                 "ok - NAME", counted in $passed
#   not_ok NAME [LINE...]   "not ok - NAME" and the lines indented, in $failed
passed=0
failed=0
ok() { echo "ok - $1"; passed=$((passed + 1)); }
not_ok() {
  echo "not ok - $1"
  shift
  local line
  for line in "$@"; do echo "    $line"; done
  failed=$((failed + 1))
}
