#!/usr/bin/env bash
# Checks what test-machines/i386-vm and scripts/check-fresh promise the machine
# they run on, without booting or building anything: their roots' Debian
# suites come from the machine's mirrors whatever release its sources name;
# check-fresh takes the release asked for and keeps each release's root
# apart; each verb installs the packages of what it runs before it runs any
# of it; start, run and stop touch only folders that are new, empty or
# marked as their own; and an interrupted long step (lib.sh's step, which
# the image build runs debvm-create and the VM's first boot through) ends
# with everything it started, found by the ids of the processes it started.
#
# The scripts run from a copy of the repository's scripts whose
# install-packages records what it is asked for and fails, so that a verb
# stops where its installation is and nothing is installed or started.
#
# Usage: test-machines/tests/i386_machine_test.sh [--as-root]
#   without it, the cases any user runs; with it, those that need root (the
#   image's and check-fresh's installations and roots), which as another
#   user print only "Skipped: <reason>".
# Ends with "N passed, N failed".
set -euo pipefail
as_root=false
case ${1:-} in
  --as-root) as_root=true ;;
  "") ;;
  *) echo "usage: test-machines/tests/i386_machine_test.sh [--as-root]" >&2; exit 2 ;;
esac
if $as_root && [ "$(id -u)" -ne 0 ]; then
  echo "Skipped: the image's and check-fresh's installations and roots are checked as root only (they make roots)"
  exit 0
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../tests/script_checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
installs=$work/installs
copy_scripts_recording_installs "$here/../.." "$work/repo" "$installs"
machine=$work/repo/test-machines/i386-vm
export KELPO_I386_CACHE=$work/cache

# The first installation a command ($2...) asked for, with the packages $1
# (words) among it; and that it stopped there, failing.
expect_installs_first() {
  local wanted=$1 status=0 first package
  shift
  : >"$installs"
  "$@" >"$work/out" 2>&1 </dev/null || status=$?
  [ "$status" -ne 0 ] || problems+=("it did not stop at the failed installation")
  first=$(head -n 1 "$installs")
  for package in $wanted; do
    [[ " $first " == *" $package "* ]] || problems+=("the first installation ($first) lacks $package")
  done
  ! grep -q 'i386-vm: .*failed\|command not found' "$work/out" ||
    problems+=("it ran something first: $(tail -n 2 "$work/out")")
}

# ---- As root: check-fresh's roots, and the installations before them.
if $as_root; then
  host_release=$(. /etc/os-release && echo "$VERSION_ID")
  native=$(dpkg --print-architecture)
  # In a plain chroot (its / no mount point) check-fresh, which needs a mount
  # namespace of its own, makes and installs nothing, and says why.
  chroot_why=$(bash -c 'source "$1/test-machines/debian-root.sh"; debian_root_can_isolate' - \
    "$work/repo") || true
  if [ -n "$chroot_why" ]; then
    : >"$installs"
    status=0
    "$work/repo/scripts/check-fresh" --cache "$work/fresh" >"$work/out" 2>&1 </dev/null || status=$?
    check "exit status" "$status" 0
    grep -qF "Skipped: the check runs in a mount namespace of its own, and $chroot_why" "$work/out" ||
      problems+=("no line saying why: $(head -c 300 "$work/out")")
    [ ! -s "$installs" ] || problems+=("it installed: $(cat "$installs")")
    [ ! -e "$work/fresh" ] || problems+=("it made its cache")
    report "check-fresh in a plain chroot makes and installs nothing, saying why"
    summary
    exit
  fi
  # Stopped at mmdebstrap's installation: what it said it makes, and where.
  for release in 12 13 ""; do
    : >"$installs"
    rm -rf "$work/fresh"
    status=0
    "$work/repo/scripts/check-fresh" ${release:+--release "$release"} --cache "$work/fresh" \
      >"$work/out" 2>&1 </dev/null || status=$?
    wanted=${release:-$host_release}
    check "exit status" "$status" 1
    grep -qF "Making a minimal Debian $wanted root" "$work/out" ||
      problems+=("it does not make Debian $wanted: $(head -n 2 "$work/out")")
    grep -qF "kept in $work/fresh/$wanted/$native/pristine)" "$work/out" ||
      problems+=("not kept in $wanted/$native: $(head -n 2 "$work/out")")
    check "the cache's folders" "$(cd "$work/fresh" 2>/dev/null && find . -mindepth 1 -type d | sort | tr '\n' ' ')" \
      "./$wanted ./$wanted/$native "
    report "check-fresh ${release:+--release }${release:-by default} makes Debian $wanted in its own folder"
  done
  expect_installs_first "debvm arch-test qemu-system-x86 openssh-client mmdebstrap qemu-user-static genext2fs" \
    "$machine" image
  [ ! -e "$work/cache" ] || problems+=("the image build began: $(ls -A "$work/cache")")
  report "image installs debvm, the emulator and the root's tools before it makes anything"
  expect_installs_first "mmdebstrap" "$work/repo/scripts/check-fresh" --cache "$work/fresh"
  [ -z "$(find "$work/fresh" -name pristine.new 2>/dev/null)" ] || problems+=("a root was begun")
  report "check-fresh installs mmdebstrap before it makes a root"
  summary
  exit
fi

# ---- A root's suites: the release asked for, from the machine's mirrors.
# Each case writes the machine's apt sources into $work/apt and names the
# release a root is made of and the "URI SUITE" lines it must get.
case_debian12_on_a_trixie_machine() {
  mkdir -p "$work/apt/sources.list.d"
  cat >"$work/apt/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://old.example/debian
Suites: trixie
Components: main
Enabled: no

# The mirror.
Types: deb
URIs: http://ftp.fr.debian.org/debian
Suites: trixie trixie-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb deb-src
URIs: http://security.debian.org/debian-security
Suites: trixie-security
Components: main
EOF
  release=12 want="http://ftp.fr.debian.org/debian bookworm
http://ftp.fr.debian.org/debian bookworm-updates
http://security.debian.org/debian-security bookworm-security"
}
case_debian13_from_one_line_sources() {
  mkdir -p "$work/apt"
  cat >"$work/apt/sources.list" <<'EOF'
# Backports and sources come first here: neither is the archive.
deb http://backports.example/debian bookworm-backports main
deb-src http://sources.example/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian/ bookworm main
deb http://security.example/debian-security/ bookworm-security main
EOF
  release=13 want="http://mirror.example/debian trixie
http://mirror.example/debian trixie-updates
http://security.example/debian-security trixie-security"
}
case_no_debian_sources() {
  mkdir -p "$work/apt"
  release=12 want="http://deb.debian.org/debian bookworm
http://deb.debian.org/debian bookworm-updates
http://deb.debian.org/debian-security bookworm-security"
}
for name in debian12_on_a_trixie_machine debian13_from_one_line_sources no_debian_sources; do
  rm -rf "$work/apt"
  "case_$name"
  status=0
  got=$(bash -c 'source "$1/test-machines/debian-root.sh"; debian_apt_etc=$2
    debian_use_release "$3"; sources=$(debian_sources); echo "$sources"
    echo "mirror $(debian_mirror "$sources")"' - "$work/repo" "$work/apt" "$release" 2>&1) || status=$?
  check "status" "$status" 0
  check "the suites" "$got" "$want
mirror ${want%% *}"
  report "root suites: $name"
done

# ---- check-fresh's release: the one asked for, each in a folder of its own.
host_release=$(. /etc/os-release && echo "$VERSION_ID")
# Case, arguments, exit status wanted, what its output must hold (lines
# split at ";").
while IFS='|' read -r name arguments want_status wanted; do
  status=0
  # shellcheck disable=SC2086 # the arguments are words
  "$work/repo/scripts/check-fresh" $arguments >"$work/out" 2>&1 </dev/null || status=$?
  check "exit status" "$status" "$want_status"
  IFS=';' read -r -a lines <<<"$wanted"
  for line in "${lines[@]}"; do
    grep -qF -- "$line" "$work/out" || problems+=("no \"$line\" in: $(head -c 300 "$work/out")")
  done
  report "check-fresh $name"
done <<'CASES'
with a release that is not 12 or 13|--release 14|2|check-fresh: --release takes 12 or 13, not 14
without the release's number|--release|2|usage: scripts/check-fresh [--release 12|13]
help names the release|--help|0|Usage: sudo scripts/check-fresh [--release 12|13];--release N  the root's Debian release;CACHE/RELEASE/ARCH/last-green
CASES

# ---- Each verb installs what it runs first; run and shell want a running VM.
expect_installs_first "debvm arch-test qemu-system-x86 openssh-client x11-utils" "$machine" start "$work/new"
[ ! -e "$work/new/key" ] || problems+=("start took the VM's key")
report "start installs debvm, the emulator and ssh before it starts anything"
for verb in "run" "run PROGRAM.exe" "shell" "shell true"; do
  : >"$installs"
  status=0
  # shellcheck disable=SC2086 # the verb and its arguments are words
  "$machine" ${verb%% *} "$work/new" ${verb#* } >"$work/out" 2>&1 </dev/null || status=$?
  [ "$status" -ne 0 ] || problems+=("it did not fail")
  grep -q "^i386-vm: no VM runs in $work/new" "$work/out" || problems+=("no line says why: $(cat "$work/out")")
  [ ! -s "$installs" ] || problems+=("it installed $(cat "$installs")")
  report "$verb where no VM runs says so"
done

# ---- start and stop keep to folders of their own.
# Each case readies folder $work/dir and names the verb, whether it is
# refused, and what must be left there: files as FILE=CONTENT (any content
# when none is given), files that must be gone, and the folder's mode.
notes() {
  mkdir -p "$work/dir/share"
  echo mine >"$work/dir/notes.txt"
  echo mine >"$work/dir/share/notes.txt"
  echo mine >"$work/dir/key"
  echo mine >"$work/dir/known_hosts"
  echo 1 >"$work/dir/qemu.pid"
  chmod 0755 "$work/dir"
}
case_start_in_a_folder_of_someone_else() {
  notes
  verb=start refused=yes kept="notes.txt=mine share/notes.txt=mine key=mine known_hosts=mine qemu.pid=1" mode=755
}
case_start_on_a_file() {
  echo mine >"$work/dir"
  verb=start refused=yes kept="" mode=""
}
case_stop_in_a_folder_of_someone_else() {
  notes
  verb=stop refused=yes kept="notes.txt=mine share/notes.txt=mine key=mine known_hosts=mine qemu.pid=1" mode=755
}
case_start_in_an_empty_folder() {
  mkdir -m 0755 "$work/dir"
  verb=start refused=no kept=".i386-vm=" mode=700
}
case_start_in_a_new_folder() {
  verb=start refused=no kept=".i386-vm=" mode=700
}
case_start_in_a_marked_folder() {
  mkdir -m 0700 "$work/dir"
  echo mark >"$work/dir/.i386-vm"
  echo log >"$work/dir/console.log"
  verb=start refused=no kept="console.log=log .i386-vm=" mode=700
}
case_stop_in_a_marked_folder() {
  mkdir -m 0700 "$work/dir"
  echo mark >"$work/dir/.i386-vm"
  echo log >"$work/dir/console.log"
  echo tcg >"$work/dir/accel"
  echo secret >"$work/dir/key"
  echo "Host kelpo-i386" >"$work/dir/ssh_config"
  # The id of a process that is not this folder's qemu: left alone.
  echo 1 >"$work/dir/qemu.pid"
  verb=stop refused=no kept="console.log=log .i386-vm= accel=tcg" mode=700
  gone="key ssh_config qemu.pid"
}
for name in start_in_a_folder_of_someone_else start_on_a_file stop_in_a_folder_of_someone_else \
  start_in_an_empty_folder start_in_a_new_folder start_in_a_marked_folder stop_in_a_marked_folder; do
  rm -rf "$work/dir"
  gone=
  "case_$name"
  : >"$installs"
  status=0
  "$machine" "$verb" "$work/dir" >"$work/out" 2>&1 </dev/null || status=$?
  if [ "$refused" = yes ]; then
    [ "$status" -ne 0 ] || problems+=("not refused")
    grep -q "^i386-vm: .*$work/dir" "$work/out" || problems+=("no line says why: $(cat "$work/out")")
    [ ! -s "$installs" ] || problems+=("it went on to install $(cat "$installs")")
  elif [ "$verb" = start ]; then
    # Accepted: it goes on to the installation, which the test stops.
    grep -qx "debvm arch-test qemu-system-x86 openssh-client x11-utils" "$installs" ||
      problems+=("it did not go on: $(cat "$work/out")")
  else
    [ "$status" -eq 0 ] || problems+=("stop failed: $(cat "$work/out")")
  fi
  for entry in $kept; do
    file=${entry%%=*} content=${entry#*=}
    if [ ! -f "$work/dir/$file" ]; then
      problems+=("$file is gone")
    elif [ -n "$content" ]; then
      check "$file" "$(cat "$work/dir/$file")" "$content"
    fi
  done
  for file in $gone; do
    [ ! -e "$work/dir/$file" ] || problems+=("$file is still there")
  done
  [ -z "$mode" ] || check "the folder's mode" "$(stat -c %a "$work/dir")" "$mode"
  report "$name"
done

# ---- A started VM ends with the process that asked for it, and only the VM
# of that start. The VM is a stand-in: a process whose command line names the
# folder's qemu.pid, as qemu's does.
for case in "the caller's end ends the VM of its start=watched=gone" \
  "a VM a later start made in the folder stays=later=running"; do
  name=${case%%=*} names=${case#*=} want=${case##*=}
  names=${names%%=*}
  rm -rf "$work/dir"
  mkdir -m 0700 "$work/dir"
  echo mark >"$work/dir/.i386-vm"
  tail -f /dev/null "$work/dir/qemu.pid" 2>/dev/null &
  watched=$!
  tail -f /dev/null "$work/dir/qemu.pid" 2>/dev/null &
  later=$!
  if [ "$names" = watched ]; then echo "$watched" >"$work/dir/qemu.pid"; else echo "$later" >"$work/dir/qemu.pid"; fi
  sleep 600 &
  caller=$!
  "$machine" watch "$caller" "$work/dir" "$watched" &
  watch=$!
  kill -KILL "$caller"
  wait "$caller" 2>/dev/null || true
  status=0
  wait "$watch" || status=$?
  check "the watch's status" "$status" 0
  vm=$watched
  [ "$names" = watched ] || vm=$later
  got=running
  kill -0 "$vm" 2>/dev/null || got=gone
  check "the folder's VM" "$got" "$want"
  kill "$watched" "$later" 2>/dev/null || true
  wait "$watched" "$later" 2>/dev/null || true
  report "$name"
done

# ---- An interrupted step ends with all it started.
# A script shaped as the image build: an exit trap that cleans up, the
# signals wired to end the step, and a step whose command ($1) starts a
# process of its own in the background (as mmdebstrap and the emulator do).
# Each sleeper writes its process id to $work/pids: it is found by that id,
# never by a pattern across the machine, which could match others' processes.
tag=$((900000 + RANDOM))
cat >"$work/build.sh" <<EOF
source "$here/../../scripts/lib.sh"
trap 'echo cleaned >"$work/cleaned"' EXIT
end_steps_on_signals
step "a long step" "$work/step.log" bash -c "\$1"
EOF
# The ids in $work/pids of sleepers that still run: a process of that id
# whose command line ends with "sleep TAG" (under qemu-user an emulated
# process's command line starts with the emulator's own path), not a later
# process given the id, nor a zombie (its command line is empty).
running_sleepers() {
  local pid cmdline
  while read -r pid; do
    cmdline=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
    [[ $cmdline != *"sleep $tag " ]] || echo "$pid"
  done <"$work/pids"
}
sleepers() {
  running_sleepers | wc -l
}
end_sleepers() {
  local pids
  pids=$(running_sleepers)
  # shellcheck disable=SC2086 # one id a word
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}
# Case: the signal, and what the step's group holds: processes that end on
# SIGTERM, so that end_step returns at once; those and a zombie whose parent
# reaps nothing (a zombie has ended: it must not keep end_step waiting out
# its 10 s); or processes that ignore SIGTERM, so that only its SIGKILL ends them.
while read -r signal group how; do
  rm -f "$work/cleaned"
  : >"$work/pids"
  # shellcheck disable=SC2016 # the step's own $!
  command="sleep $tag & echo \$! >>'$work/pids'; sleep $tag & echo \$! >>'$work/pids'; wait"
  [ "$group" != ignoring ] || command="trap '' TERM; $command"
  # With the signals as a terminal's shell would leave them (a background
  # job of a script ignores SIGINT).
  env --default-signal=INT,QUIT,TERM,HUP bash "$work/build.sh" "$command" >"$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    [ "$(sleepers)" -lt 2 ] || break
    sleep 0.1
  done
  check "sleepers started" "$(sleepers)" 2
  reaper=
  if [ "$group" = "with-a-zombie" ]; then
    step_group=$(ps -o pgid= -p "$(running_sleepers | head -n 1)" | tr -d ' ')
    # shellcheck disable=SC2016 # perl's variables
    perl -MPOSIX -e 'if (!fork) { setpgid(0, $ARGV[0]) or POSIX::_exit(1); POSIX::_exit(0) }
      sleep 60' "$step_group" &
    reaper=$!
    for _ in $(seq 100); do
      [ -z "$(pgrep -g "$step_group" -r Z)" ] || break
      sleep 0.1
    done
    check "zombies in the step's group" "$(pgrep -g "$step_group" -r Z | wc -l)" 1
  fi
  started=$(date +%s%N)
  kill "-$signal" "$pid"
  # Well past end_step's 100 looks (10 s here, longer under an emulator): a
  # script still running then has not ended the step.
  for _ in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  took=$((($(date +%s%N) - started) / 1000000))
  if kill -0 "$pid" 2>/dev/null; then
    problems+=("still running after $took ms")
    end_sleepers
  fi
  status=0
  wait "$pid" || status=$?
  for _ in $(seq 150); do
    [ "$(sleepers)" -gt 0 ] || break
    sleep 0.1
  done
  check "processes left" "$(sleepers)" 0
  check "exit status" "$status" "$((128 + $(kill -l "$signal")))"
  [ -f "$work/cleaned" ] || problems+=("the exit trap did not run")
  if [ "$group" != ignoring ] && [ "$took" -ge 10000 ]; then
    problems+=("it took $took ms, end_step's wait for SIGKILL")
  fi
  check "what the script said" "$(grep -v '^  a long step \.\.\.$' "$work/out")" ""
  end_sleepers
  if [ -n "$reaper" ]; then
    kill "$reaper"
    wait "$reaper" 2>/dev/null || true
  fi
  report "SIG$signal ends the step and all it started ($how), then cleans up"
done <<'CASES'
INT ending which end on SIGTERM
TERM ending which end on SIGTERM
HUP ending which end on SIGTERM
TERM with-a-zombie which end on SIGTERM, beside a zombie
TERM ignoring which ignore SIGTERM
CASES

summary
