#!/bin/bash
# Runs inside the emulated i386 machine (test-machines/i386-machine), as root,
# not here: its start-up, and the runs of Windows programs that
# tests/wine32.sh asks for over ssh. Each start of the machine brings it
# along in its folder, which the machine mounts read-only at
# /run/kelpo/state.
#
#   guest.sh boot      the start-up (busybox init runs it): network, the
#                      shared folder of the host's / at /host (read-only)
#                      and its writable folders over it, ssh keys, a
#                      wineserver that stays, ssh server; then says "ready"
#   guest.sh run CWD DISPLAY SCREEN MERGE [NAME=VALUE...] -- PROGRAM [ARGS...]
#                      runs PROGRAM under Wine in CWD with the variables
#                      given, on X display DISPLAY whose screens SCREEN
#                      describes; MERGE "merge" sends its stderr to its stdout
#   guest.sh ready     ends what earlier runs left; starts the wineserver
#                      again if it is gone
set -uo pipefail
# --help prints the comment above.
case ${1:-} in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;; esac
state=/run/kelpo/state
runs=/run/kelpo/runs
# The display and screens of the last run, for the wineserver it started.
screen_file=/run/kelpo/screen

# The environment of every Wine process here, written by i386-machine start.
mapfile -t wine_environment <"$state/wine.env"
# Copies of the programs run (see local_copy), on drive C: so that Windows
# paths name them too (a program starting itself again, say).
programs=$(printf '%s\n' "${wine_environment[@]}" | sed -n 's/^WINEPREFIX=//p')/drive_c/kelpo-programs

# Starts the wineserver of the prefix, made to stay (-p) so that the Wine
# processes of one run find the registry loaded and Wine's own services
# (services.exe and what it starts) running from the run before; runs one
# console program, which starts those services, and ends the desktop
# process (explorer.exe) if it came up: without a display its desktop would
# be Wine's null driver for every later program. Its output goes to the
# console.
start_wine() {
  setsid env -i "${wine_environment[@]}" wineserver -p </dev/null >/dev/console 2>&1
  env -i "${wine_environment[@]}" wine cmd.exe /c exit </dev/null >/dev/console 2>&1
  end_processes explorer.exe
}

# The ids of the processes whose program's name (the last part of the first
# word of its command line, where Wine puts a Windows program's path) matches
# the pattern $1.
processes_named() {
  local proc cmdline name
  for proc in /proc/[0-9]*; do
    IFS= read -r -d '' cmdline <"$proc/cmdline" 2>/dev/null || continue
    name=${cmdline##*[/\\]}
    # shellcheck disable=SC2053 # $1 is a pattern
    [[ $name == $1 ]] && echo "${proc#/proc/}"
  done
  return 0
}

end_processes() {
  local pids
  pids=$(processes_named "$1")
  # shellcheck disable=SC2086 # one process id a word
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
}

# Ends every process of session $1 (a run's program and what it started),
# until none is left.
end_session() {
  local sid=$1 proc stat fields left
  for _ in $(seq 50); do
    left=false
    for proc in /proc/[0-9]*; do
      read -r stat <"$proc/stat" 2>/dev/null || continue
      # After the command in parentheses: state, parent, group, session.
      read -r -a fields <<<"${stat##*) }"
      if [ "${fields[3]}" = "$sid" ]; then
        kill -KILL "${proc#/proc/}" 2>/dev/null && left=true
      fi
    done
    $left || return 0
    sleep 0.1
  done
}

boot() {
  busybox hostname kelpo-i386
  busybox ip link set lo up
  busybox ip addr add 10.0.2.15/24 dev eth0
  busybox ip link set eth0 up
  # The host's / as it is now: no cache but for mapped files, so a file the
  # host changes is seen changed at once.
  mkdir -p /host
  local options=trans=virtio,version=9p2000.L,msize=512000,cache=mmap tag folder
  mount -t 9p -o "ro,$options" host /host
  # The folders the host lets the machine write into, each at its place.
  while read -r tag folder; do
    mount -t 9p -o "$options" "$tag" "/host$folder"
  done <"$state/writable"
  # X clients here reach the host's X server through its local socket, where
  # the server would take this machine's shared memory ids for its own: no
  # SysV shared memory here, so Wine and Mesa send their pictures in the
  # X protocol.
  echo 0 >/proc/sys/kernel/shmmax
  install -d -m 0700 /run/kelpo/ssh /run/sshd "$runs"
  install -m 0600 "$state/host_key" /run/kelpo/ssh/host_key
  install -m 0600 "$state/authorized_keys" /run/kelpo/ssh/authorized_keys
  start_wine
  /usr/sbin/sshd
  echo "kelpo-i386: ready" >/dev/console
}

# The path of a copy of program $1 on this machine's own disk, made once for
# each version of the file. Wine maps a program's sections from its file, and
# programs of some megabytes mapped from the shared folder fault at their
# first call into a DLL (a small one runs); from a copy they run.
local_copy() {
  local file=$1 copy
  copy=$programs/$(stat -L -c '%i-%s-%Y' "$file")/${file##*/}
  if [ ! -f "$copy" ]; then
    mkdir -p "${copy%/*}"
    cp "$file" "$copy.tmp"
    mv "$copy.tmp" "$copy"
  fi
  echo "$copy"
}

# Readies the wineserver for a run on display $1 with screens $2: one that
# served another display, or screens of another size, keeps what it learnt of
# them (a later program's window larger than the old screen is not drawn
# right), so it is started anew; on the same screens it stays.
use_screen() {
  local screen="$1 $2" last=
  [ ! -f "$screen_file" ] || last=$(cat "$screen_file")
  if [ -n "$last" ] && [ "$last" != "$screen" ]; then
    env -i "${wine_environment[@]}" wineserver -k >/dev/null 2>&1
    env -i "${wine_environment[@]}" wineserver -w >/dev/null 2>&1
    start_wine
  fi
  echo "$screen" >"$screen_file"
}

run() {
  local cwd=$1 display=$2 screen=$3 merge=$4 variables=() pid status watchdog session_file program
  shift 4
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    variables+=("$1")
    shift
  done
  shift
  cd "$cwd" || exit 1
  if [ -f "$1" ]; then
    program=$(local_copy "$1")
    shift
    set -- "$program" "$@"
  fi
  [ -z "$display" ] || variables+=("DISPLAY=$display")
  use_screen "$display" "$screen"
  [ "$merge" != merge ] || exec 2>&1
  # The program in a session of its own, with this standard input (a job in
  # the background would get /dev/null).
  exec 3<&0
  setsid env -i "${wine_environment[@]}" "${variables[@]}" wine "$@" <&3 3<&- &
  pid=$!
  exec 3<&-
  session_file=$runs/$pid
  : >"$session_file"
  # When the ssh connection ends (the command on the host ended or was
  # killed), the ssh server's process for it ends: then the program's
  # session is ended. The watchdog holds none of the connection's pipes,
  # which the ssh server waits for.
  (
    tail --pid="$PPID" -s 0.2 -f /dev/null
    end_session "$pid"
  ) </dev/null >/dev/null 2>&1 &
  watchdog=$!
  status=0
  wait "$pid" || status=$?
  kill "$watchdog" 2>/dev/null
  # What the program left (Windows programs it started, the desktop
  # process), as the wineserver's end does after a run on the host.
  end_session "$pid"
  rm -f "$session_file"
  exit "$status"
}

ready() {
  local file
  for file in "$runs"/*; do
    [ -e "$file" ] || continue
    end_session "${file##*/}"
    rm -f "$file"
  done
  [ -n "$(processes_named 'wineserver*')" ] || start_wine
}

case ${1:-} in
  boot | ready) "$1" ;;
  run) shift && run "$@" ;;
  *) echo "usage: guest.sh boot|ready|run CWD DISPLAY SCREEN MERGE [NAME=VALUE...] -- PROGRAM [ARGS...]" >&2; exit 2 ;;
esac
