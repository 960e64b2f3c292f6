# shellcheck shell=bash
# shellcheck disable=SC2034 # debian_root_isolated_pid is read by the scripts that source it
# Debian roots, shared by scripts/check-fresh and test-machines/i386-vm:
# the suites of the Debian release a root is made of, from the Debian archive
# the machine's apt sources name; namespaces of a run's own, in which a root
# is made (mmdebstrap), bound to the machine's /proc, /sys and /dev and run,
# a foreign one through a binfmt_misc handler of that run's own; and the safe
# removal of a root. Sourced, not run; needs root.
#
# Nothing a run mounts or registers is the machine's: it all lives in the
# run's namespaces, which the kernel takes away with the run's last process,
# however the run ends (SIGKILL included). No clean-up code is needed for it.

# The codename of the Debian release of the roots made here
# (debian_use_release): Debian 12 unless a script asks for another.
debian_suite=bookworm
debian_root_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The codename of Debian release $1 (12 or 13); fails on any other.
debian_codename() {
  case $1 in
    12) echo bookworm ;;
    13) echo trixie ;;
    *) return 1 ;;
  esac
}

# Makes the roots Debian release $1 (12 or 13); fails on any other.
debian_use_release() {
  local codename
  codename=$(debian_codename "$1") || return 1
  debian_suite=$codename
}

# The number of this machine's own Debian release (12, 13; Raspberry Pi OS
# names Debian's), as /etc/os-release gives it; empty if it names none.
debian_host_release() {
  (. /etc/os-release 2>/dev/null && echo "${VERSION_ID:-}")
}

# The folder of the machine's apt sources (the scripts' tests name another).
debian_apt_etc=/etc/apt

# The machine's enabled deb entries, as apt itself reads them from one-line
# and deb822 source files: "URI SUITE" lines, URIs without a final slash.
debian_host_entries() {
  # shellcheck disable=SC2016 # $(...) is apt's format, not the shell's
  apt-get -o Dir::Etc::sourcelist="$debian_apt_etc/sources.list" \
    -o Dir::Etc::sourceparts="$debian_apt_etc/sources.list.d" indextargets --no-release-info \
    --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 2>/dev/null |
    awk '{ sub(/\/$/, "", $1) } !seen[$0]++'
}

# The Debian archive's suites of release $debian_suite: "URI SUITE" lines for
# the release, its updates and its security updates, from the archive and
# the security archive that the machine's apt sources name, whatever release
# they name there (a Debian 13 machine makes a Debian 12 root from the same
# mirrors). The archive is the first entry of a release or its updates (not
# backports, not security), the security archive the first entry of a
# security suite; deb.debian.org where the sources name none.
debian_sources() {
  local entries mirror security
  entries=$(debian_host_entries)
  mirror=$(awk '$2 ~ /^[a-z]+(-updates)?$/ && $1 !~ /-security$/ { print $1; exit }' <<<"$entries")
  security=$(awk '$2 ~ /^[a-z]+-security$/ { print $1; exit }' <<<"$entries")
  mirror=${mirror:-http://deb.debian.org/debian}
  security=${security:-http://deb.debian.org/debian-security}
  echo "$mirror $debian_suite"
  echo "$mirror $debian_suite-updates"
  echo "$security $debian_suite-security"
}

# The archive of the release itself among debian_sources' lines $1; says so
# and fails when there is none.
debian_mirror() {
  local mirror
  mirror=$(awk -v suite="$debian_suite" '$2 == suite { print $1; exit }' <<<"$1")
  if [ -z "$mirror" ]; then
    echo "${0##*/}: the apt sources name no Debian archive for $debian_suite" >&2
    return 1
  fi
  echo "$mirror"
}

# ---- a run's own namespaces

# qemu-user-static's binfmt_misc handler for qemu-user's architecture $1
# (aarch64, arm, i386) as a line for binfmt_misc's register file. Debian
# ships none for i386 on an x86-64 machine, whose kernel usually runs such
# programs itself; where it does not, here it is: 32-bit little-endian ELF
# programs and libraries for the 386.
debian_root_handler() {
  if [ "$1" = i386 ]; then
    echo ':qemu-i386:M::\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:'
  else
    cat "/usr/lib/binfmt.d/qemu-$1.conf"
  fi
}

# Whether a run here can have a mount namespace of its own whose mounts
# reach no other namespace, as debian_root_isolated and every
# `unshare --mount` (whose --propagation private is the default) need. Only
# a / that is a mount point can be made private in a new namespace; in a
# chroot entered without binding its root onto itself it is none, and the
# mount it lies on, unseen from inside, may be shared with the machine's, so
# a mount made in any namespace here could reach the machine. Then, or where
# unshare cannot make a mount namespace at all, prints one line saying why
# and what to do, to go after "Skipped: " (with no semicolon, as it goes into
# CMake lists), and returns 1; otherwise prints nothing and returns 0. Needs
# no root (as root it also tries unshare).
debian_root_can_isolate() {
  if [ ! -r /proc/self/mountinfo ]; then
    echo "no mount namespace of its own can be kept from the machine's here: /proc is not" \
      "mounted, so whether / is a mount point cannot be told. Mount it before entering:" \
      "mount -t proc proc ROOT/proc"
    return 1
  fi
  # The mount point is the fifth field.
  if ! awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    echo "no mount namespace of its own can be kept from the machine's here: / is not a" \
      "mount point (a chroot entered without binding its root onto itself), so its" \
      "mounts could reach the machine's. Bind the root onto itself before entering:" \
      "mount --bind ROOT ROOT"
    return 1
  fi
  if [ "$(id -u)" -eq 0 ] && ! unshare --mount --propagation private true 2>/dev/null; then
    echo "no mount namespace of its own can be made here: unshare --mount fails as root" \
      "(a container without CAP_SYS_ADMIN?). Run it where root may mount"
    return 1
  fi
}

# Runs command $3... in namespaces of its own: a mount namespace and a
# process namespace whose first process the command is. Everything it
# mounts, and the processes it leaves, go with it when it ends or the shell
# that called this is killed, however. With qemu-user architecture $1
# (empty: none), a binfmt_misc handler with flags $2 runs that
# architecture's programs through qemu-$1-static there: F (the emulator is
# opened when the handler is registered, so a root needs none) and C where
# setuid programs such as sudo must get their rights. The handler needs a
# user namespace too, mapping every user and group to itself (root keeps
# its rights over every file): Linux 6.7 and later give each one a
# binfmt_misc of its own. On an older kernel, or in a chroot (where no user
# namespace can be made), the run stops with a line saying so; where no mount
# namespace of its own can be had (debian_root_can_isolate), it runs nothing
# and fails with that function's line. Returns the command's exit status;
# while it runs, debian_root_isolated_pid is the process to signal to end it.
debian_root_isolated_pid=
debian_root_isolated() {
  local qemu=$1 flags=$2 handler="" fifo pid writer="" status=0 userns=() why
  shift 2
  if ! why=$(debian_root_can_isolate); then
    echo "${0##*/}: $why" >&2
    return 1
  fi
  if [ -n "$qemu" ]; then
    "$debian_root_repo/scripts/install-packages" qemu-user-static || return 1
    if [ "$qemu" = i386 ]; then
      # A kernel that runs i386 programs itself needs no handler.
      "$debian_root_repo/scripts/install-packages" arch-test || return 1
      ! arch-test -n i386 >/dev/null 2>&1 || qemu=
    fi
  fi
  if [ -n "$qemu" ]; then
    handler=$(debian_root_handler "$qemu" | awk -F: -v OFS=: -v flags="$flags" '{ $2 = "kelpo-" $2
      gsub(/[FC]/, "", $8); $8 = $8 flags; print }')
    userns=(--user)
  fi
  fifo=$(mktemp -u)
  mkfifo -m 0600 "$fifo"
  # Each link of the chain dies with the one before: unshare with this shell,
  # the namespace's first process with unshare (set again once it has its
  # rights there, which end the setting), and everything else with it. The
  # first process waits until its user namespace maps the users.
  # shellcheck disable=SC2016 # the inner shell's own variables
  setpriv --pdeathsig KILL -- unshare "${userns[@]}" --mount --pid --fork --kill-child --mount-proc \
    --propagation private /bin/bash -c 'read -r _ <"$0"; rm -f "$0"
      binfmt=/proc/sys/fs/binfmt_misc
      if [ -n "$1" ] && ! mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null; then
        echo "${2##*/}: this kernel (Linux $(uname -r)) has one binfmt_misc for the whole machine;" \
          "running another architecture in a run of its own needs Linux 6.7 or later" >&2
        exit 1
      fi
      [ -z "$1" ] || echo "$1" >"$binfmt/register"
      shift
      exec setpriv --pdeathsig KILL -- "$@"' "$fifo" "$handler" "$@" &
  pid=$!
  debian_root_isolated_pid=$pid
  if [ -n "$handler" ]; then
    while [ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.01
    done
  fi
  if [ -z "$handler" ] ||
    { echo "0 0 4294967295" >"/proc/$pid/uid_map" && echo "0 0 4294967295" >"/proc/$pid/gid_map"; } 2>/dev/null; then
    # In the background: a first process that unshare's failure left out
    # never reads it.
    echo go >"$fifo" &
    writer=$!
  else
    echo "${0##*/}: no user namespace for the binfmt_misc handler of $qemu programs here" \
      "(none can be made in a chroot)" >&2
    kill "$pid" 2>/dev/null
  fi
  wait "$pid" || status=$?
  [ -z "$writer" ] || kill "$writer" 2>/dev/null || true
  rm -f "$fifo"
  debian_root_isolated_pid=
  return "$status"
}

# Binds the machine's folders $2... at the same places in root $1 (/proc,
# /sys, /dev), with what is mounted below them. Only inside
# debian_root_isolated: the binds go with its namespace.
debian_root_bind() {
  local dir=$1 target
  shift
  for target in "$@"; do
    mount --rbind "$target" "$dir$target"
  done
}

# ---- making a root

# Makes a minimal root of Debian release $debian_suite (variant minbase) of
# Debian architecture $2 in folder $1 from the "URI SUITE" lines $3 (its apt
# sources), with mmdebstrap's messages in log $4, in namespaces of its own
# (debian_root_isolated: qemu-user architecture $5 and flags $6, or none);
# the remaining arguments go to mmdebstrap (--include=, hooks). Says what
# failed and fails.
debian_root_make() {
  local dir=$1 arch=$2 sources=$3 log=$4 qemu=$5 flags=$6
  shift 6
  local entries=()
  mapfile -t entries < <(awk '{ print "deb", $1, $2, "main" }' <<<"$sources")
  "$debian_root_repo/scripts/install-packages" mmdebstrap || return 1
  if ! debian_root_isolated "$qemu" "$flags" mmdebstrap --mode=root --variant=minbase \
    --architectures="$arch" "$@" "$debian_suite" "$dir" "${entries[@]}" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "${0##*/}: mmdebstrap failed; its log: $log" >&2
    return 1
  fi
}

# ---- its safe removal

# The mount points at or below folder $1, one a line.
debian_root_mounted_below() {
  local dir=$1 point
  # The mount point is the fifth field, with octal escapes for blanks.
  awk '{ print $5 }' /proc/self/mountinfo | while IFS= read -r point; do
    point=$(printf '%b' "$point")
    case $point in
      "$dir" | "$dir"/*) echo "$point" ;;
    esac
  done
}

# Removes root folder $1, which must lie inside folder $2 (a cache), safely:
# refuses one whose path below $2 is or passes through a symbolic link, or
# that lies outside $2 (which a link could otherwise make of it: / itself,
# say), or that has something mounted in it (nothing of these scripts' can
# be: that is someone else's); never crosses into another file system. Fails
# with a line if it refuses or something stays.
debian_root_remove() {
  local dir=$1 base part path mounted
  [[ $dir == /* ]] || dir=$PWD/$dir
  # Both as written, . and .. taken away, no link followed.
  dir=$(realpath -ms "$dir")
  base=$(realpath -ms "$2")
  if [[ $dir != "$base"/?* ]]; then
    echo "${0##*/}: refusing to remove $dir: it is not inside $base" >&2
    return 1
  fi
  path=$base
  while IFS= read -r -d / part; do
    path+=/$part
    if [ -L "$path" ]; then
      echo "${0##*/}: refusing to remove $dir: $path is a symbolic link" >&2
      return 1
    fi
  done <<<"${dir#"$base"/}/"
  [ -e "$dir" ] || return 0
  if [[ $(realpath -e "$dir") != "$(realpath -e "$base")"/?* ]]; then
    echo "${0##*/}: refusing to remove $dir: it resolves outside $base" >&2
    return 1
  fi
  dir=$(realpath -e "$dir")
  mounted=$(debian_root_mounted_below "$dir")
  if [ -n "$mounted" ]; then
    echo "${0##*/}: refusing to remove $dir: something is mounted in it: $(tr '\n' ' ' <<<"$mounted")" >&2
    return 1
  fi
  if ! rm -rf --one-file-system "$dir"; then
    echo "${0##*/}: cannot remove all of $dir (rm's messages above)" >&2
    return 1
  fi
}
