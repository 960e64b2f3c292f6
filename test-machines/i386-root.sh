# shellcheck shell=bash
# shellcheck disable=SC2034 # read by the scripts that source it
# The recipe of the i386 root that runs the 32-bit Windows build under 32-bit
# Wine: Debian 12 i386 with these packages (mmdebstrap installs no
# Recommends). Sourced, not run.
i386_root_packages=(wine wine32 libgl1 libgl1-mesa-dri)
