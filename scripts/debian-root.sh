# shellcheck shell=bash
# Debian roots made with debootstrap, shared by scripts/check-fresh and
# scripts/i386-machine: the suites of the Debian release a root is made of,
# from the Debian archive the machine's apt sources name, debootstrap (native,
# or foreign with its second stage run through qemu-user-static), the
# binfmt_misc handler that second stage needs, bind mounts into a root, and
# the safe removal of a root. Sourced, not run; needs root. A script that
# sources it calls debian_root_cleanup from its exit trap.

# The codename of the Debian release of the roots made here
# (debian_use_release): Debian 12 unless a script asks for another.
debian_suite=bookworm
debian_root_binfmt=/proc/sys/fs/binfmt_misc
debian_root_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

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

# The machine's deb entries, from one-line and deb822 source files, as
# "URI SUITE" lines, in the order apt reads the files.
debian_host_entries() {
  cat "$debian_apt_etc/sources.list" "$debian_apt_etc"/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
                       print $i, $(i + 1) }'
  for file in "$debian_apt_etc"/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk 'function flush() { if (types ~ /(^| )deb( |$)/ && enabled !~ /^[ \t]*no/)
                              for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uris[u], suites[s]
                            types = enabled = ""; nu = ns = 0 }
         /^#/ { next }
         /^[ \t]*$/ { flush(); next }
         tolower($1) == "types:" { types = $0; sub(/^[^:]*:[ \t]*/, "", types) }
         tolower($1) == "enabled:" { enabled = $2 }
         tolower($1) == "uris:" { for (i = 2; i <= NF; i++) uris[++nu] = $i }
         tolower($1) == "suites:" { for (i = 2; i <= NF; i++) suites[++ns] = $i }
         END { flush() }' "$file"
  done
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
  mirror=$(awk '$2 ~ /^[a-z]+(-updates)?$/ && $1 !~ /-security\/?$/ { print $1; exit }' <<<"$entries")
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

# ---- binfmt_misc: running a foreign root's programs through qemu-user-static

# Whether binfmt_misc was mounted by a run of these scripts: then the last of
# them to end unmounts it, whichever mounted it.
debian_root_binfmt_mark=/run/kelpo-binfmt_misc-mounted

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

# The handlers these scripts register are named kelpo-ARCH-PID, after the
# process id of the script that registered them ($$, also in its subshells).
debian_root_handler_name() {
  echo "kelpo-$1-$$"
}

# Removes handler $1 (a path in binfmt_misc), if it is there.
debian_root_unregister() {
  [ ! -e "$1" ] || echo -1 >"$1" 2>/dev/null || true
}

# Readies binfmt_misc for this run: qemu-user-static, binfmt_misc mounted
# (unmounted again by the last run of these scripts to end), and the handlers that runs
# killed before their clean-up left removed: those whose script no longer
# runs, and those of older versions of these scripts, named without one.
debian_root_start_emulation() {
  local entry pid
  "$debian_root_scripts/install-packages" qemu-user-static || return 1
  # Another run starting at the same moment may mount it first: that is no
  # failure, as long as it is mounted.
  if [ ! -f "$debian_root_binfmt/status" ]; then
    if mount -t binfmt_misc binfmt_misc "$debian_root_binfmt" 2>/dev/null; then
      touch "$debian_root_binfmt_mark"
    elif [ ! -f "$debian_root_binfmt/status" ]; then
      echo "Cannot mount binfmt_misc on $debian_root_binfmt." >&2
      return 1
    fi
  fi
  for entry in "$debian_root_binfmt"/kelpo-*; do
    [ -e "$entry" ] || continue
    pid=${entry##*-}
    if ! [[ $pid =~ ^[0-9]+$ ]] || [ ! -d "/proc/$pid" ]; then
      echo "Removing the binfmt_misc handler ${entry##*/} that a killed run left."
      debian_root_unregister "$entry"
    fi
  done
}

# Whether an enabled handler that is not one of these scripts' runs the
# programs of qemu-user's architecture $1 with flags $2 at least.
debian_root_has_handler() {
  local magic entry flag
  magic=$(debian_root_handler "$1" | awk -F: '{ gsub(/\\x/, "", $5); print $5 }')
  grep -qx enabled "$debian_root_binfmt/status" || return 1
  for entry in "$debian_root_binfmt"/*; do
    case ${entry##*/} in register | status | kelpo-*) continue ;; esac
    if ! grep -qx enabled "$entry" || ! grep -qx "magic $magic" "$entry"; then
      continue
    fi
    for flag in $(fold -w1 <<<"$2"); do
      grep -qE "^flags: [A-Z]*$flag" "$entry" || continue 2
    done
    return 0
  done
  return 1
}

# Whether any handler, enabled or not, has the magic of architecture $1.
debian_root_any_handler() {
  local magic
  magic=$(debian_root_handler "$1" | awk -F: '{ gsub(/\\x/, "", $5); print $5 }')
  grep -qx "magic $magic" "$debian_root_binfmt"/* 2>/dev/null
}

# Lets this machine run the programs of root $1, of qemu-user's architecture
# $2, after debian_root_start_emulation. Where the kernel runs them itself
# (an x86-64 PC runs i386 programs), or a handler of the machine's own does
# with flags $3, nothing is done. Otherwise a handler of this run's own
# (debian_root_handler_name) runs them through qemu-$2-static with flags $3:
# F (the emulator is opened when the handler is registered, so the root
# needs none), and C only where setuid programs such as sudo must get their
# rights in the root. debian_root_stop_emulation removes it.
debian_root_emulate() {
  local dir=$1 qemu=$2 flags=$3 name
  name=$(debian_root_handler_name "$qemu")
  [ ! -e "$debian_root_binfmt/$name" ] || return 0
  debian_root_has_handler "$qemu" "$flags" && return 0
  if ! debian_root_any_handler "$qemu" && chroot "$dir" /bin/true 2>/dev/null; then
    return 0
  fi
  echo "Registering a binfmt_misc handler $name for $qemu programs (qemu-$qemu-static) for this run ..."
  debian_root_handler "$qemu" | awk -F: -v OFS=: -v name="$name" -v flags="$flags" '{ $2 = name
    gsub(/[FC]/, "", $8); $8 = $8 flags; print }' >"$debian_root_binfmt/register"
}

# Removes the handlers this run registered, and unmounts binfmt_misc if a
# run of these scripts mounted it and no other such run still has a handler
# there: unmounting takes every handler with it.
debian_root_stop_emulation() {
  local entry
  [ -d "$debian_root_binfmt" ] || return 0
  for entry in "$debian_root_binfmt"/kelpo-*-"$$"; do
    debian_root_unregister "$entry"
  done
  [ -f "$debian_root_binfmt_mark" ] || return 0
  for entry in "$debian_root_binfmt"/kelpo-*; do
    [ ! -e "$entry" ] || return 0
  done
  umount "$debian_root_binfmt" 2>/dev/null || true
  rm -f "$debian_root_binfmt_mark"
}

# ---- making a root

# Makes a minimal root of Debian release $debian_suite (variant minbase) of
# Debian architecture $2 in folder $1 from archive $3, with debootstrap's
# messages in log $4; the remaining arguments go to debootstrap
# (--include=...). A root of another architecture than the machine's is
# unpacked here and set up inside (debootstrap's second stage) through
# qemu-user architecture $5 with the binfmt_misc flags $6
# (debian_root_emulate), after debian_root_start_emulation. Says what failed
# and fails.
debian_root_make() {
  local dir=$1 arch=$2 mirror=$3 log=$4 qemu=$5 flags=$6
  shift 6
  local foreign=()
  [ -z "$qemu" ] || foreign=(--foreign "--arch=$arch")
  "$debian_root_scripts/install-packages" debootstrap || return 1
  if ! debootstrap "${foreign[@]}" --variant=minbase "$@" "$debian_suite" "$dir" "$mirror" \
    >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "${0##*/}: debootstrap failed; its log: $log" >&2
    return 1
  fi
  # A foreign root's packages are unpacked; their scripts run inside it.
  [ -z "$qemu" ] || debian_root_emulate "$dir" "$qemu" "$flags"
  if [ -n "$qemu" ] && ! chroot "$dir" /debootstrap/debootstrap --second-stage >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "${0##*/}: debootstrap's second stage failed; its log: $log" >&2
    return 1
  fi
}

# ---- mounts into a root, and its safe removal

debian_root_mounts=()
debian_root_roots=()

# Binds the machine's folders $2... at the same places in root $1 (/proc,
# /dev, ...), in that order; debian_root_cleanup takes them away.
debian_root_bind() {
  local dir=$1 target
  shift
  debian_root_roots+=("$dir")
  for target in "$@"; do
    mount --bind "$target" "$dir$target"
    debian_root_mounts+=("$dir$target")
  done
}

# Ends the processes whose root is folder $1 (an X server of a killed test,
# say, which would keep its mounts busy).
debian_root_kill_inside() {
  local dir=$1 pids
  for _ in $(seq 50); do
    # find fails on the processes that end meanwhile.
    pids=$(find /proc/[0-9]*/root -maxdepth 0 \( -lname "$dir" -o -lname "$dir/*" \) \
      -printf '%h\n' 2>/dev/null | sed 's|^/proc/||' || true)
    [ -n "$pids" ] || break
    # shellcheck disable=SC2086 # one process id a word
    kill -9 $pids 2>/dev/null || true
    sleep 0.1
  done
}

# The mount points at or below folder $1, the last mounted first, one a line.
debian_root_mounted_below() {
  local dir=$1 point
  # The mount point is the fifth field, with octal escapes for blanks.
  awk '{ print $5 }' /proc/self/mountinfo | tac | while IFS= read -r point; do
    point=$(printf '%b' "$point")
    case $point in
      "$dir" | "$dir"/*) echo "$point" ;;
    esac
  done
}

# Unmounts whatever is mounted at or below folder $1: what this run bound,
# and what a run killed before its clean-up left. One that stays busy is
# detached (umount -l): gone from the folder tree at once, released when its
# last user ends. Fails with a line naming what stays mounted.
debian_root_unmount() {
  local dir point left
  dir=$(realpath -m "$1")
  debian_root_kill_inside "$dir"
  while IFS= read -r point; do
    umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
  done < <(debian_root_mounted_below "$dir")
  left=$(debian_root_mounted_below "$dir")
  if [ -n "$left" ]; then
    echo "${0##*/}: cannot unmount what is mounted in $dir, so it is not removed: $(tr '\n' ' ' <<<"$left")" >&2
    return 1
  fi
}

# Removes root folder $1, which must lie inside folder $2 (a cache), safely:
# refuses one whose path below $2 is or passes through a symbolic link, or
# that lies outside $2 (which a link could otherwise make of it: / itself,
# say); unmounts what is mounted in it first; never crosses into another
# file system (a /dev still bound there would otherwise lose the machine its
# device nodes). Fails with a line if it refuses or something stays.
debian_root_remove() {
  local dir=$1 base part path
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
  debian_root_unmount "$dir" || return 1
  if ! rm -rf --one-file-system "$dir"; then
    echo "${0##*/}: cannot remove all of $dir (rm's messages above)" >&2
    return 1
  fi
}

# Ends the processes left in the roots that debian_root_bind bound into and
# unmounts what it bound, the last first.
debian_root_unbind() {
  local dir i
  for dir in "${debian_root_roots[@]}"; do
    debian_root_kill_inside "$dir"
  done
  for ((i = ${#debian_root_mounts[@]} - 1; i >= 0; i--)); do
    umount "${debian_root_mounts[i]}" 2>/dev/null || umount -l "${debian_root_mounts[i]}" || true
  done
  debian_root_mounts=()
  debian_root_roots=()
}

# What a script's exit trap calls: debian_root_unbind, and the binfmt_misc
# handlers of this run removed.
debian_root_cleanup() {
  debian_root_unbind
  debian_root_stop_emulation
}
