# shellcheck shell=bash
# Shared by the scripts: configuring and building a tree with progress while
# there is work to do, and nothing to read when all is up to date. Sourced,
# not run: its variables are read by the scripts that source it.
# shellcheck disable=SC2034

lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# What building and running the viewer needs, and what the demo tour adds.
viewer_packages=(g++ cmake make pkg-config libopencv-dev freeglut3-dev)
demo_packages=(xvfb xdotool x11-apps imagemagick fonts-dejavu-core)
# The desktop compositor that the end-to-end tests run the viewer under
# through Xwayland on every release: weston (Debian 12 and 13).
compositor_packages=(weston xwayland)

# labwc, Raspberry Pi OS's compositor, and wtype, which types through its
# virtual keyboard, where this machine's apt has a candidate for labwc
# (Debian 13 on; Debian 12 has none): printed, or nothing.
labwc_packages() {
  if apt-cache policy labwc 2>/dev/null |
    awk '$1 == "Candidate:" && $2 != "(none)" { found = 1 } END { exit !found }'; then
    echo labwc wtype
  fi
}

# The package of clang's own runtime (libFuzzer, the sanitizers) for the
# clang installed here. It is named after clang's major version: Debian's
# unversioned libclang-rt-dev is missing on some architectures (Debian 13
# has none for armhf).
clang_runtime_package() {
  echo "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
}

# Configures build tree $1 from source directory $2 with the remaining
# arguments. Says so on a tree's first configuration; otherwise prints only
# CMake's notes on what it leaves out, and on failure CMake's whole output.
configure_tree() {
  local tree=$1 source=$2 log
  shift 2
  [ -f "$tree/CMakeCache.txt" ] || echo "Configuring ${tree#"$PWD/"} ..."
  log=$(mktemp)
  if ! cmake -S "$source" -B "$tree" "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "Configuring $tree failed." >&2
    return 1
  fi
  grep -E '^-- Not building|^CMake Warning' "$log" || true
  rm -f "$log"
}

# Builds the given targets (all if none) of tree $1 with CMake's percentage
# lines and the compilers' warnings; a build with nothing to do prints nothing.
build_tree() {
  local tree=$1
  shift
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  cmake --build "$tree" "${targets[@]}" -j"$(nproc)" 2>&1 | build_progress 0
}

# Shows a build's output (cmake --build's, on standard input) as it comes:
# with $1 = 0 the percentage lines and the compilers' warnings, less the
# lines that say nothing new; with $1 = N only "building: N %" at every N
# percent below 100.
build_progress() {
  awk -v every="$1" '
    /\] Built target |^Consolidate compiler generated dependencies/ { next }
    /^g?make\[[0-9]*\]: Nothing to be done/ { next }
    every == 0 { print; fflush(); next }
    /^\[ *[0-9]+%\]/ {
      match($0, /[0-9]+/)
      step = int(substr($0, RSTART, RLENGTH) / every) * every
      if (step > shown && step < 100) { printf "    building: %d %%\n", step; fflush(); shown = step }
    }'
}

# The emulator this machine's programs run under, as the kernel names the
# executable of a process started here (qemu-user fakes /proc/self/exe for the
# emulated process itself, not for other processes that read its link), such
# as qemu-aarch64-static; empty on real hardware.
emulator() {
  local exe
  sleep 10 &
  exe=$(readlink "/proc/$!/exe" || true)
  kill "$!" 2>/dev/null || true
  wait "$!" 2>/dev/null || true
  case ${exe##*/} in
    qemu-*) echo "${exe##*/}" ;;
  esac
}

# ---- long steps, and ending them when the script is interrupted

step_pid=

duration() {
  local seconds=$1
  if [ "$seconds" -ge 60 ]; then
    printf '%d min %d s' $((seconds / 60)) $((seconds % 60))
  else
    printf '%d s' "$seconds"
  fi
}

# Whether a process of process group $1 runs: one in any state but Z, as a
# zombie has ended (only its parent has yet to reap it). Needs procps, which
# step installs.
group_runs() {
  pgrep -g "$1" -r D,I,P,R,S,T,t,W >/dev/null
}

# Runs a long step (the rest of the arguments) with its output in log $2,
# saying what it is ($1), its progress every half minute (the log's last
# line, when it changed) and its time. The step runs in a process group of its
# own (job control is on while it starts): a background job of a script
# otherwise ignores Ctrl-C, and end_step could not end what it started.
step() {
  local what=$1 log=$2 started=$SECONDS status=0 last="" line
  shift 2
  "$lib_dir/install-packages" procps || return 1
  echo "  $what ..."
  set -m
  "$@" </dev/null >>"$log" 2>&1 &
  step_pid=$!
  set +m
  while kill -0 "$step_pid" 2>/dev/null; do
    for _ in $(seq 30); do
      kill -0 "$step_pid" 2>/dev/null || break
      sleep 1
    done
    line=$(tail -n 1 "$log" 2>/dev/null | cut -c1-70)
    if kill -0 "$step_pid" 2>/dev/null && [ -n "$line" ] && [ "$line" != "$last" ]; then
      echo "    $(duration $((SECONDS - started))): $line"
      last=$line
    fi
  done
  wait "$step_pid" || status=$?
  step_pid=
  if [ "$status" -ne 0 ]; then
    tail -n 30 "$log" >&2
    echo "${0##*/}: $what failed; the log: $log" >&2
    return "$status"
  fi
  echo "    done in $(duration $((SECONDS - started)))"
}

# Ends the step that runs, if any, and every process it started: SIGTERM to
# its process group, SIGKILL to what is left after 10 s.
end_step() {
  [ -n "$step_pid" ] || return 0
  kill -TERM -- "-$step_pid" 2>/dev/null || true
  for _ in $(seq 100); do
    group_runs "$step_pid" || break
    sleep 0.1
  done
  kill -KILL -- "-$step_pid" 2>/dev/null || true
  wait "$step_pid" 2>/dev/null || true
  step_pid=
}

# Makes Ctrl-C, SIGTERM and SIGHUP (a closed terminal) end the running step
# first, then the script, whose EXIT trap then cleans up.
end_steps_on_signals() {
  trap 'end_step; exit 130' INT
  trap 'end_step; exit 143' TERM
  trap 'end_step; exit 129' HUP
}
