#!/usr/bin/env bash
# Checks what scripts/skip-reasons prints for a real CTest run: a scratch
# CTest project runs GoogleTest cases that skip (tests/skip_reasons_cases.cpp)
# under their own names, under a prefix (as wine.<test>) and all inside one
# test of another name, beside tests whose whole output is "Skipped: <reason>"
# (VIEWER_SKIPPED_TESTS) and a test that passes. Each reason must come once,
# in the order first met, with the number of its tests and the first three
# names.
#
# Usage: tests/skip_reasons_test.sh SKIP_REASONS_CASES   Ends with "N passed, N failed".
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/script_checks.sh"
cases=$(realpath "${1:?usage: tests/skip_reasons_test.sh SKIP_REASONS_CASES}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
function(machine_skip name reason)
  add_test(NAME \${name} COMMAND \${CMAKE_COMMAND} -E echo "Skipped: \${reason}")
  set_tests_properties(\${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^Skipped: ")
endfunction()
machine_skip(leak_checks "LeakSanitizer does not work under the emulator")
machine_skip(windows_build "needs an x86-64 host")
add_test(NAME Skipping.WithAReason COMMAND "$cases" --gtest_filter=Skipping.WithAReason)
add_test(NAME wine.Skipping.WithAReason COMMAND "$cases" --gtest_filter=Skipping.WithAReason)
add_test(NAME all_cases COMMAND "$cases")
machine_skip(windows32_build "needs an x86-64 host")
add_test(NAME Running.Passes COMMAND "$cases" --gtest_filter=Running.Passes)
CMAKE
cmake -S "$work/project" -B "$work/build" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; exit 1; }
ctest --test-dir "$work/build" >"$work/ctest.log" 2>&1 || true
reasons=$("$here/../scripts/skip-reasons" "$work/build")

large=Large/Sizes.AreTooLarge
check "the reasons" "$reasons" "$(
  cat <<WANT
Skipped leak_checks: LeakSanitizer does not work under the emulator
Skipped 2 tests: needs an x86-64 host (windows_build, windows32_build)
Skipped 4 tests: the feature is missing here (Skipping.WithAReason, wine.Skipping.WithAReason, \
Skipping.WithAReason (in all_cases) and 1 more)
Skipped Skipping.OverTwoLines (in all_cases): a reason on two lines
Skipped Skipping.WithoutAReason (in all_cases): (no reason given)
Skipped 5 tests: too large for this machine (in all_cases: $large/0, $large/1, $large/2 and 2 more)
WANT
)"
report "skipped tests grouped by reason"

check "with no CTest run" "$("$here/../scripts/skip-reasons" "$work/none")" ""
report "no CTest log"

summary
