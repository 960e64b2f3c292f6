#!/usr/bin/env bash
# Checks what tests/wine32.sh promises, against a small Windows console
# program (tests/wine32/probe.c, cross-compiled here for i686) run in a
# started emulated i386 machine: the exit status, standard input, output and
# error apart and merged, the working directory and files, the variables
# passed, that ending the command here (SIGTERM, SIGKILL), or the program's
# own end, leaves nothing of it running there, and an OpenGL window on a
# private Xvfb here, its pixels read back.
#
# Usage: tests/wine32_test.sh DIR   (DIR: a machine scripts/i386-machine started)
# Ends with "N passed, N failed"; without the i686 MinGW-w64 compiler its
# whole output is "Skipped: <reason>".
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -eq 1 ] || { echo "usage: tests/wine32_test.sh DIR" >&2; exit 2; }
machine=$(realpath -m "$1")
run=$here/wine32.sh
source "$here/script_checks.sh"

if ! command -v i686-w64-mingw32-gcc >/dev/null; then
  echo "Skipped: no i686 MinGW-w64 compiler (i686-w64-mingw32-gcc, package gcc-mingw-w64-i686-posix) to build the probe program"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/dir"
i686-w64-mingw32-gcc -O2 -Wall -Wextra -o "$work/bin/probe.exe" "$here/wine32/probe.c" \
  -lopengl32 -lgdi32
probe=$work/bin/probe.exe
"$run" "$machine"

# The probe's processes running in the machine (Wine shows a Windows
# program's command line in place of its own).
probes_in_machine() {
  "$here/../scripts/i386-machine" shell "$machine" \
    'for p in /proc/[0-9]*; do { tr "\0" " " <$p/cmdline; } 2>/dev/null; echo; done | grep -c "probe\.exe" || true'
}

# Exit statuses.
for status in 0 1 7 255; do
  got=0
  "$run" "$machine" "$probe" exit "$status" </dev/null || got=$?
  check status "$got" "$status"
  report "exit status $status"
done

# Standard output and error apart, and merged in the order written.
"$run" "$machine" "$probe" streams </dev/null >"$work/out" 2>"$work/err"
check stdout "$(cat "$work/out")" $'out 1\nout 2\nout 3'
check stderr "$(cat "$work/err")" $'err 1\nerr 2\nerr 3'
report "stdout and stderr apart"
"$run" "$machine" "$probe" streams </dev/null >"$work/both" 2>&1
check "2>&1" "$(cat "$work/both")" $'out 1\nerr 1\nout 2\nerr 2\nout 3\nerr 3'
report "stdout and stderr merged in order"

# Standard input, every byte value, through a pipe.
for ((byte = 0; byte < 256; byte++)); do
  printf "\\$(printf '%03o' "$byte")"
done >"$work/bytes"
"$run" "$machine" "$probe" cat <"$work/bytes" | cmp - "$work/bytes" >/dev/null || problems+=("the bytes read back differ")
report "stdin passed through"

# The working directory, files named relative and absolute, the program
# named relative.
cd "$work/dir"
echo -n relative >in.txt
echo -n absolute >"$work/abs.txt"
check cwd "$("$run" "$machine" "$probe" cwd </dev/null | tr -d '\r')" "Z:${PWD//\//\\}"
check "relative file" "$("$run" "$machine" ../bin/probe.exe read in.txt </dev/null)" relative
check "absolute file" "$("$run" "$machine" "$probe" read "$work/abs.txt" </dev/null)" absolute
"$run" "$machine" "$probe" write out.txt written </dev/null
check "file written" "$(cat out.txt 2>&1)" written
report "working directory and files"
cd "$work"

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
  for _ in $(seq 600); do
    [ "$(grep -c waiting "$work/waiting")" -lt 2 ] || break
    sleep 0.1
  done
  check "waiting copies" "$(grep -c waiting "$work/waiting")" 2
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

# An OpenGL window on this machine's display: on a private Xvfb (unix socket
# only), filled with a colour that is read back from the window.
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xwd >/dev/null &&
  command -v convert >/dev/null; then
  Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 300); do
    [ ! -s "$work/display" ] || break
    sleep 0.1
  done
  DISPLAY=:$(cat "$work/display")
  export DISPLAY
  "$run" "$machine" "$probe" gl 255 128 0 </dev/null >"$work/gl.out" 2>&1 &
  pid=$!
  window=
  for _ in $(seq 1200); do
    window=$(xdotool search --name '^probe$' 2>/dev/null | head -n 1 || true)
    [ -z "$window" ] || ! grep -q drawn "$work/gl.out" || break
    sleep 0.1
  done
  pixel=
  for _ in $(seq 100); do
    pixel=$(xwd -silent -id "$window" 2>/dev/null | convert xwd:- -crop 1x1+100+75 -depth 8 rgb:- |
      od -An -tu1 | xargs || true)
    [ "$pixel" != "255 128 0" ] || break
    sleep 0.1
  done
  check "window" "${window:+found}" found
  check "pixel" "$pixel" "255 128 0"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  kill "$xvfb"
  wait "$xvfb" 2>/dev/null || true
  unset DISPLAY
  report "OpenGL window on this machine's display"
else
  echo "skipped OpenGL window on this machine's display: no Xvfb, xdotool, xwd or convert"
fi

summary
