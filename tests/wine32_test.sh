#!/usr/bin/env bash
# Checks what tests/wine32.sh promises, against a small Windows console
# program (tests/wine32/probe.c, cross-compiled here for i686) run under the
# i386 root's 32-bit Wine.
#
# Usage: tests/wine32_test.sh DIR [runs | gl | userns]   (DIR: as tests/wine32.sh's)
#   runs (the default): the exit status, standard input, output and error
#        apart and merged, the working directory and files named as Windows
#        paths, relative and absolute, the environment, that the program is
#        the command's own process (the root's 32-bit Wine, its wineserver in
#        the run's namespace and no mount of the run here), and that its
#        end, the command's SIGTERM or SIGKILL, and a SIGTERM to its process
#        group, leave no process of the run (by the id of the run's mount
#        namespace) and so no mount
#   gl:  OpenGL windows on private Xvfb screens of two sizes, one after the
#        other, their pixels read back; and none with KELPO_TEST_NO_OPENGL=1
#   userns: as root, "runs" again as the user nobody (no sudo), who enters
#        the root through a user namespace of its own, with a DIR of its own
# Ends with "N passed, N failed". Its whole output is "Skipped: <reason>"
# without the i686 MinGW-w64 compiler, or where wine32.sh cannot enter the
# root here (it says why).
set -euo pipefail
# --help prints the comment above.
case ${1:-} in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;; esac
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: tests/wine32_test.sh DIR [runs | gl | userns]" >&2
  exit 2
fi
dir=$(realpath -m "$1")
part=${2:-runs}
run=$here/wine32.sh
source "$here/script_checks.sh"
source "$here/wine32_probe.sh"

if [ "$part" = userns ]; then
  if [ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1; then
    echo "Skipped: the run as another user needs root and the user nobody here"
    exit 0
  fi
  if ! setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
    unshare --user --map-root-user --mount true 2>/dev/null; then
    echo "Skipped: this kernel gives users no user namespace of their own"
    exit 0
  fi
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  chown nobody "$home"
  status=0
  (cd "$home" && setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
    env HOME="$home" TMPDIR="$home" "$here/wine32_test.sh" "$home/state" runs) || status=$?
  exit "$status"
fi
# Through sudo the command is not the program: sudo and a watchdog of its own
# stand between (tests/wine32.sh), so this part's checks of the program's
# process hold only as root and through a user namespace; the end-to-end
# cases run on that path too.
if [ "$part" = runs ] && [ "$(id -u)" -ne 0 ] && sudo -n true 2>/dev/null; then
  echo "Skipped: through sudo, as wine32.sh enters the root for this user, the command is sudo," \
    "not the program: this check of the program's process runs as root and as a user without" \
    "sudo (a user namespace)"
  exit 0
fi
status=0
ready=$("$run" "$dir" 2>&1) || status=$?
if [ "$status" -eq 77 ]; then
  echo "$ready"
  exit 0
fi
[ "$status" -eq 0 ] || { echo "$ready" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
probe=$work/bin/probe.exe
build_probe "$probe"

# The processes in mount namespace $1 (mnt:[N]), one id a line.
in_namespace() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/ns/mnt" 2>/dev/null)" != "$1" ] || echo "${proc#/proc/}"
  done
}

# Waits until no process is in namespace $1 (at most 10 s), then notes any
# left.
check_namespace_gone() {
  local left=
  for _ in $(seq 100); do
    left=$(in_namespace "$1")
    [ -n "$left" ] || break
    sleep 0.1
  done
  check "processes left in the run's namespace" "${left//$'\n'/ }" ""
}

# The mount namespace of process $1 once it has left this one (the run's own),
# waiting for it at most 30 s; empty if it ended first.
namespace_of_run() {
  local ns=
  for _ in $(seq 3000); do
    ns=$(readlink "/proc/$1/ns/mnt" 2>/dev/null) || { ns=; break; }
    [ "$ns" = "$(readlink /proc/self/ns/mnt)" ] || break
    sleep 0.01
  done
  echo "$ns"
}

# Waits until file $1 has $2 lines saying "waiting" (at most 60 s).
wait_for_waiting() {
  local count=0
  for _ in $(seq 600); do
    count=$(grep -c waiting "$1" 2>/dev/null) || true
    [ "${count:-0}" -lt "$2" ] || break
    sleep 0.1
  done
  check "copies waiting" "${count:-0}" "$2"
  [ "${count:-0}" -ge "$2" ] || problems+=("the run said: $(tr '\n' ' ' <"$1" 2>/dev/null)")
}

runs() {
  local got pid ns line server parent
  # Where the root cannot be had, a run says why and exits with 77, which
  # the tests report as skipped.
  got=0
  line=$(KELPO_I386_CACHE=$work/no-cache "$run" "$dir" "$probe" exit 0 </dev/null 2>&1) || got=$?
  check status "$got" 77
  check output "$line" "Skipped: the i386 root is not made in $work/no-cache (test-machines/i386-root make)"
  report "no root: skipped with the reason"

  # The slot's prefix: its registry its own, its programs the root's files
  # (hard links) where this user may link them (root), copies otherwise.
  local made slot_id=0 library=drive_c/windows/system32/kernel32.dll
  made=$("$here/../test-machines/i386-root" path)
  [[ ! ${CTEST_RESOURCE_GROUP_0_WINE32_PREFIX:-} =~ ^id:([A-Za-z0-9_]+), ]] ||
    slot_id=${BASH_REMATCH[1]}
  got=own
  [ ! "$dir/slot-$slot_id/prefix/system.reg" -ef "$made/prefix/system.reg" ] || got=shared
  check "the registry" "$got" own
  got=copied
  [ ! "$dir/slot-$slot_id/prefix/$library" -ef "$made/prefix/$library" ] || got=linked
  check "kernel32.dll" "$got" "$([ "$(id -u)" -eq 0 ] && echo linked || echo copied)"
  check "kernel32.dll's bytes" "$(cmp "$dir/slot-$slot_id/prefix/$library" "$made/prefix/$library" &&
    echo same)" same
  report "the slot's prefix: the registry copied, the programs linked as root"

  check_probe_runs "$dir"

  # A user's PATH, without sbin (as sudo and a user namespace keep it).
  got=0
  PATH=/usr/local/bin:/usr/bin:/bin "$run" "$dir" "$probe" exit 3 </dev/null || got=$?
  check status "$got" 3
  report "a PATH without sbin"

  # The environment passes whole.
  check KELPO_PROBE "$(KELPO_PROBE="a 'b' \"c\" \$d" "$run" "$dir" "$probe" env KELPO_PROBE </dev/null |
    tr -d '\r')" "a 'b' \"c\" \$d"
  check OTHER "$(OTHER_PROBE=other "$run" "$dir" "$probe" env OTHER_PROBE </dev/null | tr -d '\r')" \
    other
  check "unset" "$(env -u OTHER_PROBE "$run" "$dir" "$probe" env OTHER_PROBE </dev/null |
    tr -d '\r')" "(unset)"
  report "environment"

  # The command's process becomes the program under the root's 32-bit Wine
  # (an i386 ELF program, the Windows program's path as its command line),
  # in a mount namespace of its own, with the run's wineserver in it (the
  # root's, 32-bit too); none of its mounts is seen here.
  "$run" "$dir" "$probe" wait </dev/null >"$work/waiting" 2>&1 &
  pid=$!
  wait_for_waiting "$work/waiting" 2
  ns=$(namespace_of_run "$pid")
  check "the run in a namespace of its own" "${ns:+yes}" yes
  check "ELF class of the program" "$(head -c 5 "/proc/$pid/exe" | od -An -tx1 | xargs)" \
    "7f 45 4c 46 01"
  IFS= read -r -d '' line <"/proc/$pid/cmdline" || true
  check "the program" "${line##*[/\\]}" probe.exe
  server=
  for got in $(in_namespace "$ns"); do
    IFS= read -r -d '' line <"/proc/$got/cmdline" || true
    [[ ${line##*/} != wineserver* ]] || server=$got
  done
  check "ELF class of the wineserver" "$(head -c 5 "/proc/${server:-0}/exe" 2>/dev/null |
    od -An -tx1 | xargs)" "7f 45 4c 46 01"
  check "mounts of the run here" "$(grep -c " ${dir//\\/\\\\}/" /proc/self/mountinfo || true)" 0
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  check_namespace_gone "$ns"
  report "the program is the command's process, in a namespace of its own"

  # Debian's Wine makes a folder for each wineserver below TMPDIR: it goes
  # with the run, after its end and after a SIGKILL.
  mkdir -p "$work/tmp"
  TMPDIR=$work/tmp "$run" "$dir" "$probe" exit 0 </dev/null || problems+=("the run failed")
  TMPDIR=$work/tmp "$run" "$dir" "$probe" wait </dev/null >"$work/waiting" 2>&1 &
  pid=$!
  wait_for_waiting "$work/waiting" 2
  ns=$(namespace_of_run "$pid")
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -z "$ns" ] || check_namespace_gone "$ns"
  check "left in TMPDIR" "$(ls -A "$work/tmp")" ""
  report "the wineserver's folder goes with the run"

  # The program's end ends what it started (a second copy that waits).
  "$run" "$dir" "$probe" spawn </dev/null >"$work/spawned" 2>&1 &
  pid=$!
  ns=$(namespace_of_run "$pid")
  wait "$pid" || problems+=("the spawning run failed: $(cat "$work/spawned")")
  check "the run in a namespace of its own" "${ns:+yes}" yes
  [ -z "$ns" ] || check_namespace_gone "$ns"
  report "nothing outlives the program"

  # Ending the command ends the program, its child and Wine's processes.
  for signal in TERM KILL; do
    "$run" "$dir" "$probe" wait </dev/null >"$work/waiting" 2>&1 &
    pid=$!
    wait_for_waiting "$work/waiting" 2
    ns=$(namespace_of_run "$pid")
    kill "-$signal" "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [ -z "$ns" ] || check_namespace_gone "$ns"
    check "the run's namespace" "${ns:+found}" found
    report "SIG$signal ends the program and all of the run"
  done

  # A signal to the run's whole process group, as timeout(1) sends: Wine's
  # services get it with the program and the wineserver, and may be left
  # waiting for the server that is gone.
  setsid "$run" "$dir" "$probe" wait </dev/null >"$work/waiting" 2>&1 &
  pid=$!
  wait_for_waiting "$work/waiting" 2
  ns=$(namespace_of_run "$pid")
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -z "$ns" ] || check_namespace_gone "$ns"
  check "the run's namespace" "${ns:+found}" found
  report "SIGTERM to the run's process group ends all of the run"

  # A case killed (CTest's timeout, SIGKILL): the run it started dies with
  # it, as the end-to-end tests start each run (PR_SET_PDEATHSIG), and so
  # does all of the run.
  (
    setpriv --pdeathsig KILL -- "$run" "$dir" "$probe" wait </dev/null >"$work/waiting" 2>&1 &
    echo "$!" >"$work/run.pid"
    wait
  ) &
  parent=$!
  wait_for_waiting "$work/waiting" 2
  pid=$(cat "$work/run.pid")
  ns=$(namespace_of_run "$pid")
  # (A run that failed has ended already, and its parent with it.)
  kill -KILL "$parent" 2>/dev/null || true
  wait "$parent" 2>/dev/null || true
  [ -z "$ns" ] || check_namespace_gone "$ns"
  check "the run's namespace" "${ns:+found}" found
  report "the case's SIGKILL ends the program and all of the run"
}

gl() {
  local status display=
  check_gl_windows "$dir" 600
  # Without the root's libGL, Wine has no OpenGL: the probe gets no context.
  start_xvfb 640x480
  status=0
  DISPLAY=$display KELPO_TEST_NO_OPENGL=1 "$run" "$dir" "$probe" gl 255 0 0 </dev/null \
    >"$work/gl.out" 2>&1 || status=$?
  stop_xvfb
  check status "$status" 1
  # (Wine's own processes may add a line when the X server ends.)
  check output "$(tr -d '\r' <"$work/gl.out" | head -n 1)" "no OpenGL context"
  report "no OpenGL with KELPO_TEST_NO_OPENGL=1"
}

case $part in
  runs) runs ;;
  gl) gl ;;
  *) echo "usage: tests/wine32_test.sh DIR [runs | gl | userns]" >&2; exit 2 ;;
esac
summary
