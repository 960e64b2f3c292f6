#!/usr/bin/env bash
# Checks that the calls among the program's object files run one way: no
# file calls a function of a file that calls it, directly or through others.
# A file's functions are the global functions its object defines alone
# (nm's T); inline functions that several objects hold (W) count for none.
# Prints each call from one file to another with the functions called, then
# "no calls back" or the file whose calls come back to it.
#
# Usage: tests/call_graph_test.sh OBJECT...   (an argument may be a CMake
# list of objects, as $<TARGET_OBJECTS:...> gives them to a test)
set -euo pipefail
# --help prints the comment above.
case ${1:-} in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;; esac
[ $# -ge 1 ] || { echo "usage: tests/call_graph_test.sh OBJECT..." >&2; exit 2; }

objects=()
for arg in "$@"; do
  IFS=';' read -r -a listed <<<"$arg"
  for object in "${listed[@]}"; do
    [ -f "$object" ] || { echo "call_graph_test.sh: no object file $object" >&2; exit 2; }
    objects+=("$object")
  done
done

name() {
  local base
  base=$(basename "$1")
  echo "${base%%.*}"
}

declare -A owner=()
for object in "${objects[@]}"; do
  while read -r _ type symbol; do
    [ "$type" = T ] && owner[$symbol]=$(name "$object")
  done < <(nm --defined-only "$object")
done

declare -A calls=()
for object in "${objects[@]}"; do
  caller=$(name "$object")
  while read -r symbol; do
    callee=${owner[$symbol]:-}
    if [ -z "$callee" ] || [ "$callee" = "$caller" ]; then
      continue
    fi
    calls[$caller $callee]+=" $(c++filt "$symbol" | sed "s/(.*//")"
  done < <(nm --undefined-only "$object" | awk '{print $2}')
done
for edge in "${!calls[@]}"; do
  echo "${edge% *} -> ${edge#* }:${calls[$edge]}"
done | sort

# Whether `to` is reached from `from` through the calls.
reaches() {
  local to=$2 seen=" $1 " next edge
  local -a todo=("$1")
  while [ ${#todo[@]} -gt 0 ]; do
    next=${todo[0]}
    todo=("${todo[@]:1}")
    for edge in "${!calls[@]}"; do
      [ "${edge% *}" = "$next" ] || continue
      [ "${edge#* }" != "$to" ] || return 0
      case $seen in *" ${edge#* } "*) continue ;; esac
      seen+="${edge#* } "
      todo+=("${edge#* }")
    done
  done
  return 1
}

status=0
for edge in "${!calls[@]}"; do
  if reaches "${edge#* }" "${edge% *}"; then
    echo "calls back: ${edge% *} calls ${edge#* }, which comes back to it"
    status=1
  fi
done
[ "$status" -ne 0 ] || echo "no calls back"
exit "$status"
