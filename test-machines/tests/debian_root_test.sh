#!/usr/bin/env bash
# Tests the safe removal of a Debian root (debian_root_remove in
# test-machines/debian-root.sh), which scripts/check-fresh and test-machines/i386-machine
# use: a root that a killed run left with something still mounted in it must
# be removed without touching what is mounted there, and a root that is or
# passes through a symbolic link, or lies outside the cache, is refused. The
# stand-in for the machine's /dev is a tmpfs holding a sentinel file, bound
# into a throwaway root as a leftover; after the removal the sentinel must
# still be there. Also the binfmt_misc handlers of a run: a stale one that a
# killed run left is removed by the next, a live run's is kept, and none is
# registered for a root whose programs the kernel runs itself; and two runs
# at once share binfmt_misc's mount, which the last of them to end unmounts.
#
# Needs root (mounts); otherwise its whole output is "Skipped: <reason>". It
# runs in a mount namespace of its own, so a failing case leaves no mount on
# the machine. Ends with "N passed, N failed".
#
# Usage: test-machines/tests/debian_root_test.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "Skipped: the safe removal of a root is tested as root (mounts), as CI runs it"
  exit 0
fi
if [ -z "${DEBIAN_ROOT_TEST_UNSHARED:-}" ]; then
  DEBIAN_ROOT_TEST_UNSHARED=1 exec unshare --mount --propagation private "$0" "$@"
fi

# shellcheck source=test-machines/debian-root.sh
source "$here/../debian-root.sh"
source "$here/../../tests/script_checks.sh"

work=$(mktemp -d)
trap 'umount -R "$work/host" 2>/dev/null || true; rm -rf --one-file-system "$work"' EXIT
# A tmpfs at $work/host/NAME holding a file "sentinel": the stand-in for one
# of the machine's file systems. ($work/host is a tmpfs too, so that one
# umount -R takes all of them away.)
host_fs() {
  mkdir -p "$work/host/$1"
  mount -t tmpfs "kelpo-test-$1" "$work/host/$1"
  echo "the machine's own" >"$work/host/$1/sentinel"
}

# Binds host_fs $1 at $2 in the root, as an interrupted run leaves it.
leftover() {
  mkdir -p "$work/root$2"
  mount --bind "$work/host/$1" "$work/root$2"
}

# Each case readies a root with leftovers and says what the removal must do:
# "removed" (the root is gone) or "refused" (the removal fails with a line
# saying why, $reason, and the root stays); every sentinel must stay either
# way. The root is $target, by default $work/root, and the cache it must lie
# in $cache, by default $work.
case_single_bind() {
  host_fs dev
  leftover dev /dev
  expect=removed
}
case_nested_binds() {
  host_fs dev
  host_fs pts
  leftover dev /dev
  mkdir -p "$work/host/dev/pts"
  leftover pts /dev/pts
  expect=removed
}
case_busy_bind() {
  host_fs dev
  leftover dev /dev
  # A process working in the bound folder keeps it busy.
  (cd "$work/root/dev" && exec sleep 60) &
  busy=$!
  expect=removed
}
case_bind_that_cannot_be_unmounted() {
  host_fs dev
  leftover dev /dev
  # An umount that always fails stands in for one the kernel refuses.
  mkdir -p "$work/bin"
  printf '#!/bin/sh\necho "umount: refused" >&2\nexit 32\n' >"$work/bin/umount"
  chmod +x "$work/bin/umount"
  PATH=$work/bin:$PATH
  expect=refused reason="cannot unmount what is mounted in $work/root"
}
case_root_that_is_a_link() {
  host_fs dev
  # A link to the machine's own folder, as a root's path could be made.
  rm -rf "$work/root"
  ln -s "$work/host/dev" "$work/root"
  expect=refused reason="$work/root is a symbolic link"
}
case_root_below_a_link() {
  host_fs dev
  mkdir -p "$work/host/dev/root/etc"
  ln -s "$work/host/dev" "$work/stage"
  target=$work/stage/root
  expect=refused reason="$work/stage is a symbolic link"
}
case_root_outside_the_cache() {
  host_fs dev
  mkdir -p "$work/cache"
  cache=$work/cache target=$work/cache/../host/dev
  expect=refused reason="it is not inside $work/cache"
}

for name in single_bind nested_binds busy_bind bind_that_cannot_be_unmounted root_that_is_a_link \
  root_below_a_link root_outside_the_cache; do
  saved_path=$PATH
  busy=
  target=$work/root cache=$work
  mkdir -p "$work/root/etc" "$work/host"
  mount -t tmpfs kelpo-test-host "$work/host"
  echo root >"$work/root/etc/hostname"
  "case_$name"
  status=0
  message=$(debian_root_remove "$target" "$cache" 2>&1) || status=$?
  PATH=$saved_path
  for sentinel in "$work"/host/*/sentinel; do
    [ -f "$sentinel" ] || problems+=("the sentinel ${sentinel#"$work/"} is gone")
  done
  if [ "$expect" = removed ]; then
    [ "$status" -eq 0 ] || problems+=("the removal failed: $message")
    [ ! -e "$work/root" ] || problems+=("the root is still there")
  else
    [ "$status" -ne 0 ] || problems+=("the removal did not fail")
    [[ $message == *"$reason"* ]] || problems+=("no line saying \"$reason\": $message")
    [ -f "$work/root/etc/hostname" ] || [ -L "$work/root" ] ||
      problems+=("the root was removed in part")
  fi
  [ -z "$busy" ] || { kill "$busy"; wait "$busy" 2>/dev/null || true; }
  report "$name"
  # Ready for the next case.
  debian_root_mounted_below "$work/root" | xargs -r -d '\n' umount -l
  umount -R "$work/host"
  rm -rf --one-file-system "$work/root" "${work:?}/bin" "$work/stage" "$work/cache"
done

# A script that binds a folder into a root and then fails (set -e) must
# unmount it in its exit trap, also with a zombie process about, whose root
# cannot be read.
mkdir -p "$work/host"
mount -t tmpfs kelpo-test-host "$work/host"
host_fs dev
mkdir -p "$work/root$work/host/dev"
(sleep 0.1 & exec sleep 10) &
zombie_parent=$!
sleep 0.5
status=0
bash -c 'set -euo pipefail
  source "$1/../test-machines/debian-root.sh"
  trap debian_root_cleanup EXIT
  debian_root_bind "$2/root" "$2/host/dev"
  [ -f "$2/root$2/host/dev/sentinel" ]
  false' - "$here" "$work" 2>/dev/null || status=$?
kill "$zombie_parent"
wait "$zombie_parent" 2>/dev/null || true
[ "$status" -ne 0 ] || problems+=("the failing script did not fail")
left=$(debian_root_mounted_below "$work/root")
[ -z "$left" ] || problems+=("still mounted: $left")
[ -f "$work/host/dev/sentinel" ] || problems+=("the sentinel is gone")
report exit_trap_unmounts
umount -R "$work/host"

# The binfmt_misc handlers: one that a killed run left (named after a process
# that is gone) is removed when a run starts, one of a run going on is kept;
# a root whose programs this machine's kernel runs gets none; a run's end
# removes its own. The handlers here match no program (magic KELPOTEST...).
binfmt=$debian_root_binfmt
# No packages are installed here.
mkdir -p "$work/scripts"
printf '#!/bin/sh\nexit 0\n' >"$work/scripts/install-packages"
chmod +x "$work/scripts/install-packages"
debian_root_scripts=$work/scripts
sleep 0 &
gone=$!
wait "$gone"
(
  debian_root_start_emulation
  echo ":kelpo-i386-$gone:M::KELPOTESTSTALE::/bin/false:" >"$binfmt/register"
  # This test's own, as a run going on.
  echo ":kelpo-test-$$:M::KELPOTESTLIVE::/bin/false:" >"$binfmt/register"
  debian_root_start_emulation
  [ ! -e "$binfmt/kelpo-i386-$gone" ] || echo "the stale handler is still there"
  [ -e "$binfmt/kelpo-test-$$" ] || echo "the live run's handler was removed"
  # A root whose /bin/true this machine runs itself.
  mkdir -p "$work/native/bin"
  echo 'int main(void) { return 0; }' | gcc -static -x c - -o "$work/native/bin/true"
  debian_root_emulate "$work/native" i386 F
  [ ! -e "$binfmt/kelpo-i386-$$" ] || echo "a handler was registered for a native root"
  debian_root_stop_emulation
  [ ! -e "$binfmt/kelpo-test-$$" ] || echo "the run's end did not remove its handler"
) >"$work/binfmt.out" 2>&1 || echo "failed: $?" >>"$work/binfmt.out"
while IFS= read -r line; do
  [[ $line == Removing* ]] || problems+=("$line")
done <"$work/binfmt.out"
for entry in "$binfmt/kelpo-i386-$gone" "$binfmt/kelpo-test-$$"; do
  [ ! -e "$entry" ] || echo -1 >"$entry"
done
report binfmt_handlers_stale_live_native

# Two runs at once share one binfmt_misc mount: a mount that the other run
# made between this one's look and its own mount is no failure, the first
# run to end leaves binfmt_misc mounted while the other's handler is there,
# and the last one unmounts it. binfmt_misc is unmounted first in this mount
# namespace only; the mark of a mount made by these scripts is the test's own.
bash -c 'set -euo pipefail
  source "$1/../test-machines/debian-root.sh"
  debian_root_scripts=$2/scripts
  debian_root_binfmt_mark=$2/binfmt-mounted
  binfmt=$debian_root_binfmt
  umount "$binfmt" 2>/dev/null || true
  # The other run mounts it just before this one does.
  mount() { command mount "$@" && touch "$debian_root_binfmt_mark"; command mount "$@"; }
  debian_root_start_emulation
  unset -f mount
  [ -f "$binfmt/status" ] || echo "binfmt_misc is not mounted"
  sleep 300 &
  other=$!
  echo ":kelpo-test-$other:M::KELPOTESTOTHER::/bin/false:" >"$binfmt/register"
  debian_root_stop_emulation
  [ -e "$binfmt/kelpo-test-$other" ] || echo "the first run to end took the other run'"'"'s handler"
  echo -1 >"$binfmt/kelpo-test-$other" 2>/dev/null || true
  kill "$other"
  debian_root_stop_emulation
  # A check running on this machine meanwhile has handlers of its own there
  # (binfmt_misc is one for the whole machine): then it stays mounted for it.
  if compgen -G "$binfmt/kelpo-*" >/dev/null; then
    [ -f "$binfmt/status" ] || echo "the last run to end here unmounted another run'"'"'s handlers"
  else
    [ ! -f "$binfmt/status" ] || echo "the last run to end left binfmt_misc mounted"
    [ ! -e "$debian_root_binfmt_mark" ] || echo "the mark of the mount stays"
  fi' - "$here" "$work" \
  >"$work/binfmt-shared.out" 2>&1 || echo "failed: $?" >>"$work/binfmt-shared.out"
while IFS= read -r line; do
  problems+=("$line")
done <"$work/binfmt-shared.out"
report binfmt_misc_shared_by_two_runs

summary
