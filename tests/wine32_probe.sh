# shellcheck shell=bash
# What tests/wine32_test.sh (the i386 root) and tests/wine32_vm_test.sh (the
# i386 virtual machine) check alike of tests/wine32.sh, against the probe
# program (tests/wine32/probe.c): building it, the runs that mean the same
# on both paths, and OpenGL windows read back. Uses script_checks.sh's
# check and report, and the sourcing script's variables: here (its folder),
# run (wine32.sh), work (its temporary folder) and probe. Sourced, not run.
# shellcheck disable=SC2154 # those variables are the sourcing script's

# Builds the probe as $1; prints "Skipped: REASON" and exits 0 without the
# i686 MinGW-w64 compiler.
build_probe() {
  if ! command -v i686-w64-mingw32-gcc >/dev/null; then
    echo "Skipped: no i686 MinGW-w64 compiler (i686-w64-mingw32-gcc, package gcc-mingw-w64-i686-posix) to build the probe program"
    exit 0
  fi
  mkdir -p "$(dirname "$1")" "$work/dir"
  i686-w64-mingw32-gcc -O2 -Wall -Wextra -o "$1" "$here/wine32/probe.c" -lopengl32 -lgdi32
}

# The runs of $probe through wine32.sh TARGET (its DIR) that both paths
# promise alike:
# exit statuses, standard streams, the working directory and files.
check_probe_runs() {
  local target=$1 status got byte
  for status in 0 1 7 255; do
    got=0
    "$run" "$target" "$probe" exit "$status" </dev/null || got=$?
    check status "$got" "$status"
    report "exit status $status"
  done

  # Standard output and error apart, and merged in the order written.
  "$run" "$target" "$probe" streams </dev/null >"$work/out" 2>"$work/err"
  check stdout "$(cat "$work/out")" $'out 1\nout 2\nout 3'
  check stderr "$(cat "$work/err")" $'err 1\nerr 2\nerr 3'
  report "stdout and stderr apart"
  "$run" "$target" "$probe" streams </dev/null >"$work/both" 2>&1
  check "2>&1" "$(cat "$work/both")" $'out 1\nerr 1\nout 2\nerr 2\nout 3\nerr 3'
  report "stdout and stderr merged in order"

  # Standard input, every byte value, through a pipe.
  for ((byte = 0; byte < 256; byte++)); do
    printf "\\$(printf '%03o' "$byte")"
  done >"$work/bytes"
  "$run" "$target" "$probe" cat <"$work/bytes" | cmp - "$work/bytes" >/dev/null ||
    problems+=("the bytes read back differ")
  report "stdin passed through"

  # The working directory, files named relative and absolute, the program
  # named relative: Z: is this machine's /.
  cd "$work/dir" || return
  echo -n relative >in.txt
  echo -n absolute >"$work/abs.txt"
  check cwd "$("$run" "$target" "$probe" cwd </dev/null | tr -d '\r')" "Z:${PWD//\//\\}"
  check "relative file" "$("$run" "$target" ../bin/probe.exe read in.txt </dev/null)" relative
  check "absolute file" "$("$run" "$target" "$probe" read "$work/abs.txt" </dev/null)" absolute
  check "Windows path" "$("$run" "$target" "$probe" read "Z:${work//\//\\}\\abs.txt" </dev/null)" \
    absolute
  "$run" "$target" "$probe" write out.txt written </dev/null
  check "file written" "$(cat out.txt 2>&1)" written
  report "working directory and files"
  cd "$work" || return
}

# A private Xvfb (unix socket only) with a screen of $1 (WxH), its display in
# $display (the caller's variable of that name, if it has one); ended with the
# script however a case goes.
xvfb=
start_xvfb() {
  rm -f "$work/display"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "${1}x24" 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  trap 'stop_xvfb; rm -rf "$work"' EXIT
  for _ in $(seq 300); do
    [ ! -s "$work/display" ] || break
    sleep 0.1
  done
  display=:$(cat "$work/display")
}

stop_xvfb() {
  [ -n "$xvfb" ] || return 0
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  xvfb=
}

# OpenGL windows on this machine's displays: each on a private Xvfb of the
# size given, filled with a colour that is read back from the window at a
# pixel near its far corner, the window waited for at most $2 tenths of a
# second. The second screen is larger than the first, and its window larger
# than the first screen: a run must not be held to the screen of the run
# before it.
check_gl_windows() {
  local target=$1 steps=$2 screen size colour pixel_at pid window pixel
  # Screen, window, colour, the pixel read back.
  while read -r screen size colour pixel_at; do
    colour=${colour//,/ }
    start_xvfb "$screen"
    # shellcheck disable=SC2086 # colour and size: a word each number
    DISPLAY=$display "$run" "$target" "$probe" gl $colour ${size/x/ } </dev/null \
      >"$work/gl.out" 2>&1 &
    pid=$!
    window=
    for _ in $(seq "$steps"); do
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
    # (A run that failed has ended already.)
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    stop_xvfb
    report "OpenGL window of $size on a screen of $screen"
  done <<'EOF'
640x480 200x150 255,128,0 100,75
2400x1800 2000x1500 0,128,255 1900,1400
EOF
}
