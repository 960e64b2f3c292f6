#!/usr/bin/env bash
# Checks that every package list the scripts install resolves on each Debian
# release the project runs on (12 bookworm and 13 trixie), whichever release
# this machine has: a name that only one release has stops the script at its
# first step on the other.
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
# Usage: tests/package_lists_test.sh [RELEASE...]   (default: bookworm trixie)
# Ends with "N passed, N failed".
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/script_checks.sh"

releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)
archive=${KELPO_DEBIAN_ARCHIVE:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo"
cp -a "$here/../scripts" "$work/repo/scripts"
installs=$work/installs
cat >"$work/repo/scripts/install-packages" <<EOF
#!/bin/sh
echo "\$*" >>"$installs"
echo "install-packages: stopped here by the test" >&2
exit 1
EOF

# ---- What each script asks for: "SCRIPT ARGS: PACKAGES" lines.
lists=()
record() {
  local script=$1
  shift
  : >"$installs"
  env -u DISPLAY KELPO_I386_CACHE="$work/i386-cache" "$work/repo/scripts/$script" "$@" \
    >"$work/out" 2>&1 </dev/null || true
  if [ ! -s "$installs" ]; then
    problems+=("scripts/$script $* installed nothing before it stopped: $(tail -n 2 "$work/out")")
  fi
  local line
  while read -r line; do
    lists+=("scripts/$script${*:+ $*}: $line")
  done <"$installs"
}
record test
record test --quick
record run
record demo
record bench
record fuzz
record build-windows --tests
if [ "$(id -u)" -eq 0 ]; then
  record i386-machine image
fi
report "each script names what it installs before it installs it"

# ---- A private apt for release $1: its suite and updates, for this machine's
# architecture, with an empty dpkg status (nothing installed).
apt_for() {
  local release=$1 dir=$work/apt-$1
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
  conf=$(apt_for "$release")
  if ! APT_CONFIG=$conf apt-get update -q >"$work/update" 2>&1 ||
    grep -q '^[WE]:' "$work/update"; then
    problems+=("the archive's $release lists could not be read: $(grep '^[WE]:' "$work/update" | head -n 3)")
    report "the package lists resolve on $release"
    continue
  fi
  for list in "${lists[@]}"; do
    read -r -a packages <<<"${list#*: }"
    if ! APT_CONFIG=$conf apt-get install -s -q "${packages[@]}" >"$work/resolve" 2>&1; then
      problems+=("${list%%: *}: $(grep -E '^E:|has no installation candidate|but it is not' \
        "$work/resolve" | head -n 3 | tr '\n' ' ')")
    fi
  done
  report "the package lists resolve on $release ($arch, ${#lists[@]} lists)"
done

summary
