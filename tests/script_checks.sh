# shellcheck shell=bash
# What the scripts' own tests share: cases that collect problems and report
# "ok NAME" or "FAILED NAME: problems", and the closing "N passed, N failed".
# Sourced, not run.

passed=0
failed=0
problems=()

# Notes a problem unless $2 (what was got) equals $3 (what was wanted).
check() {
  local what=$1 got=$2 want=$3
  [ "$got" = "$want" ] || problems+=("$what: got $(printf '%q' "$got"), want $(printf '%q' "$want")")
}

# Reports case $1 by the problems noted since the last report.
report() {
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok     $1"
    passed=$((passed + 1))
  else
    echo "FAILED $1: $(printf '%s; ' "${problems[@]}")"
    failed=$((failed + 1))
  fi
  problems=()
}

# The closing line; fails if a case failed.
summary() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# Copies the scripts and the test machines' scripts of repository $1 into
# folder $2, with an install-packages that writes what it is asked for to
# file $3 and fails, so that a script stops at its first installation.
copy_scripts_recording_installs() {
  mkdir -p "$2"
  cp -a "$1/scripts" "$1/test-machines" "$2"
  cat >"$2/scripts/install-packages" <<EOF
#!/bin/sh
echo "\$*" >>"$3"
echo "install-packages: stopped here by the test" >&2
exit 1
EOF
}
