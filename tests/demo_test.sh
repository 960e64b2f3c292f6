#!/usr/bin/env bash
# Runs the demo tour (scripts/demo) on the viewer of a build tree and checks
# that it ends well and that its screenshots show the right pictures: the
# OpenGL copy upside down with red and blue exchanged at start, upright and
# true after r. The tour shows the sample picture made in a folder of the
# test's own: whatever picture the user keeps in _Data is neither read nor
# touched.
#
# Usage: tests/demo_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:?usage: tests/demo_test.sh BUILD_DIR}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
picture=$work/Kelpo.jpg
out=$work/tour

"$build/bin/make_sample_picture" "$picture"
"$root/scripts/demo" --build "$build" --no-build --picture "$picture" --out "$out" \
  >"$work/stdout"
grep -qxF "The tour's screenshots and console output are in $out" "$work/stdout"
for file in 1-start.png 2-key-r.png 3-key-s.png 4-key-S.png 5-key-esc.png console.png \
  3-key-s-example.jpg 4-key-S-example.jpg console.log; do
  [ -s "$out/$file" ] || { echo "missing: $file" >&2; exit 1; }
done
grep -q "toggle BGR (OpenCV) / RGB (OpenGL)" "$out/1-start.txt"

# The colour at x,y of a screenshot as "r g b".
colour() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:
}
# Fails unless the colour at x,y is within 40 of r g b in every channel.
expect() {
  local file=$1 x=$2 y=$3 what=$4 r g b
  read -r r g b <<<"$(colour "$file" "$x" "$y")"
  if ((r - $5 > 40 || $5 - r > 40 || g - $6 > 40 || $6 - g > 40 ||
    b - $7 > 40 || $7 - b > 40)); then
    echo "$file at $x,$y: expected $what ($5 $6 $7), found $r $g $b" >&2
    exit 1
  fi
}

# The sample picture has a red top left and a blue bottom left corner; the
# demo puts the OpenGL window 40 pixels right of the OpenCV window.
width=$(identify -format '%w' "$picture")
height=$(identify -format '%h' "$picture")
gl=$((width + 40))
bottom=$((height - 20))
expect "$out/1-start.png" 20 20 "red in the OpenCV window" 230 40 40
expect "$out/1-start.png" $((gl + 20)) 20 "the blue corner, flipped up, red and blue exchanged" 220 90 30
expect "$out/1-start.png" $((gl + 20)) "$bottom" "the red corner, flipped down, red and blue exchanged" 40 40 230
expect "$out/2-key-r.png" $((gl + 20)) 20 "red, upright" 230 40 40
expect "$out/2-key-r.png" $((gl + 20)) "$bottom" "blue, upright" 30 90 220
echo "The demo tour's screenshots show the right pictures."
