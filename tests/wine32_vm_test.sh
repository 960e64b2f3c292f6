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
  "$here/../test-machines/i386-vm" shell "$machine" \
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

# OpenGL windows on this machine's displays: each on a private Xvfb (unix
# socket only) of the size given, filled with a colour that is read back
# from the window at a pixel near its far corner. The second screen is
# larger than the first, and its window larger than the first screen: a run
# must not be held to the screen of the run before it.
gl_window() {
  local screen=$1 size=$2 colour=$3 pixel_at=$4 xvfb pid window pixel display
  rm -f "$work/display"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "${screen}x24" 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 300); do
    [ ! -s "$work/display" ] || break
    sleep 0.1
  done
  display=:$(cat "$work/display")
  # shellcheck disable=SC2086 # colour and size: a word each number
  DISPLAY=$display "$run" "$machine" "$probe" gl $colour ${size/x/ } </dev/null >"$work/gl.out" 2>&1 &
  pid=$!
  window=
  for _ in $(seq 1200); do
    window=$(DISPLAY=$display xdotool search --name '^probe$' 2>/dev/null | head -n 1 || true)
    [ -z "$window" ] || ! grep -q drawn "$work/gl.out" || break
    sleep 0.1
  done
  pixel=
  for _ in $(seq 100); do
    pixel=$(DISPLAY=$display xwd -silent -id "$window" 2>/dev/null |
      convert xwd:- -crop "1x1+${pixel_at/,/+}" -depth 8 rgb:- | od -An -tu1 | xargs || true)
    [ "$pixel" != "$colour" ] || break
    sleep 0.1
  done
  check "window" "${window:+found}" found
  check "pixel at $pixel_at" "$pixel" "$colour"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  kill "$xvfb"
  wait "$xvfb" 2>/dev/null || true
}
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xwd >/dev/null &&
  command -v convert >/dev/null; then
  # Screen, window, colour, the pixel read back.
  while read -r screen size colour pixel_at; do
    gl_window "$screen" "$size" "${colour//,/ }" "$pixel_at"
    report "OpenGL window of $size on a screen of $screen here"
  done <<'EOF'
640x480 200x150 255,128,0 100,75
2400x1800 2000x1500 0,128,255 1900,1400
EOF
else
  # CMake adds this test only where they are installed.
  problems+=("no Xvfb, xdotool, xwd or convert for the OpenGL windows")
fi

summary
