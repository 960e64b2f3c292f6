#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix, for the tests.
#
# Usage: tests/wine.sh PREFIX [PROGRAM.exe [ARGS...]]
#
# Makes the 64-bit prefix PREFIX the first time (15 to 30 s and 700 MB, kept
# for the next runs; without Mono, Gecko or menu entries, and without a
# display, so that no dialog can wait for a click) and ends any wineserver
# still running in it, left by an interrupted test. Its window captions are
# 18 pixels high (15 for small ones), as Wine 8 makes them: Wine 10 makes
# them 25 (and 17), which moves a window's client area and widens the least
# width of a captioned window, both of which the end-to-end tests count on
# (tests/e2e/viewer_session.h). With a program, runs it
# there with Wine's messages off, ends the prefix's wineserver and exits with
# the program's status; without one it only readies the prefix. Callers
# sharing a prefix must not run at the same time (CTest's RESOURCE_LOCK
# wine_prefix).
set -euo pipefail
prefix=$(realpath -m "$1")
shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml,winemenubuilder.exe=d'

# The mark is written last, so a prefix whose making was interrupted is made
# anew; so is one made before the captions were set (marked .made).
if [ ! -f "$prefix/.made-captions-18" ]; then
  rm -rf "$prefix"
  env -u DISPLAY -u WAYLAND_DISPLAY wineboot -i
  for metric in CaptionHeight=18 SmCaptionHeight=15; do
    env -u DISPLAY -u WAYLAND_DISPLAY wine reg add 'HKCU\Control Panel\Desktop\WindowMetrics' \
      /v "${metric%=*}" /t REG_SZ /d "${metric#*=}" /f >/dev/null
  done
  wineserver -w
  touch "$prefix/.made-captions-18"
fi
wineserver -k 2>/dev/null || true
[ $# -gt 0 ] || exit 0

status=0
env -u DISPLAY -u WAYLAND_DISPLAY wine "$@" || status=$?
wineserver -k 2>/dev/null || true
exit "$status"
