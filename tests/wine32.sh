#!/usr/bin/env bash
# Runs a Windows program under 32-bit Wine in the emulated i386 machine as if
# it ran here, for the tests.
#
# Usage: tests/wine32.sh DIR [PROGRAM.exe [ARGS...]]
#
# DIR is the folder of a machine that test-machines/i386-machine start DIR
# started. With a program, runs it there and exits with its status:
# - in this working directory, which the machine sees through its shared
#   folder of this machine's / (at /host there, read-only but for the
#   writable folders its start was given). Wine's drive Z: there is that
#   folder, so Windows paths and drive-relative ones (/tmp/x.jpg) name the
#   same files as under Wine here; symbolic links with absolute targets
#   resolve in the machine. The program itself runs from a copy on the
#   machine's drive C: (test-machines/guest.sh says why), so its own path
#   names that copy;
# - with this standard input, output and error, the output and error apart
#   (as one stream, in the order written, when they are one file here, as
#   with 2>&1);
# - on the X display that DISPLAY names (:N, N below 100), reached through
#   its local socket; a run on another display, or on screens of another
#   size, than the last run's gets a wineserver started anew, as the first
#   run on those screens would;
# - with the variables KELPO_* and GTEST_* of this environment;
# - ending it (SIGTERM, SIGKILL) ends the program and all it started there,
#   and so does the program's end: nothing of a run outlives it.
# The machine's wineserver stays between runs, so Wine starts in seconds.
# Without a program, it readies the machine for the next test: ends what an
# interrupted run left. Callers sharing a machine must not run at the same
# time (CTest's RESOURCE_LOCK i386_machine).
set -euo pipefail
# --help prints the comment above.
case ${1:-} in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;; esac
[ $# -ge 1 ] || { echo "usage: tests/wine32.sh DIR [PROGRAM.exe [ARGS...]]" >&2; exit 2; }
dir=$(realpath -m "$1")
shift
config=$dir/ssh_config
if [ ! -f "$config" ]; then
  echo "wine32.sh: no i386 machine is running in $dir (test-machines/i386-machine start $dir)" >&2
  exit 1
fi
guest=/run/kelpo/state/guest.sh

# ssh runs the command in place of this script, so that a signal that ends
# this process ends the connection, and with it the run in the machine.
if [ $# -eq 0 ]; then
  exec ssh -F "$config" kelpo-i386 bash "$guest" ready </dev/null
fi

program=$1
shift
cwd=$(pwd -P)
case $program in
  /*) program=/host$program ;;
  */*) program=/host$cwd/$program ;;
esac

display=
screen=
if [ -n "${DISPLAY:-}" ]; then
  if [[ $DISPLAY =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]] && [ "${BASH_REMATCH[2]}" -lt 100 ]; then
    display=10.0.2.100:${BASH_REMATCH[2]}${BASH_REMATCH[3]}
  else
    echo "wine32.sh: the i386 machine reaches the local X displays :0 to :99, not $DISPLAY" >&2
    exit 1
  fi
  # The sizes and depths of the display's screens, as one word.
  screen=$(xdpyinfo 2>/dev/null |
    awk '/^ +dimensions:/ { printf "%s,", $2 } /^ +depth of root window:/ { printf "%s;", $5 }')
fi

streams=apart
[ ! /dev/stdout -ef /dev/stderr ] || streams=merge

variables=()
while IFS= read -r name; do
  variables+=("$name=${!name}")
done < <(compgen -e | grep -E '^(KELPO|GTEST)_' || true)

command=(bash "$guest" run "/host$cwd" "$display" "$screen" "$streams" "${variables[@]}" -- "$program" "$@")
exec ssh -F "$config" kelpo-i386 "$(printf '%q ' "${command[@]}")"
