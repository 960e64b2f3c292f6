#!/usr/bin/env bash
# Checks what tests/wine32.sh promises, against a small Windows console
# program (tests/wine32/probe.c, cross-compiled here for i686) run in a
# started i386 virtual machine: the exit status, standard input, output and
# error apart and merged, the working directory and files, that the machine
# can read this machine's files but write only into the folders its start
# was given, the variables passed, that ending the command here (SIGTERM,
# SIGKILL), or the program's own end, leaves nothing of it running there,
# and OpenGL windows on private Xvfb screens of two sizes here, one after
# the other, their pixels read back.
#
# Usage: tests/wine32_vm_test.sh DIR   (DIR: a machine test-machines/i386-vm started
# with this test's temporary folder, TMPDIR or /tmp, among its writable ones)
# Ends with "N passed, N failed"; without the i686 MinGW-w64 compiler its
# whole output is "Skipped: <reason>".
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -eq 1 ] || { echo "usage: tests/wine32_vm_test.sh DIR" >&2; exit 2; }
machine=$(realpath -m "$1")
run=$here/wine32.sh
source "$here/script_checks.sh"
source "$here/wine32_probe.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
probe=$work/bin/probe.exe
build_probe "$probe"
"$run" "$machine"

# The probe's processes running in the machine (Wine shows a Windows
# program's command line in place of its own).
probes_in_machine() {
  "$here/../test-machines/i386-vm" shell "$machine" \
    'for p in /proc/[0-9]*; do { tr "\0" " " <$p/cmdline; } 2>/dev/null; echo; done | grep -c "probe\.exe" || true'
}

check_probe_runs "$machine"

# Outside the writable folders: read, never written. The folder beside the
# machine's is outside them (the machine's own is not shared at all).
outside=$(mktemp -d "$machine.outside.XXXXXX")
echo -n "this machine's" >"$outside/file.txt"
check "file read" "$("$run" "$machine" "$probe" read "$outside/file.txt" </dev/null)" "this machine's"
status=0
"$run" "$machine" "$probe" write "$outside/file.txt" changed </dev/null >/dev/null 2>&1 || status=$?
[ "$status" -ne 0 ] || problems+=("the write was not refused")
check "file after the write" "$(cat "$outside/file.txt")" "this machine's"
"$run" "$machine" "$probe" write "$outside/new.txt" made </dev/null >/dev/null 2>&1 || true
[ ! -e "$outside/new.txt" ] || problems+=("a new file was made")
rm -rf "$outside"
report "files outside the writable folders read, not written"

# Variables: KELPO_* and GTEST_* pass, others do not.
check KELPO_PROBE "$(KELPO_PROBE="a 'b' \"c\" \$d" "$run" "$machine" "$probe" env KELPO_PROBE </dev/null |
  tr -d '\r')" "a 'b' \"c\" \$d"
check OTHER "$(KELPO_OTHER_PROBE=1 OTHER_PROBE=1 "$run" "$machine" "$probe" env OTHER_PROBE </dev/null |
  tr -d '\r')" "(unset)"
report "variables"

# The program's end ends what it started.
"$run" "$machine" "$probe" spawn </dev/null
check "probes left" "$(probes_in_machine)" 0
report "nothing outlives the program"

# Ending the command here ends the program and its child there.
for signal in TERM KILL; do
  "$run" "$machine" "$probe" wait </dev/null >"$work/waiting" 2>&1 &
  pid=$!
  # The copies that say they wait; the file is made by the job, maybe later.
  waiting=0
  for _ in $(seq 600); do
    waiting=$(grep -c waiting "$work/waiting" 2>/dev/null) || true
    [ "${waiting:-0}" -lt 2 ] || break
    sleep 0.1
  done
  check "waiting copies" "${waiting:-0}" 2
  kill "-$signal" "$pid"
  wait "$pid" 2>/dev/null || true
  left=
  for _ in $(seq 100); do
    left=$(probes_in_machine)
    [ "$left" != 0 ] || break
    sleep 0.2
  done
  check "probes left" "$left" 0
  report "SIG$signal here ends the program there"
done

if command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xwd >/dev/null &&
  command -v convert >/dev/null; then
  check_gl_windows "$machine" 1200
else
  # CMake adds this test only where they are installed.
  problems+=("no Xvfb, xdotool, xwd or convert for the OpenGL windows")
fi

summary
