#!/usr/bin/env bash
# Checks that the Windows libraries' cache folder (scripts/windows-deps.sh)
# is named after the recipe, not the file: a copy of the file with comments
# added, whole-line and trailing, gives the same name, so the libraries built
# once are kept; a changed configure option or version gives another. And
# that their source packages come from the release the recipe names, from
# the machine's mirror whatever release its sources name, through an apt of
# their own in the cache folder that leaves the machine's apt setup alone.
#
# Usage: test-machines/tests/windows_deps_test.sh   Ends with "N passed, N failed".
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../tests/script_checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/test-machines"
cp -a "$here/../../cmake" "$work/cmake"
cp "$here/../debian-root.sh" "$work/test-machines/"
cp "$here/../../scripts/lib.sh" "$work/scripts/"

# The recipe's hash of windows-deps.sh as changed by sed script $1, for
# architecture $2.
recipe_hash() {
  sed -e "$1" "$here/../../scripts/windows-deps.sh" >"$work/scripts/windows-deps.sh"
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

# ---- The source packages' entries: the recipe's release (Debian 12) from the
# machine's mirror. Case, the machine's deb entries (a one-line sources.list,
# lines split at ";"), the mirror wanted ("" for none at all).
while IFS='|' read -r name entries mirror; do
  rm -rf "$work/apt"
  mkdir -p "$work/apt"
  [ -z "$entries" ] || tr ';' '\n' <<<"$entries" >"$work/apt/sources.list"
  got=$(bash -c 'source "$1"; debian_apt_etc=$2; windows_apt_sources "$windows_deps_release"' - \
    "$here/../../scripts/windows-deps.sh" "$work/apt" 2>&1 | sed 's/\[signed-by=[^]]*\] //') || true
  check "the entries" "$got" "deb-src $mirror bookworm main
deb-src $mirror bookworm-updates main"
  report "sources: $name"
done <<'CASES'
a Debian 13 machine|deb http://ftp.fr.debian.org/debian trixie main;deb http://security.debian.org/debian-security trixie-security main|http://ftp.fr.debian.org/debian
a Debian 12 machine|deb [signed-by=/k.gpg] http://mirror.example/debian bookworm main;deb http://mirror.example/debian bookworm-updates main|http://mirror.example/debian
no Debian entries||http://deb.debian.org/debian
CASES

# ---- The apt of the source packages keeps to the cache folder: its
# sources, lists and downloads are there, the machine's /etc/apt is
# unchanged, and the lists are read once. apt-get is a stand-in that records
# how it was run; its reading of the machine's sources (indextargets, which
# changes nothing) is not a run of the sources' apt.
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<EOF
#!/bin/sh
echo "APT_CONFIG=\$APT_CONFIG \$*" >>"$work/apt-get.calls"
EOF
chmod +x "$work/bin/apt-get"
before=$(ls -lR --time-style=full-iso /etc/apt 2>&1)
for run in 1 2; do
  PATH=$work/bin:$PATH KELPO_WINDOWS_CACHE=$work/cache bash -c 'set -e; source "$1"
    windows_deps_sources' - "$here/../../scripts/windows-deps.sh" >/dev/null 2>"$work/err" ||
    problems+=("run $run failed: $(cat "$work/err")")
done
apt_dir=$work/cache/apt-bookworm
check "apt-get's runs" "$(grep -v ' indextargets ' "$work/apt-get.calls" 2>/dev/null)" \
  "APT_CONFIG=$apt_dir/apt.conf update -q"
for item in Dir::Etc::SourceList/f Dir::Etc::SourceParts/d Dir::State/d Dir::Cache/d; do
  got=$(APT_CONFIG=$apt_dir/apt.conf apt-config shell value "$item" 2>&1 | sed "s/^value='//; s/'$//")
  [[ $got == "$apt_dir/"* ]] || problems+=("${item%/*} is $got")
done
grep -q '^deb-src .* bookworm main$' "$apt_dir/sources.list" 2>/dev/null ||
  problems+=("no bookworm entry in $apt_dir/sources.list")
check "/etc/apt" "$(ls -lR --time-style=full-iso /etc/apt 2>&1)" "$before"
report "the source packages' apt is in the cache folder alone"
summary
