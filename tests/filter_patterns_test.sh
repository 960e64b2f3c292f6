#!/usr/bin/env bash
# Checks that each pattern of a GoogleTest filter names at least one test of
# the program: a pattern that matches nothing (a suite renamed, or a
# parameterised suite's prefix left out) leaves its tests out of the run
# without a word.
#
# Usage: tests/filter_patterns_test.sh PROGRAM PATTERN[:PATTERN...]
#   Ends with "N passed, N failed".
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/script_checks.sh"
program=${1:?usage: tests/filter_patterns_test.sh PROGRAM PATTERN[:PATTERN...]}
IFS=: read -r -a patterns <<<"${2:?usage: tests/filter_patterns_test.sh PROGRAM PATTERN[:PATTERN...]}"

for pattern in "${patterns[@]}"; do
  # --gtest_list_tests prints each suite, then its tests indented by two spaces.
  count=$("$program" --gtest_list_tests --gtest_filter="$pattern" | grep -c '^  ') || true
  [ "$count" -gt 0 ] || problems+=("no test matches")
  report "$pattern ($count tests)"
done
summary
