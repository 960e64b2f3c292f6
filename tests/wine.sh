#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix, for the tests.
#
# Usage: tests/wine.sh PREFIX [PROGRAM.exe [ARGS...]]
#        tests/wine.sh --slot BASE [PROGRAM.exe [ARGS...]]
#
# Makes the 64-bit prefix PREFIX the first time and ends any wineserver still
# running in it, left by an interrupted test. A PREFIX named BASE-K (K a
# number) is a copy of the prefix BASE, which is made first (10 to 30 s and
# 700 MB, once; without Mono, Gecko or menu entries, and without a display,
# so that no dialog can wait for a click); the copy's Windows programs and
# libraries, nearly all of those 700 MB, are hard links to BASE's, the rest
# (the registry, the .ini files) is copied. Wine writes those programs only
# when it updates a prefix for another build of Wine: the mark of a prefix
# names the Wine that made it (its version and wine.inf's time, which is what
# Wine's update looks at), and one of another is made anew, BASE and copies
# alike, before Wine runs there. Its window captions are
# 18 pixels high (15 for small ones), as Wine 8 makes them: Wine 10 makes
# them 25 (and 17), which moves a window's client area and widens the least
# width of a captioned window, both of which the end-to-end tests count on
# (tests/e2e/viewer_session.h). With a program, runs it there with Wine's
# messages off, ends the prefix's wineserver and exits with the program's
# status; without one it only readies the prefix.
#
# A prefix is for one caller at a time. --slot takes the prefix BASE-K of
# the slot CTest gave the test (the resource wine64_prefix, id K, in
# CTEST_RESOURCE_GROUP_0_WINE64_PREFIX; slot 0 without one) and holds its
# lock, BASE-K.lock, while it runs, as the end-to-end tests do themselves.
set -euo pipefail
# --help prints the comment above.
case ${1:-} in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;; esac
[ $# -ge 1 ] || { echo "usage: tests/wine.sh [--slot] PREFIX [PROGRAM.exe [ARGS...]]" >&2; exit 2; }
if [ "$1" = --slot ]; then
  slot=0
  if [[ ${CTEST_RESOURCE_GROUP_0_WINE64_PREFIX:-} =~ ^id:([0-9]+), ]]; then
    slot=${BASH_REMATCH[1]}
  fi
  prefix=$(realpath -m "$2")-$slot
  shift 2
  exec {slot_lock}>"$prefix.lock"
  flock "$slot_lock"
else
  prefix=$(realpath -m "$1")
  shift
fi
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml,winemenubuilder.exe=d'

# The mark is written last, so a prefix whose making was interrupted is made
# anew; so is one made before the captions were set (marked .made), or by
# another Wine.
wine_inf=$(stat -c %Y /usr/share/wine/wine.inf 2>/dev/null || true)
mark=.made-captions-18-$(wine --version | tr -c 'A-Za-z0-9.~+-' _)$wine_inf
make_prefix() {
  rm -rf "$1"
  env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$1" wineboot -i
  for metric in CaptionHeight=18 SmCaptionHeight=15; do
    env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$1" wine reg add \
      'HKCU\Control Panel\Desktop\WindowMetrics' \
      /v "${metric%=*}" /t REG_SZ /d "${metric#*=}" /f >/dev/null
  done
  WINEPREFIX="$1" wineserver -w
  touch "$1/$mark"
}
if [ ! -f "$prefix/$mark" ]; then
  if [[ $prefix =~ ^(.*)-[0-9]+$ ]]; then
    base=${BASH_REMATCH[1]}
    # Made by one caller while the others wait; copied by many at once. The
    # copy comes whole under its name, its mark with it.
    exec {base_lock}>"$base.lock"
    flock "$base_lock"
    [ -f "$base/$mark" ] || make_prefix "$base"
    flock -s "$base_lock"
    rm -rf "$prefix" "$prefix.copy"
    cp -al "$base" "$prefix.copy"
    find "$prefix.copy" -type f \
      ! -iregex '.*\.\(dll\|exe\|drv\|sys\|nls\|ocx\|cpl\|acm\|tlb\|msstyles\)' -print0 |
      while IFS= read -r -d '' file; do
        cp -a --remove-destination "$base/${file#"$prefix.copy/"}" "$file"
      done
    exec {base_lock}>&-
    mv "$prefix.copy" "$prefix"
  else
    exec {base_lock}>"$prefix.lock"
    flock "$base_lock"
    [ -f "$prefix/$mark" ] || make_prefix "$prefix"
    exec {base_lock}>&-
  fi
fi
wineserver -k 2>/dev/null || true
[ $# -gt 0 ] || exit 0

status=0
env -u DISPLAY -u WAYLAND_DISPLAY wine "$@" || status=$?
wineserver -k 2>/dev/null || true
exit "$status"
