#!/usr/bin/env bash
# Checks that the Windows libraries' cache folder (scripts/windows-deps.sh)
# is named after the recipe, not the file: a copy of the file with comments
# added, whole-line and trailing, gives the same name, so the libraries built
# once are kept; a changed configure option or version gives another.
#
# Usage: tests/windows_deps_test.sh   Ends with "N passed, N failed".
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/script_checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp -a "$here/../cmake" "$work/cmake"

# The recipe's hash of windows-deps.sh as changed by sed script $1, for
# architecture $2.
recipe_hash() {
  sed -e "$1" "$here/../scripts/windows-deps.sh" >"$work/scripts/windows-deps.sh"
  bash -c 'source "$1"; windows_deps_arch "$2"; windows_deps_recipe | sha256sum' - \
    "$work/scripts/windows-deps.sh" "$2"
}

for arch in x86_64 i686; do
  original=$(recipe_hash '' "$arch")
  # Case, sed script, whether the hash must stay.
  while IFS='|' read -r name edit same; do
    if [ "$same" = yes ]; then
      check "$name" "$(recipe_hash "$edit" "$arch")" "$original"
    elif [ "$(recipe_hash "$edit" "$arch")" = "$original" ]; then
      problems+=("$name: the hash stayed")
    fi
    report "$arch: $name"
  done <<'CASES'
comment lines added|s/^windows_build_zlib() {/# A new comment.\n  # Indented too.\n&/|yes
trailing comment added|s/^\(  echo "    configuring"\)$/\1 # said while configuring/|yes
comment line changed|s/^# The recipes: each.*/# The recipes, reworded./|yes
configure option changed|s/-DPNG_TESTS=OFF/-DPNG_TESTS=ON/|no
upstream version changed|s/\[zlib\]=1.2.13/[zlib]=1.2.14/|no
CASES
done
summary
