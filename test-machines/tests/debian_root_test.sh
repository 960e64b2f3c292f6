#!/usr/bin/env bash
# Tests what test-machines/debian-root.sh promises the machine it runs on,
# which scripts/check-fresh and test-machines/i386-vm rely on:
# - removal (the default): the safe removal of a root: one that is or passes
#   through a symbolic link, lies outside the cache or has something mounted
#   in it is refused, and nothing of another file system is ever touched
#   (the stand-in for the machine's /dev is a tmpfs holding a sentinel file;
#   it must stay); and that a run's binds live in its own namespaces: the
#   machine never sees them, and a run killed hard (SIGKILL) leaves no
#   process or mount behind;
# - handler: the same killed run with a binfmt_misc handler of its own (for
#   aarch64 programs), which the machine never sees and which goes with it.
#
# Needs root, a mount namespace of its own (not a chroot entered without
# binding its root onto itself) and, for the handler, qemu-user-static and a
# user namespace with a binfmt_misc of its own (Linux 6.7 or later, not in a
# chroot); otherwise its whole output is "Skipped: <reason>". It runs in a
# mount namespace of its own, so a failing case leaves no mount on the
# machine. Finds the run's processes by the ids it started. Ends with
# "N passed, N failed".
#
# Usage: test-machines/tests/debian_root_test.sh [removal | handler]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
part=${1:-removal}
case $part in
  removal | handler) ;;
  *) echo "usage: test-machines/tests/debian_root_test.sh [removal | handler]" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "Skipped: the safe removal of a root and a run's namespaces are tested as root" \
    "(mounts), as CI runs it"
  exit 0
fi
if [ -z "${DEBIAN_ROOT_TEST_UNSHARED:-}" ]; then
  # shellcheck source=test-machines/debian-root.sh
  source "$here/../debian-root.sh"
  if ! why=$(debian_root_can_isolate); then
    echo "Skipped: this test mounts in a mount namespace of its own, and $why"
    exit 0
  fi
  if [ "$part" = handler ]; then
    if [ ! -f /usr/lib/binfmt.d/qemu-aarch64.conf ]; then
      echo "Skipped: no qemu-user-static here, whose aarch64 handler the run registers" \
        "(scripts/test installs it with the i386 machine's image)"
      exit 0
    fi
    # What the run's handler needs: a user namespace, with a binfmt_misc of
    # its own (tried in one of its own, which goes at once).
    if ! unshare --user --map-root-user --mount \
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null; then
      echo "Skipped: no user namespace with a binfmt_misc of its own here (none in a chroot;" \
        "Linux $(uname -r) gives one from 6.7 on), where the run's handler lives"
      exit 0
    fi
  fi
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

# Each case readies a root and says what the removal must do: "removed"
# (the root is gone) or "refused" (the removal fails with a line saying why,
# $reason, and the root stays); every sentinel must stay either way. The root
# is $target, by default $work/root, and the cache it must lie in $cache, by
# default $work.
case_plain_root() {
  host_fs dev
  expect=removed
}
case_root_with_a_mount_of_someone_elses() {
  host_fs dev
  leftover dev /dev
  expect=refused reason="something is mounted in it: $work/root/dev"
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

removal_cases=(plain_root root_with_a_mount_of_someone_elses root_that_is_a_link
  root_below_a_link root_outside_the_cache)
[ "$part" = removal ] || removal_cases=()
for name in "${removal_cases[@]}"; do
  target=$work/root cache=$work
  mkdir -p "$work/root/etc" "$work/host"
  mount -t tmpfs kelpo-test-host "$work/host"
  echo root >"$work/root/etc/hostname"
  "case_$name"
  status=0
  message=$(debian_root_remove "$target" "$cache" 2>&1) || status=$?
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
  report "$name"
  # Ready for the next case.
  debian_root_mounted_below "$work/root" | tac | xargs -r -d '\n' umount -l
  umount -R "$work/host"
  rm -rf --one-file-system "$work/root" "$work/stage" "$work/cache"
done

# ---- A run's namespaces. The run binds the stand-in of /dev into a root
# (with the handler part, registers a handler for aarch64 programs too) and
# waits; meanwhile the machine must see neither, a removal of the root must
# not reach the bound file system, and once the run is killed hard nothing of
# it may remain.
mkdir -p "$work/host" "$work/bin"
mount -t tmpfs kelpo-test-host "$work/host"
host_fs dev
mkdir -p "$work/root/dev"
# No packages are installed here.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/install-packages"
chmod +x "$work/bin/install-packages"
mkdir -p "$work/repo/scripts"
cp "$work/bin/install-packages" "$work/repo/scripts/"
debian_root_repo=$work/repo
binfmt=/proc/sys/fs/binfmt_misc
# The machine's binfmt_misc, mounted in this test's own mount namespace.
[ -f "$binfmt/status" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
qemu=
[ "$part" = removal ] || qemu=aarch64

# The processes descended from process $1, one id a line.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}

(
  debian_root_isolated "$qemu" F /bin/bash -c 'mount --rbind "$1/host/dev" "$1/root/dev"
    ls /proc/sys/fs/binfmt_misc >"$1/inside-handlers"
    touch "$1/ready"; exec sleep 600' - "$work" >"$work/run.out" 2>&1
) &
run=$!
for _ in $(seq 100); do
  [ ! -e "$work/ready" ] || break
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
if [ ! -e "$work/ready" ]; then
  problems+=("the run did not start: $(cat "$work/run.out")")
else
  [ -z "$(debian_root_mounted_below "$work/root")" ] || problems+=("the machine sees the run's bind")
  [ ! -e "$work/root/dev/sentinel" ] || problems+=("the machine sees the bound file system")
  [ ! -e "$binfmt/kelpo-qemu-aarch64" ] || problems+=("the machine sees the run's handler")
  if [ -n "$qemu" ]; then
    grep -qx 'kelpo-qemu-aarch64' "$work/inside-handlers" ||
      problems+=("no handler inside the run: $(tr '\n' ' ' <"$work/inside-handlers")")
  fi
  debian_root_remove "$work/root" "$work" || problems+=("the root was not removed while it ran")
  [ -f "$work/host/dev/sentinel" ] || problems+=("the removal reached the bound file system")
  # Every process the run started, found from its own id; its last command
  # (sleep) among them.
  inner=$(descendants "$run")
  waiting=false
  for pid in $inner; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != sleep ] || waiting=true
  done
  $waiting || problems+=("no sleep among the run's processes: $(tr '\n' ' ' <<<"$inner")")
  # The shell of the run killed hard, as the out-of-memory killer would.
  kill -KILL "$run" 2>/dev/null || true
  wait "$run" 2>/dev/null || true
  for pid in $inner; do
    for _ in $(seq 50); do
      [ -d "/proc/$pid" ] || break
      sleep 0.1
    done
    [ ! -d "/proc/$pid" ] || problems+=("the run's process $pid outlived it")
  done
  [ ! -e "$binfmt/kelpo-qemu-aarch64" ] || problems+=("a handler outlived the run")
fi
if [ "$part" = removal ]; then
  report killed_run_leaves_nothing
else
  report killed_run_leaves_no_handler
fi

summary
