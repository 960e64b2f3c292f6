#!/usr/bin/env bash
# Tests the test machines' scripts in a plain chroot: a root whose / is no
# mount point, entered with chroot from a mount namespace whose mounts are
# shared (as a machine's / often is), with /proc, /sys and /dev bound in, as
# builders such as sbuild and scripts/check-fresh enter roots. There no
# mount namespace can be made private, so a mount made in any namespace
# could reach the one the chroot was entered from. The cases:
# - debian_root_can_isolate says so in one line with what to do, and fails;
# - debian_root_isolated runs nothing and fails with that line;
# - debian_root_test.sh and check-fresh skip with that line and exit 0, and
#   so does the unit tests' case that mounts a tmpfs (UNIT_TESTS);
# - with the root bound onto itself, debian_root_isolated runs, and what it
#   mounts stays in its namespace;
# and after each, the mount table of the namespace the chroot was entered
# from is as before.
#
# The root is this machine's /usr and /etc, bound read-only, and a copy of
# the scripts whose install-packages fails, so nothing is installed. All of
# it lives in a mount namespace of this test's own, private to the machine:
# however the test ends, nothing stays mounted. Needs root and a mount
# namespace of its own (so not itself in such a chroot); otherwise its
# whole output is "Skipped: <reason>". Ends with "N passed, N failed".
#
# Usage: test-machines/tests/plain_chroot_test.sh UNIT_TESTS
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
unit_tests=$(realpath "${1:?usage: test-machines/tests/plain_chroot_test.sh UNIT_TESTS}")

if [ "$(id -u)" -ne 0 ]; then
  echo "Skipped: a plain chroot is made and entered as root (mounts, chroot), as CI runs it"
  exit 0
fi
if [ -z "${PLAIN_CHROOT_TEST_UNSHARED:-}" ]; then
  # Run in such a chroot itself, this test has no namespace of its own either.
  # shellcheck source=test-machines/debian-root.sh
  source "$repo/test-machines/debian-root.sh"
  if ! why=$(debian_root_can_isolate); then
    echo "Skipped: this test makes its chroot in a mount namespace of its own, and $why"
    exit 0
  fi
  PLAIN_CHROOT_TEST_UNSHARED=1 exec unshare --mount --propagation private "$0" "$@"
fi

source "$repo/tests/script_checks.sh"

work=$(mktemp -d)
trap 'umount -R "$work" 2>/dev/null || true; rm -rf --one-file-system "$work"' EXIT
# The namespace the chroot is entered from: its mount holding the root is
# shared, so a mount made below it in a namespace that keeps it shared
# appears here too.
mount -t tmpfs kelpo-test-chroot "$work"
mount --make-shared "$work"
root=$work/root
mkdir -p "$root"/{usr,etc,proc,sys,dev,tmp,mnt}
touch "$root/unit_tests"
mount --bind -o ro "$unit_tests" "$root/unit_tests"
chmod 1777 "$root/tmp"
for link in bin lib lib64 sbin; do
  [ ! -e "/$link" ] || ln -s "usr/$link" "$root/$link"
done
mount --rbind -o ro /usr "$root/usr"
mount --bind -o ro /etc "$root/etc"
mount --rbind /proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
# The scripts, with an install-packages that installs nothing.
mkdir -p "$root/repo/tests"
cp -a "$repo/scripts" "$repo/test-machines" "$root/repo/"
cp "$repo/tests/script_checks.sh" "$root/repo/tests/"
printf '#!/bin/sh\necho "install-packages: stopped here by the test" >&2\nexit 1\n' \
  >"$root/repo/scripts/install-packages"

# This namespace's mounts, one a line, with what is mounted.
mounts() {
  awk '{ print $5, $(NF - 2), $(NF - 1) }' /proc/self/mountinfo | sort
}
before=$(mounts)

# Runs shell code $1 as root in the chroot, the scripts in /repo, with
# debian-root.sh sourced; its output and status in $out and $status.
in_chroot() {
  status=0
  out=$(chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp \
    /bin/bash -c 'cd /repo && source test-machines/debian-root.sh && eval "$1"' - "$1" 2>&1) ||
    status=$?
}

# Notes a problem if this namespace's mounts are not as before.
no_leak() {
  local now changed
  now=$(mounts)
  [ "$now" != "$before" ] || return 0
  changed=$(diff <(echo "$before") <(echo "$now") | grep '^[<>]' | tr '\n' ' ' || true)
  problems+=("the mount table it was entered from changed: $changed")
}

remedy="mount --bind ROOT ROOT"

in_chroot debian_root_can_isolate
check "debian_root_can_isolate's status" "$status" 1
[[ $out == *"/ is not a mount point"*"$remedy" ]] || problems+=("no line with what to do: $out")
[ "$(wc -l <<<"$out")" -eq 1 ] || problems+=("not one line: $out")
# scripts/test hands skip reasons to CMake, whose lists a semicolon splits.
[[ $out != *";"* ]] || problems+=("a semicolon, which would split a skip reason: $out")
report can_isolate_says_why_and_what_to_do

# A mount the run would make: it must neither happen nor reach out.
in_chroot 'debian_root_isolated "" "" mount -t tmpfs kelpo-test-leak /mnt'
[ "$status" -ne 0 ] || problems+=("debian_root_isolated did not fail")
[[ $out == *"$remedy"* ]] || problems+=("no line with what to do: $out")
! grep -q kelpo-test-leak /proc/self/mountinfo || problems+=("its mount reached out")
no_leak
report isolated_runs_nothing

in_chroot 'DEBIAN_ROOT_TEST_UNSHARED= test-machines/tests/debian_root_test.sh removal'
check "debian_root_test.sh's status" "$status" 0
[[ $out == "Skipped: "*"$remedy"* ]] || problems+=("not skipped with what to do: $out")
no_leak
report debian_root_test_skips

in_chroot 'KELPO_CHECK_FRESH_INSIDE= scripts/check-fresh --cache /tmp/check-fresh'
check "check-fresh's status" "$status" 0
[[ $out == "Skipped: "*"$remedy"* ]] || problems+=("not skipped with what to do: $out")
[ ! -e "$root/tmp/check-fresh" ] || problems+=("check-fresh made its cache")
no_leak
report check_fresh_skips

# The unit tests' full-disk case mounts a tmpfs: here it must not.
in_chroot '/unit_tests --gtest_filter=SaveJpeg.FullDiskLeavesThePreviousFileWhole'
check "the unit tests' status" "$status" 0
[[ $out == *"$remedy"*"[  SKIPPED ] SaveJpeg.FullDisk"* ]] ||
  problems+=("the full-disk case not skipped with what to do: $out")
no_leak
report tmpfs_case_skips

# Bound onto itself, the root's / is a mount point: the run works, and its
# mount stays in the run's namespace.
mount --rbind "$root" "$root"
before=$(mounts)
in_chroot 'debian_root_can_isolate && debian_root_isolated "" "" /bin/sh -c \
  "mount -t tmpfs kelpo-test-leak /mnt && grep -c kelpo-test-leak /proc/self/mountinfo"'
check "the run in the root bound onto itself" "$out" 1
! grep -q kelpo-test-leak /proc/self/mountinfo || problems+=("its mount reached out")
no_leak
report bound_root_runs_its_own_mounts

summary
