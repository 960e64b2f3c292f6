# shellcheck shell=bash
# Shared by the scripts: configuring and building a tree with progress while
# there is work to do, and nothing to read when all is up to date. Sourced,
# not run: its variables are read by the scripts that source it.
# shellcheck disable=SC2034

# What building and running the viewer needs, and what the demo tour adds.
viewer_packages=(g++ cmake make pkg-config libopencv-dev freeglut3-dev)
demo_packages=(xvfb xdotool x11-apps imagemagick fonts-dejavu-core)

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
  cmake --build "$tree" "${targets[@]}" -j"$(nproc)" 2>&1 |
    sed -u -e '/\] Built target /d' -e '/^Consolidate compiler generated dependencies/d' \
      -e '/^g\?make\[[0-9]*\]: Nothing to be done/d'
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
