#!/usr/bin/env bash
# Checks that the demo test holds whatever the user keeps in _Data: it runs
# the demo test (tests/demo_test.sh, with scripts/demo) from a copy of the
# repository's scripts whose _Data holds another picture at Kelpo.jpg, of
# another size and colour, and a saved example.jpg, and from one with no
# _Data at all. The test must pass in both, leave that _Data as it was (the
# files' bytes, sizes, modes and times, and the folder's), and make none.
#
# Usage: tests/demo_data_test.sh BUILD_DIR   Ends with "N passed, N failed".
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/script_checks.sh"
build=$(realpath "${1:?usage: tests/demo_data_test.sh BUILD_DIR}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of what the demo test runs, in folder $1: the scripts and the test.
copy_tree() {
  mkdir -p "$1/tests"
  cp -a "$here/../scripts" "$1/scripts"
  cp -a "$here/demo_test.sh" "$1/tests/"
}

# What can change in folder $1: each entry's name, type, size, mode and
# modification time, and each file's checksum.
state_of() {
  (cd "$1" && find . -printf '%p %y %s %m %T@\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

# Runs the demo test of the copy in $1; its output goes to $1.log.
demo_test_passes() {
  if ! "$1/tests/demo_test.sh" "$build" >"$1.log" 2>&1; then
    problems+=("the demo test failed: $(tail -n 3 "$1.log" | tr '\n' ' ')")
  fi
}

tree=$work/other-picture
copy_tree "$tree"
mkdir "$tree/_Data"
convert -size 640x360 xc:'rgb(60,160,90)' "$tree/_Data/Kelpo.jpg"
convert -size 64x48 xc:'rgb(200,200,40)' "$tree/_Data/example.jpg"
touch -d '2001-02-03 04:05:06' "$tree/_Data/Kelpo.jpg" "$tree/_Data/example.jpg" "$tree/_Data"
before=$(state_of "$tree/_Data")
demo_test_passes "$tree"
after=$(state_of "$tree/_Data")
[ "$after" = "$before" ] ||
  problems+=("_Data changed: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | tr '\n' ' ')")
report "another picture at _Data/Kelpo.jpg"

tree=$work/no-data
copy_tree "$tree"
demo_test_passes "$tree"
[ ! -e "$tree/_Data" ] || problems+=("the test made _Data: $(ls -A "$tree/_Data" | tr '\n' ' ')")
report "no _Data"

summary
