#!/usr/bin/env bash
# Runs a command where this machine's 64-bit OpenGL library cannot be
# loaded, for the tests: in a mount namespace of its own (and, run by a user
# other than root, in a user namespace of its own) in which /dev/null is
# bound over libGL.so.1, so that Wine finds no OpenGL ("OpenGL support is
# disabled"). Nothing outside the namespace changes, and the bind ends with
# the namespace, however the command ends.
#
# Usage: tests/without_opengl.sh COMMAND [ARGS...]
#
# Execs COMMAND in place of itself: its pid, exit status and streams are the
# command's. Where the namespace cannot be made, or there is no libGL.so.1
# to hide, it says why on stderr and exits with status 77 before running
# anything; `tests/without_opengl.sh true` asks whether it can.
set -euo pipefail
# --help prints the comment above.
case ${1:-} in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;; esac
[ $# -ge 1 ] || { echo "usage: tests/without_opengl.sh COMMAND [ARGS...]" >&2; exit 2; }

# The library the dynamic loader gives a 64-bit program that asks for it.
libgl=$(/sbin/ldconfig -p | sed -n 's/^[[:space:]]*libGL\.so\.1 (libc6,x86-64) => //p')
libgl=${libgl%%$'\n'*}
if [ -z "$libgl" ]; then
  echo "without_opengl.sh: no 64-bit libGL.so.1 here to hide (package libgl1)" >&2
  exit 77
fi
# mount(8) binds only for root: a user other than root is root in a user
# namespace of their own, which owns the mount namespace.
namespace=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --mount --propagation private)
if ! why=$("${namespace[@]}" mount --bind /dev/null "$libgl" 2>&1); then
  echo "without_opengl.sh: cannot hide $libgl in a mount namespace of its own: $why" >&2
  exit 77
fi
# The inner shell expands $0 and $@, the library and the command.
# shellcheck disable=SC2016
exec "${namespace[@]}" /bin/sh -c 'mount --bind /dev/null "$0" && exec "$@"' "$libgl" "$@"
