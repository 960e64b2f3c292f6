# shellcheck shell=bash
# The recipe of the i386 root that runs the 32-bit Windows build under 32-bit
# Wine (tests/wine32.sh), made by test-machines/i386-root and kept in a cache.
# Sourced, not run. A hash of this file names the root in the cache, so any
# change here makes a new root. The i386 virtual machine, for kernels that run
# no i386 programs, installs the same packages.
#
# The root: Debian 12 i386 (variant minbase; Wine 8 whatever this machine
# runs) with wine32, what Mesa's software OpenGL (llvmpipe) and Wine's X11
# driver load, and a Wine prefix made once beside it. Kept as a folder in the
# cache:
#   root/        the root file system
#   prefix/      Wine's prefix, made in the root (each slot of the tests
#                copies it: tests/wine32.sh)
#   root.txt     what it is, and the Debian packages in it
# shellcheck disable=SC2034 # read by the scripts that source this file

# What the root holds besides Debian's minimal system. Only Depends are
# followed (mmdebstrap installs no Recommends): Wine's X11 driver loads the
# X extension libraries below by name, so they are named here.
i386_root_packages=(wine wine32 libgl1 libglx-mesa0 libgl1-mesa-dri libxrender1 libxrandr2
  libxi6 libxcursor1 libxcomposite1 libxinerama1 libxfixes3 libxxf86vm1)

# The Debian release of the root.
i386_root_release=12

# Wine's settings in the root: no Mono or Gecko installers, no menu entries.
i386_root_wine_environment=(WINEDLLOVERRIDES='mscoree,mshtml,winemenubuilder.exe=d')

# The cache: $KELPO_I386_CACHE, else /var/cache/kelpo-i386 (one per machine:
# making the root needs root, using it does not).
i386_root_cache() {
  realpath -m "${KELPO_I386_CACHE:-/var/cache/kelpo-i386}"
}

i386_root_recipe=$(realpath "${BASH_SOURCE[0]}")

# The name of the root's folder in the cache: the release and the recipe's hash.
i386_root_name() {
  echo "root-debian${i386_root_release}-i386-$(sha256sum "$i386_root_recipe" | cut -c1-12)"
}

# The Wine prefix's set-up, run in the root as root with WINEPREFIX set and
# no display, so that no dialog can wait for a click: Wine's first start,
# then window captions 18 pixels high (15 for small ones), as
# tests/wine.sh sets them for 64-bit Wine.
# shellcheck disable=SC2016 # run by the root's shell
i386_root_prefix_setup='wineboot -i
for metric in CaptionHeight=18 SmCaptionHeight=15; do
  wine reg add "HKCU\\Control Panel\\Desktop\\WindowMetrics" /v "${metric%=*}" /t REG_SZ \
    /d "${metric#*=}" /f >/dev/null
done
wineserver -w'
