#!/usr/bin/env bash
# Checks that every package list the scripts install resolves on each Debian
# release the project runs on (12 bookworm and 13 trixie) and each
# architecture (amd64, and arm64 and armhf as on a Raspberry Pi), whichever
# this machine has: a name that only one release or architecture has stops
# the script at its first step on the other. The scripts are asked as if on
# each architecture (a dpkg that answers --print-architecture with it), and
# clang's runtime, which scripts/test and scripts/fuzz name after the clang
# they installed, is resolved for the clang that each release's list brings.
#
# The scripts run from a copy of the repository's scripts whose
# install-packages records what it is asked for and fails, so nothing is
# installed or built; then apt-get resolves each recorded list (a simulated
# install on an empty system) against each release's suites in the archive,
# with a private apt configuration, state and cache in a temporary folder:
# the machine's own apt setup is neither read nor changed. Needs the network
# to the Debian archive (deb.debian.org; KELPO_DEBIAN_ARCHIVE names another
# mirror of it).
#
# Usage: test-machines/tests/package_lists_test.sh [RELEASE...]   (default: bookworm trixie)
# Ends with "N passed, N failed".
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../tests/script_checks.sh"

releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)
archive=${KELPO_DEBIAN_ARCHIVE:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
installs=$work/installs
copy_scripts_recording_installs "$here/../.." "$work/repo" "$installs"

# dpkg as on architecture $fake_arch, for the scripts' look at the machine.
mkdir -p "$work/bin"
printf '%s\n' '#!/bin/sh' \
  '[ "$1" != --print-architecture ] || { echo "$fake_arch"; exit 0; }' \
  'exec /usr/bin/dpkg "$@"' >"$work/bin/dpkg"
chmod +x "$work/bin/dpkg"

# ---- What each script asks for on architecture $1: "ARCH SCRIPT ARGS:
# PACKAGES" lines.
arches=(amd64 arm64 armhf)
lists=()
record() {
  local arch=$1 script=$2
  shift 2
  : >"$installs"
  env -u DISPLAY PATH="$work/bin:$PATH" fake_arch="$arch" KELPO_I386_CACHE="$work/i386-cache" \
    "$work/repo/$script" "$@" >"$work/out" 2>&1 </dev/null || true
  if [ ! -s "$installs" ]; then
    problems+=("$arch $script $* installed nothing before it stopped: $(tail -n 2 "$work/out")")
  fi
  local line
  while read -r line; do
    lists+=("$arch $script${*:+ $*}: $line")
  done <"$installs"
}
for arch in "${arches[@]}"; do
  record "$arch" scripts/test
  record "$arch" scripts/test --quick
  record "$arch" scripts/run
  record "$arch" scripts/demo
  record "$arch" scripts/bench
  record "$arch" scripts/fuzz
done
# The Windows builds, the i386 root and the i386 VM are made on x86-64
# machines only.
record amd64 scripts/build-windows --tests
if [ "$(id -u)" -eq 0 ]; then
  record amd64 test-machines/i386-root make
  record amd64 test-machines/i386-vm image
fi
report "each script names what it installs before it installs it"

# ---- A private apt for release $1 and architecture $2: its suite and
# updates, with an empty dpkg status (nothing installed).
apt_for() {
  local release=$1 arch=$2 dir=$work/apt-$1-$2
  mkdir -p "$dir/etc/sources.list.d" "$dir/etc/preferences.d" "$dir/etc/apt.conf.d" \
    "$dir/state/lists/partial" "$dir/cache/archives/partial"
  : >"$dir/status"
  cat >"$dir/etc/sources.list" <<EOF
deb [signed-by=$keyring] $archive $release main
deb [signed-by=$keyring] $archive $release-updates main
EOF
  cat >"$dir/apt.conf" <<EOF
Dir::Etc "$dir/etc";
Dir::Etc::SourceList "$dir/etc/sources.list";
Dir::Etc::SourceParts "$dir/etc/sources.list.d";
Dir::Etc::Parts "$dir/etc/apt.conf.d";
Dir::Etc::PreferencesParts "$dir/etc/preferences.d";
Dir::State "$dir/state";
Dir::State::status "$dir/status";
Dir::Cache "$dir/cache";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
APT::Install-Recommends "false";
Acquire::Languages "none";
Debug::NoLocking "true";
APT::Sandbox::User "$(id -un)";
EOF
  echo "$dir/apt.conf"
}

for release in "${releases[@]}"; do
  for arch in "${arches[@]}"; do
    conf=$(apt_for "$release" "$arch")
    if ! APT_CONFIG=$conf apt-get update -q >"$work/update" 2>&1 ||
      grep -q '^[WE]:' "$work/update"; then
      problems+=("the archive's $release $arch lists could not be read: $(grep '^[WE]:' "$work/update" | head -n 3)")
      report "the package lists resolve on $release $arch"
      continue
    fi
    count=0
    for list in "${lists[@]}"; do
      [ "${list%% *}" = "$arch" ] || continue
      count=$((count + 1))
      read -r -a packages <<<"${list#*: }"
      if ! APT_CONFIG=$conf apt-get install -s -q "${packages[@]}" >"$work/resolve" 2>&1; then
        problems+=("${list%%: *}: $(grep -E '^E:|has no installation candidate|but it is not' \
          "$work/resolve" | head -n 3 | tr '\n' ' ')")
        continue
      fi
      # clang's runtime, as clang_runtime_package names it for the clang installed.
      clang=$(awk '$1 == "Inst" && $2 ~ /^clang-[0-9]+$/ { sub(/^clang-/, "", $2); print $2; exit }' \
        "$work/resolve")
      [ -n "$clang" ] || continue
      if ! APT_CONFIG=$conf apt-get install -s -q "libclang-rt-$clang-dev" >"$work/resolve" 2>&1; then
        problems+=("${list%%: *}, clang's runtime: $(grep -E '^E:|has no installation candidate' \
          "$work/resolve" | head -n 3 | tr '\n' ' ')")
      fi
    done
    report "the package lists resolve on $release $arch ($count lists)"
  done
done

summary
