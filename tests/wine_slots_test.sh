#!/usr/bin/env bash
# Checks the Wine prefixes of the CTest slots that tests/wine.sh makes, in a
# folder of its own: a slot's copy shares only the Windows programs and
# libraries with the first prefix, what Wine writes in a slot stays there,
# --slot takes the prefix of the slot CTest names, and a prefix of another
# Wine is made anew, the first one and a copy alike.
#
# Usage: tests/wine_slots_test.sh   Ends with "N passed, N failed".
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/script_checks.sh"
wine_sh=$here/wine.sh
work=$(mktemp -d)
# wine.sh ends each prefix's wineserver after its program.
trap 'rm -rf "$work"' EXIT
base=$work/base

inode() { stat -c %i "$1"; }
mark_of() { find "$1" -maxdepth 1 -name '.made-captions-18*' -printf '%f\n'; }
fingerprint() { (cd "$1" && find . -type f ! -name '*.reg' -print0 | sort -z | xargs -0 md5sum); }

"$wine_sh" "$base-1" >"$work/make.log" 2>&1 || problems+=("making $base-1 failed: $(cat "$work/make.log")")
dll=drive_c/windows/system32/kernel32.dll
check "a library is a link to the first prefix's" "$(inode "$base-1/$dll")" "$(inode "$base/$dll")"
check "the registry is a copy" "$([ "$(inode "$base-1/user.reg")" != "$(inode "$base/user.reg")" ] && echo yes)" yes
check "the copy's mark" "$(mark_of "$base-1")" "$(mark_of "$base")"
report copy_shares_only_the_programs

before=$(fingerprint "$base")
"$wine_sh" "$base-1" reg add 'HKCU\Software\KelpoSlotTest' /v v /d one /f >/dev/null 2>&1 ||
  problems+=("reg add in $base-1 failed")
"$wine_sh" "$base-2" >/dev/null 2>&1 || problems+=("making $base-2 failed")
check "written in the slot" "$(grep -c KelpoSlotTest "$base-1/user.reg" || true)" 1
check "in the first prefix" "$(grep -c KelpoSlotTest "$base/user.reg" || true)" 0
check "in another slot" "$(grep -c KelpoSlotTest "$base-2/user.reg" || true)" 0
check "the first prefix's files" "$(fingerprint "$base")" "$before"
report writes_stay_in_their_slot

status=0
CTEST_RESOURCE_GROUP_0=wine64_prefix CTEST_RESOURCE_GROUP_0_WINE64_PREFIX=id:7,slots:1 \
  "$wine_sh" --slot "$base" cmd /c exit 3 >/dev/null 2>&1 || status=$?
check "the program's status" "$status" 3
check "slot 7's prefix" "$(mark_of "$base-7")" "$(mark_of "$base")"
check "slot 7's lock" "$([ -f "$base-7.lock" ] && echo yes)" yes
status=0
env -u CTEST_RESOURCE_GROUP_0_WINE64_PREFIX "$wine_sh" --slot "$base" cmd /c exit 0 \
  >/dev/null 2>&1 || status=$?
check "without a slot: the status" "$status" 0
check "without a slot: slot 0's prefix" "$(mark_of "$base-0")" "$(mark_of "$base")"
report slot_from_ctest

touch "$base-1/left-by-another-wine"
mv "$base-1/$(mark_of "$base-1")" "$base-1/.made-captions-18-another-wine"
"$wine_sh" "$base-1" >/dev/null 2>&1 || problems+=("remaking $base-1 failed")
check "a copy of another Wine: made anew" "$([ -e "$base-1/left-by-another-wine" ] || echo yes)" yes
check "its mark" "$(mark_of "$base-1")" "$(mark_of "$base")"
first=$(inode "$base/user.reg")
touch "$base/left-by-another-wine"
mv "$base/$(mark_of "$base")" "$base/.made-captions-18-another-wine"
"$wine_sh" "$base-3" >"$work/remake.log" 2>&1 ||
  problems+=("remaking $base for $base-3 failed: $(cat "$work/remake.log")")
check "the first prefix of another Wine: made anew" \
  "$([ -e "$base/left-by-another-wine" ] || [ "$(inode "$base/user.reg")" = "$first" ] || echo yes)" yes
check "the copy from it" "$(inode "$base-3/$dll")" "$(inode "$base/$dll")"
report another_wine_makes_them_anew

summary
