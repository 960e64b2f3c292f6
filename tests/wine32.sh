#!/usr/bin/env bash
# Runs a Windows program under 32-bit Wine as if it ran here, for the tests.
#
# Usage: tests/wine32.sh DIR [PROGRAM.exe [ARGS...]]
#
# DIR is the folder of an i386 virtual machine that test-machines/i386-vm
# start DIR started (it holds the file .i386-vm): the run is that script's
# "run", whose --help says what it promises (working directory, standard
# streams, exit status, display, the variables KELPO_* and GTEST_*, nothing
# of a run outliving it). Without a program, it readies the machine for the
# next test: ends what an interrupted run left. Callers sharing a machine
# must not run at the same time (CTest's RESOURCE_LOCK i386_vm).
set -euo pipefail
# --help prints the comment above.
case ${1:-} in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;; esac
[ $# -ge 1 ] || { echo "usage: tests/wine32.sh DIR [PROGRAM.exe [ARGS...]]" >&2; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$1
shift
if [ -f "$dir/.i386-vm" ]; then exec "$root/test-machines/i386-vm" run "$dir" "$@"; fi
echo "wine32.sh: no i386 machine in $dir (test-machines/i386-vm start $dir)" >&2
exit 1
