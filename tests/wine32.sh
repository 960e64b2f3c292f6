#!/usr/bin/env bash
# Runs a Windows program under 32-bit Wine as if it ran here, for the tests:
# in the i386 root (test-machines/i386-root make), entered through a mount
# namespace of its own and chroot, on this machine's kernel.
#
# Usage: tests/wine32.sh DIR [PROGRAM.exe [ARGS...]]
#
# DIR holds the tests' Wine prefixes, one a slot: CTest's resource group
# wine32_prefix gives each case its slot (CTEST_RESOURCE_GROUP_0_WINE32_PREFIX,
# id:K), and a run without it uses slot 0. A slot's prefix is a copy of the
# root's, made on its first use (its programs hard links where they can
# be); one run at a time uses a slot. Without a program, readies the slot:
# waits until what its last run left has ended, makes its prefix. With one,
# runs it and exits with its status, as the wine. cases run 64-bit Wine:
# - the program is this process (each step execs the next): its streams,
#   environment, exit status, limits, and signals sent to it are its own;
#   it dies with the process that started this one, as that one had asked;
# - the paths mean the same in the root: drive Z: is its /, where every
#   folder of this machine's / but the system's own (/bin, /boot, /etc,
#   /lib*, /sbin, /usr, /var) is this machine's, bound at its place, and so
#   are /tmp (the X socket), /var/tmp, /proc, /sys and /dev; the program runs
#   in this working directory as this user, with this DISPLAY;
# - Wine's own processes (the slot's wineserver, started here, and the
#   services it serves) end when the program's process ends, however it
#   ends (SIGKILL too): a supervisor that the kernel signals at that moment
#   (setpriv --pdeathsig TERM) ends them with wineserver -k, and Debian's
#   wineserver ends by itself once no program of its prefix runs (-p0); any
#   process of the run still there then (each holds the slot's file
#   "running" open) gets SIGKILL; the
#   folder Debian's Wine makes for the server below TMPDIR goes too. With
#   the last process in the namespace its mounts go: nothing is left
#   mounted or running;
# - the slot's prefix is the root Wine's only prefix, and its wineserver the
#   one its socket names (after the prefix's device and inode): no wineserver
#   of this machine serves it;
# - with KELPO_TEST_NO_OPENGL=1, the root's libGL.so.1 files are /dev/null
#   in the namespace, so Wine runs without OpenGL;
# - WINEDEBUG is -all unless set;
# - with KELPO_TEST_EXIT_WATCH=WATCHER.exe:FILE, WATCHER.exe starts first in
#   the run's session and writes the program's exit code as Windows has it
#   to FILE (tests/windows/exit_watch.cpp says why).
# Entering needs root: as root; else through sudo -n (no password asked),
# which this script then waits for (a kill of it ends the run; the program
# is then not this process but sudo's descendant, its streams and exit
# status still passed through); else through
# a user namespace where the kernel gives one. Where none can be had, or the
# root is not made, or this system's / is not a mount point (a plain chroot:
# no private mount namespace can be made there), it prints "Skipped: REASON"
# and exits with status 77, which the tests report as skipped.
#
# Where DIR holds an i386 virtual machine (file .i386-vm), the run goes there
# (test-machines/i386-vm run). The forms --enter, --in-root and --supervise
# are this script's own steps, not to be called.
set -euo pipefail
# --help prints the comment above.
case ${1:-} in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;; esac
self=$(realpath "${BASH_SOURCE[0]}")
root=$(cd "$(dirname "$self")/.." && pwd)

fail() {
  echo "wine32.sh: $*" >&2
  exit 1
}

# ---- in the root, as the user: --in-root SLOT CWD -- PROGRAM [ARGS...]

# Runs in the supervisor (see the header): starts the slot's wineserver,
# says "ready" on its standard output once the server's socket is there,
# then waits; a SIGTERM, or the server's own end, ends everything.
supervise() {
  local mark_fd=$1 server prefix=$WINEPREFIX id device inode
  pointer=
  # The server's folder goes with it: Debian's Wine makes one (mkdtemp) for
  # each server and leaves it.
  # shellcheck disable=SC2317 # run by the trap
  stop() {
    wineserver -k 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    end_leftovers
    remove_server_folder
    exit 0
  }
  # shellcheck disable=SC2317 # run by stop
  remove_server_folder() {
    [[ ${pointer:-} =~ ^wine-[A-Za-z0-9]+$ ]] || return 0
    rm -rf -- "${TMPDIR:-/tmp}/$pointer"
  }
  # Every process of the run holds the slot's file "running" open (a run
  # waiting for the slot holds only "lock"): those still there once the
  # server has gone are ended by that mark. A signal to the whole process
  # group (timeout(1) sends one) can end the server before the services it
  # asked to quit, which then wait on it for ever.
  # shellcheck disable=SC2317 # run by stop
  end_leftovers() {
    local mark=${prefix%/prefix}/running pids
    for _ in $(seq 20); do
      mapfile -t pids < <(
        exec {mark_fd}>&-
        find -L /proc/[0-9]*/fd -maxdepth 1 -samefile "$mark" 2>/dev/null |
          cut -d/ -f3 | sort -u | grep -vx "$$"
      )
      [ "${#pids[@]}" -gt 0 ] || return 0
      kill -KILL "${pids[@]}" 2>/dev/null || true
      sleep 0.05
    done
  }
  trap stop TERM
  wineserver -f </dev/null >/dev/null 2>&1 &
  server=$!
  read -r device inode < <(stat -c '%d %i' "$prefix")
  id=$(printf 'server-%x-%x' "$device" "$inode")
  # Debian's Wine names the server's folder (below TMPDIR) in the prefix's
  # file wineserver.
  for _ in $(seq 3000); do
    if [ -f "$prefix/wineserver" ]; then
      pointer=$(cat "$prefix/wineserver")
      [ ! -S "${TMPDIR:-/tmp}/$pointer/$id/socket" ] || break
    fi
    kill -0 "$server" 2>/dev/null || { echo "the wineserver ended at its start"; exit 1; }
    sleep 0.01
  done
  echo ready
  exec >/dev/null 2>&1
  wait "$server" || true
  end_leftovers
  remove_server_folder
}

in_root() {
  local slot=$1 cwd=$2 lock mark supervisor line
  shift 3
  cd "$cwd" || fail "cannot enter $cwd in the root"
  export WINEPREFIX=$slot/prefix WINEDEBUG=${WINEDEBUG:--all}
  source "$root/test-machines/i386-root.sh"
  export "${i386_root_wine_environment[@]}"
  # Held by every process of the run: the next run of the slot waits for
  # them all to end.
  exec {lock}>"$slot/lock"
  flock -w 60 "$lock" || fail "slot $slot: its last run's processes have not ended in 60 s"
  exec {mark}>"$slot/running"
  rm -f "$WINEPREFIX/wineserver"
  # The supervisor is this process's child, signalled when this process
  # (the program, after the exec below) ends.
  exec {supervisor}< <(exec setpriv --pdeathsig TERM -- /bin/bash "$self" --supervise "$mark" </dev/null)
  read -r -u "$supervisor" line || true
  [ "$line" = ready ] || fail "no wineserver for $WINEPREFIX: ${line:-it ended}"
  exec {supervisor}<&-
  watch_exit "$1"
  exec wine "$@"
}

# With KELPO_TEST_EXIT_WATCH=WATCHER.exe:FILE, starts WATCHER.exe first in
# the slot's session, watching the program ($1), its output in FILE: Wine
# kills a program whose Unix side is still there half a second after its
# Windows side ended (SIGKILL), and the watcher says the exit code Windows
# has for it (tests/windows/exit_watch.cpp).
watch_exit() {
  local watch=${KELPO_TEST_EXIT_WATCH:-}
  [ -n "$watch" ] || return 0
  local watcher=${watch%%:*} file=${watch#*:}
  wine "$watcher" "${1##*[/\\]}" 60 </dev/null >"$file" 2>/dev/null &
  for _ in $(seq 3000); do
    ! grep -q '^ready' "$file" 2>/dev/null || return 0
    kill -0 "$!" 2>/dev/null || return 0
    sleep 0.01
  done
}

if [ "${1:-}" = --supervise ]; then
  supervise "$2"
  exit 0
fi
if [ "${1:-}" = --in-root ]; then
  shift
  in_root "$@"
fi

# ---- in the mount namespace, as root: --enter SLOT MADE UID GID GROUPS CWD -- PROGRAM...

# The root's system folders: all else of this machine's / is bound in.
system_folders=" bin boot etc lib lib32 lib64 libx32 sbin usr var "

enter() {
  local slot=$1 made=$2 uid=$3 gid=$4 groups=$5 cwd=$6 mnt entry name file groups_option chroot
  shift 7
  # A user's PATH (the sudo and user-namespace ways in keep it) has no sbin,
  # where chroot is; the program's PATH stays as it is.
  chroot=$(PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin && type -P chroot) || fail "no chroot here"
  mnt=$slot/mnt
  mount -t tmpfs -o mode=0755 kelpo-i386 "$mnt"
  for entry in "$made/root"/*; do
    name=${entry##*/}
    if [ -L "$entry" ]; then
      cp -P "$entry" "$mnt/$name"
    elif [[ $system_folders == *" $name "* ]]; then
      mkdir "$mnt/$name"
      mount --bind -o ro "$entry" "$mnt/$name"
    fi
  done
  for entry in /*; do
    name=${entry##*/}
    if [ ! -d "$entry" ] || [ -L "$entry" ] || [[ $system_folders == *" $name "* ]]; then
      continue
    fi
    mkdir -p "$mnt/$name"
    case $name in
      run) mount -t tmpfs -o mode=0755 kelpo-i386-run "$mnt/run" ;;
      *) mount --rbind "$entry" "$mnt/$name" ;;
    esac
  done
  [ ! -d /var/tmp ] || [ ! -d "$mnt/var/tmp" ] || mount --rbind /var/tmp "$mnt/var/tmp"
  if [ "${KELPO_TEST_NO_OPENGL:-}" = 1 ]; then
    while IFS= read -r -d '' file; do
      mount --bind /dev/null "$file"
    done < <(find "$mnt/usr/lib" -name libGL.so.1 -print0)
  fi
  groups_option=(--groups="$groups")
  [ -n "$groups" ] || groups_option=(--keep-groups)
  exec "$chroot" "$mnt" /usr/bin/setpriv --reuid="$uid" --regid="$gid" "${groups_option[@]}" \
    --inh-caps=-all --pdeathsig KILL -- /bin/bash "$self" --in-root "$slot" "$cwd" -- "$@"
}

if [ "${1:-}" = --enter ]; then
  shift
  enter "$@"
fi

# ---- here

[ $# -ge 1 ] || { echo "usage: tests/wine32.sh DIR [PROGRAM.exe [ARGS...]]" >&2; exit 2; }
dir=$(realpath -m "$1")
shift
if [ -f "$dir/.i386-vm" ]; then exec "$root/test-machines/i386-vm" run "$dir" "$@"; fi

skip() {
  echo "Skipped: $*"
  exit 77
}

source "$root/test-machines/i386-root.sh"
made=$("$root/test-machines/i386-root" path 2>/dev/null) ||
  skip "the i386 root is not made in $(i386_root_cache) (test-machines/i386-root make)"

# How this user enters the root.
uid=$(id -u)
if [ "$uid" -eq 0 ]; then
  how=root
elif sudo -n true 2>/dev/null; then
  how=sudo
elif unshare --user --map-root-user --mount true 2>/dev/null; then
  how=userns
else
  skip "entering the i386 root needs root: this user ($(id -un)) is not root, sudo asks a" \
    "password, and this kernel gives no user namespace"
fi
if [ "$how" = root ] && mountpoint -q / && ! unshare --mount true 2>/dev/null; then
  skip "no mount namespace can be made here (unshare --mount fails: a container without" \
    "CAP_SYS_ADMIN?)"
fi
if ! mountpoint -q /; then
  skip "this system's / is not a mount point (a plain chroot?), so no private mount namespace" \
    "can be made for the i386 root: bind the root onto itself before entering it" \
    "(mount --bind DIR DIR)"
fi

# The slot: CTest's id, as "id:K,slots:1".
slot_id=0
if [[ ${CTEST_RESOURCE_GROUP_0_WINE32_PREFIX:-} =~ ^id:([A-Za-z0-9_]+), ]]; then
  slot_id=${BASH_REMATCH[1]}
fi
slot=$dir/slot-$slot_id
mkdir -p "$slot/mnt"

# The slot's prefix: a copy of the root's, made again for a new root; the
# mark names the root it copies, and that its programs are linked where they
# can be (a slot copied whole before that is made again). Made while no run
# uses the slot.
exec {lock}>"$slot/lock"
flock -w 60 "$lock" || fail "slot $slot: its last run's processes have not ended in 60 s"
mark=$slot/prefix/.linked-copy-of-${made##*/}
if [ ! -f "$mark" ]; then
  rm -rf "$slot/prefix" "$slot/prefix.tmp"
  # Windows' programs and libraries, nearly all of its 590 MB, are hard
  # links to the root's, which Wine writes only when it updates a prefix for
  # another Wine (a root has one); the rest is copied. Where no link can be
  # made (another file system; another user's files), all is copied.
  if cp -al "$made/prefix" "$slot/prefix.tmp" 2>/dev/null; then
    find "$slot/prefix.tmp" -type f \
      ! -iregex '.*\.\(dll\|exe\|drv\|sys\|nls\|ocx\|cpl\|acm\|tlb\|msstyles\)' -print0 |
      while IFS= read -r -d '' file; do
        cp -a --remove-destination "$made/prefix/${file#"$slot/prefix.tmp/"}" "$file"
      done
  else
    rm -rf "$slot/prefix.tmp"
    cp -a "$made/prefix" "$slot/prefix.tmp"
  fi
  touch "$slot/prefix.tmp/${mark##*/}"
  mv -T "$slot/prefix.tmp" "$slot/prefix"
fi
exec {lock}>&-
[ $# -gt 0 ] || exit 0

cwd=$(pwd -P)
case $cwd/ in
  /bin/* | /boot/* | /etc/* | /lib*/* | /sbin/* | /usr/* | /var/*)
    [[ $cwd/ == /var/tmp/* ]] || fail "the working directory $cwd is the i386 root's own there"
    ;;
esac
enter_args=("$slot" "$made" "$uid" "$(id -g)")
case $how in
  root)
    exec unshare --mount -- "$self" --enter "${enter_args[@]}" "$(id -G | tr ' ' ,)" "$cwd" -- "$@"
    ;;
  userns)
    # Root of a user namespace of its own, which maps only this user.
    exec unshare --user --map-root-user --mount -- "$self" --enter "$slot" "$made" 0 0 "" "$cwd" \
      -- "$@"
    ;;
  sudo)
    # sudo sets an environment of its own: the program's is passed in a file.
    # sudo is not this process: a watchdog as root ends the run when this
    # script ends.
    env -0 >"$slot/environment"
    status=0
    # shellcheck disable=SC2016 # the inner shell's own variables
    sudo -n -- bash -c 'watched=$1 file=$2
      shift 2
      (tail --pid="$watched" -s 0.2 -f /dev/null; kill -KILL "$$" 2>/dev/null) </dev/null >/dev/null 2>&1 &
      mapfile -d "" environment <"$file"
      exec env -i "${environment[@]}" unshare --mount -- "$@"' \
      wine32.sh $$ "$slot/environment" "$self" --enter "${enter_args[@]}" "$(id -G | tr ' ' ,)" \
      "$cwd" -- "$@" || status=$?
    exit "$status"
    ;;
esac
