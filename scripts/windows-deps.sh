# shellcheck shell=bash
# The libraries of the Windows build (zlib, libpng, libjpeg-turbo, freeglut,
# OpenCV), built static for each Windows architecture (x86_64-w64-mingw32 and
# i686-w64-mingw32) from the source packages of the Debian release the recipes
# name (windows_deps_release), whatever release this machine runs, and kept
# once per machine outside the clone. Sourced by scripts/build-windows, not
# run: it calls windows_deps_sources and windows_deps_arch first, then
# windows_deps_find and windows_deps_build.
#
# The cache folder is $KELPO_WINDOWS_CACHE if set, else /var/cache/kelpo-windows
# for root, else ${XDG_CACHE_HOME:-$HOME/.cache}/kelpo-windows. Each build of
# the libraries is a folder of its own there, named after the architecture
# (mingw-x86_64_..., mingw-i686_...: the two never mix), the Debian versions of
# the five source packages and a hash of the recipe (windows_deps_recipe): a
# new Debian revision or a changed recipe makes a new folder, a changed
# comment does not, and every clone and CI run with the same ones reuses it.
# Beside them, apt-CODENAME holds the apt files of the source packages. A
# folder appears only when complete (built in a temporary folder beside it,
# then renamed), so an interrupted build leaves no half of one; folders unused
# for 30 days are removed.

# The Debian source packages, in build order, and the upstream version of each
# that the recipes below are written for.
windows_dep_packages=(zlib libpng1.6 libjpeg-turbo freeglut opencv)
declare -A windows_dep_upstream=(
  [zlib]=1.2.13 [libpng1.6]=1.6.39 [libjpeg-turbo]=2.1.5 [freeglut]=3.4.0 [opencv]=4.6.0)
# The Debian release whose source packages these are, whatever release this
# machine runs (its MinGW-w64 compilers are its own), so that the zips hold
# the same libraries on Debian 12 and 13: Debian 12's, for which the recipes
# are written and proven. Apt reads them through a configuration of its own
# in the cache folder (windows_deps_sources); the machine's apt setup is
# neither used nor changed.
windows_deps_release=12
# Their Debian versions, filled in by windows_deps_find.
declare -A windows_dep_version=()

windows_deps_file=$(realpath "${BASH_SOURCE[0]}")
windows_cmake_dir=$(realpath "$(dirname "$windows_deps_file")/../cmake")

# Chooses the architecture the other functions build for, $1 as MinGW-w64
# names it (x86_64 or i686): sets windows_arch, windows_triplet (the prefix of the
# cross tools' names) and windows_toolchain (CMake's toolchain file).
windows_deps_arch() {
  windows_arch=$1
  windows_triplet=$1-w64-mingw32
  windows_toolchain=$windows_cmake_dir/mingw-w64-$1.cmake
}

# The machine's Debian mirrors and the release's suites (debian_sources);
# duration and build_progress.
source "$(dirname "$windows_deps_file")/../test-machines/debian-root.sh"
source "$(dirname "$windows_deps_file")/lib.sh"

# Sets windows_deps_cache, the cache folder (made if missing).
windows_deps_cache_dir() {
  local cache
  if [ -n "${KELPO_WINDOWS_CACHE:-}" ]; then
    cache=$KELPO_WINDOWS_CACHE
  elif [ "$(id -u)" -eq 0 ]; then
    cache=/var/cache/kelpo-windows
  else
    cache=${XDG_CACHE_HOME:-$HOME/.cache}/kelpo-windows
  fi
  mkdir -p "$cache"
  windows_deps_cache=$(realpath "$cache")
}

# The apt sources list of the source packages: deb-src entries for Debian
# release $1 (12 or 13) and its updates, from the mirror this machine's apt
# sources name (deb.debian.org if they name none). The security archive is
# left out, so the versions built are those of the release's point releases,
# the same on every machine.
windows_apt_sources() {
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg signed="" codename
  [ ! -f "$keyring" ] || signed="[signed-by=$keyring] "
  codename=$(debian_codename "$1") || return 1
  debian_use_release "$1"
  debian_sources | awk -v signed="$signed" -v suite="$codename" '
    $2 == suite || $2 == suite "-updates" { print "deb-src " signed $1, $2, "main" }'
}

# Readies the apt of the source packages in folder CACHE/apt-CODENAME: its own
# sources list (windows_apt_sources), package lists and downloads, and
# apt.conf naming them, which windows_apt_config names for apt's APT_CONFIG.
# Reads the package lists when the sources list is new or changed.
windows_deps_sources() {
  local codename dir wanted
  windows_deps_cache_dir
  codename=$(debian_codename "$windows_deps_release")
  dir=$windows_deps_cache/apt-$codename
  windows_apt_dir=$dir
  windows_apt_config=$dir/apt.conf
  wanted="# Debian $windows_deps_release's source packages for scripts/build-windows (apt-get source).
$(windows_apt_sources "$windows_deps_release")"
  mkdir -p "$dir/sources.list.d" "$dir/state/lists/partial" "$dir/cache/archives/partial"
  printf '%s\n' "// The apt of scripts/build-windows's source packages: all its files are here." \
    "Dir::Etc::SourceList \"$dir/sources.list\";" \
    "Dir::Etc::SourceParts \"$dir/sources.list.d\";" \
    "Dir::State \"$dir/state\";" \
    "Dir::Cache \"$dir/cache\";" \
    'Acquire::Languages "none";' >"$windows_apt_config.new"
  mv "$windows_apt_config.new" "$windows_apt_config"
  if [ -f "$dir/sources.list" ] && [ "$(cat "$dir/sources.list")" = "$wanted" ]; then
    return 0
  fi
  echo "Debian $windows_deps_release's source packages for the Windows libraries ($dir) ..."
  printf '%s\n' "$wanted" >"$dir/sources.list.new"
  mv "$dir/sources.list.new" "$dir/sources.list"
  windows_apt_update
}

# Reads the source packages' lists (apt-get update), one run at a time.
windows_apt_update() {
  local log lock_fd status=0
  log=$(mktemp)
  exec {lock_fd}>"$windows_apt_dir/.lock"
  flock "$lock_fd"
  echo "Reading the package lists (apt-get update) ..."
  APT_CONFIG=$windows_apt_config apt-get update -q >"$log" 2>&1 || status=$?
  exec {lock_fd}>&-
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    rm -f "$log"
    echo "build-windows: apt-get update failed; its messages are above." >&2
    return 1
  fi
  rm -f "$log"
}

# Prints "PACKAGE VERSION" for each version of the source packages that apt knows.
windows_source_versions() {
  APT_CONFIG=$windows_apt_config apt-cache showsrc --only-source "${windows_dep_packages[@]}" 2>/dev/null |
    awk '/^Package:/ { package = $2 } /^Version:/ { print package, $2 }'
}

# Finds the Debian versions of the source packages, the highest apt knows of
# each (the one apt-get source fetches), and from them and the recipes the
# cache folder of the architecture chosen (windows_deps_arch): sets
# windows_dep_version and windows_deps_prefix. After windows_deps_sources;
# reads the package lists again once if apt knows no version of a package.
windows_deps_find() {
  local listing package name version best recipe names="" updated=false
  listing=$(windows_source_versions)
  for package in "${windows_dep_packages[@]}"; do
    if ! grep -q "^$package " <<<"$listing" && ! $updated; then
      windows_apt_update
      updated=true
      listing=$(windows_source_versions)
    fi
    best=
    while read -r name version; do
      if [ "$name" = "$package" ] &&
        { [ -z "$best" ] || dpkg --compare-versions "$version" gt "$best"; }; then
        best=$version
      fi
    done <<<"$listing"
    if [ -z "$best" ]; then
      echo "build-windows: apt knows no source package $package" >&2
      return 1
    fi
    # Without the epoch: for the folder's name and to compare with the upstream version.
    version=${best#*:}
    case $version in
      "${windows_dep_upstream[$package]}"[.+-]*) ;;
      *)
        echo "build-windows: the archive has $package $best; the recipes are for" \
          "${windows_dep_upstream[$package]}" >&2
        return 1
        ;;
    esac
    windows_dep_version[$package]=$best
    names+="_${package}-${version}"
  done
  recipe=$(windows_deps_recipe | sha256sum | cut -c1-12)
  windows_deps_prefix=$windows_deps_cache/mingw-${windows_arch}${names}_${recipe}
}

# What the libraries are made from, without the comments: the packages and
# versions, the functions that configure, build and install them as bash reads
# them (declare -f prints no comments), and the toolchain files' lines that
# are not comments. Its hash names the cache folder.
windows_deps_recipe() {
  declare -p windows_dep_packages windows_dep_upstream
  declare -f windows_cflags windows_cmake_configure windows_deps_build
  local package
  for package in "${windows_dep_packages[@]}"; do
    declare -f "windows_build_$package"
  done
  grep -hv '^[[:space:]]*\(#\|$\)' "$windows_cmake_dir/mingw-w64.cmake" "$windows_toolchain"
}

# lib.sh's duration, under the name windows_deps_build calls: renaming the
# call would change the recipe, so the cache folder, for no change of library.
windows_duration() { duration "$@"; }

# Runs a command with its output appended to the current library's log; on
# failure shows the log's end and where the whole log is.
windows_logged() {
  if ! "$@" >>"$windows_log" 2>&1; then
    echo "build-windows: failed: $*" >&2
    echo "----- last lines of $windows_log -----" >&2
    tail -n 40 "$windows_log" >&2
    echo "----- the whole log: $windows_log" >&2
    return 1
  fi
}

# Builds CMake tree $1 (make); with a second argument N, shows a progress line
# at every N percent of the way.
windows_cmake_build() {
  local tree=$1
  if ! cmake --build "$tree" -j"$(nproc)" 2>&1 | tee -a "$windows_log" | build_progress "${2:-100}"; then
    echo "build-windows: building $tree failed" >&2
    echo "----- last lines of $windows_log -----" >&2
    grep -v '^\[ *[0-9]*%\]' "$windows_log" | tail -n 40 >&2
    echo "----- the whole log: $windows_log" >&2
    return 1
  fi
}

# The compilers' flags for every library: the source folders are temporary,
# so the paths that assertions and error messages quote start at the
# library's own folder (opencv-4.6.0+dfsg/modules/...).
windows_cflags() {
  echo "-ffile-prefix-map=$windows_stage_src/="
}

# Configures a library with CMake: source folder $1, build folder $2, the
# library's own settings after them. Every library shares the toolchain (whose
# flags come first: the flags given here through the environment are added to
# them) and the prefix being built, where libraries are found and installed.
windows_cmake_configure() {
  local source=$1 tree=$2
  shift 2
  windows_logged env CFLAGS="$(windows_cflags)" CXXFLAGS="$(windows_cflags)" \
    cmake -S "$source" -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$windows_toolchain" \
    -DKELPO_WINDOWS_PREFIX="$windows_stage_prefix" -DCMAKE_INSTALL_PREFIX="$windows_stage_prefix" \
    -DCMAKE_BUILD_TYPE=Release "$@"
}

# The recipes: each configures, builds and installs one library from its
# unpacked source $1 into $windows_stage_prefix, with build folder $2.

windows_build_zlib() {
  local source=$1
  # zlib's own configure script makes the plain static libz.a; its CMake build
  # would add a DLL and name the static library zlibstatic on Windows. (The
  # toolchain file's flags are not needed here: zlib has no vector code.)
  echo "    configuring"
  (cd "$source" && windows_logged env CHOST="$windows_triplet" CC="$windows_triplet-gcc-posix" \
    AR="$windows_triplet-ar" RANLIB="$windows_triplet-ranlib" CFLAGS="-O2 $(windows_cflags)" \
    ./configure --static --prefix="$windows_stage_prefix")
  echo "    building"
  windows_logged make -C "$source" -j"$(nproc)" libz.a
  echo "    installing"
  windows_logged make -C "$source" install
}

windows_build_libpng1.6() {
  local source=$1 tree=$2
  echo "    configuring"
  windows_cmake_configure "$source" "$tree" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF
  echo "    building"
  windows_cmake_build "$tree"
  echo "    installing"
  windows_logged cmake --install "$tree"
}

windows_build_libjpeg-turbo() {
  local source=$1 tree=$2
  echo "    configuring"
  # The SIMD code is assembled with nasm (win64 or win32 objects, as the
  # architecture asks); without it the library is far slower.
  windows_cmake_configure "$source" "$tree" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON \
    -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
  echo "    building"
  windows_cmake_build "$tree"
  echo "    installing"
  windows_logged cmake --install "$tree"
}

windows_build_freeglut() {
  local source=$1 tree=$2
  echo "    configuring"
  # As a replacement of GLUT the static library is libglut.a, the name CMake's
  # FindGLUT looks for; users define FREEGLUT_STATIC and link opengl32, gdi32
  # and winmm.
  windows_cmake_configure "$source" "$tree" \
    -DFREEGLUT_BUILD_SHARED_LIBS=OFF -DFREEGLUT_BUILD_STATIC_LIBS=ON \
    -DFREEGLUT_REPLACE_GLUT=ON -DFREEGLUT_BUILD_DEMOS=OFF
  echo "    building"
  windows_cmake_build "$tree"
  echo "    installing"
  windows_logged cmake --install "$tree"
}

windows_build_opencv() {
  local source=$1 tree=$2
  echo "    configuring"
  # Only the four modules the viewer uses, with the Win32 window back-end.
  # Debian's source has no 3rdparty/ folder: every library OpenCV would build
  # from there is off, and JPEG, PNG and zlib come from the prefix. Nothing
  # is downloaded.
  windows_cmake_configure "$source" "$tree" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_LIST=core,imgproc,imgcodecs,highgui \
    -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF \
    -DBUILD_opencv_apps=OFF -DBUILD_JAVA=OFF -DBUILD_opencv_python2=OFF \
    -DBUILD_opencv_python3=OFF -DBUILD_PACKAGE=OFF -DBUILD_WITH_DEBUG_INFO=OFF \
    -DBUILD_ZLIB=OFF -DBUILD_PNG=OFF -DBUILD_JPEG=OFF -DBUILD_TIFF=OFF -DBUILD_WEBP=OFF \
    -DBUILD_OPENJPEG=OFF -DBUILD_JASPER=OFF -DBUILD_OPENEXR=OFF -DBUILD_TBB=OFF \
    -DBUILD_IPP_IW=OFF -DBUILD_ITT=OFF -DBUILD_PROTOBUF=OFF \
    -DWITH_JPEG=ON -DWITH_PNG=ON -DWITH_TIFF=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF \
    -DWITH_JASPER=OFF -DWITH_OPENEXR=OFF -DWITH_GDAL=OFF -DWITH_GDCM=OFF \
    -DWITH_WIN32UI=ON -DWITH_QT=OFF -DWITH_GTK=OFF -DWITH_OPENGL=OFF -DWITH_VTK=OFF \
    -DWITH_QUIRC=OFF -DWITH_PROTOBUF=OFF -DWITH_ADE=OFF -DWITH_IPP=OFF -DWITH_ITT=OFF \
    -DWITH_TBB=OFF -DWITH_OPENMP=OFF -DWITH_EIGEN=OFF -DWITH_LAPACK=OFF -DWITH_CUDA=OFF \
    -DWITH_OPENCL=OFF -DWITH_OPENCLAMDFFT=OFF -DWITH_OPENCLAMDBLAS=OFF -DWITH_VA=OFF \
    -DWITH_VA_INTEL=OFF -DWITH_OPENVX=OFF -DWITH_CAROTENE=OFF -DWITH_VULKAN=OFF \
    -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_DSHOW=OFF -DWITH_MSMF=OFF \
    -DWITH_MSMF_DXVA=OFF -DWITH_DIRECTX=OFF -DWITH_1394=OFF -DWITH_OBSENSOR=OFF \
    -DENABLE_PRECOMPILED_HEADERS=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF \
    -DOPENCV_DOWNLOAD_TRIES_LIST= -DBUILD_INFO_SKIP_TIMESTAMP=ON -DCV_TRACE=OFF \
    -DOPENCV_PYTHON_SKIP_DETECTION=ON
  echo "    building"
  windows_cmake_build "$tree" 10
  echo "    installing"
  windows_logged cmake --install "$tree"
}

# Builds the libraries into a temporary folder in the cache and renames it to
# $windows_deps_prefix when all are installed; the sources come through the
# apt of windows_deps_sources (its APT_CONFIG set by the caller). Another run building the same
# folder meanwhile is waited for; its result is then used. The logs go to
# folder $1.
windows_deps_build() {
  local logs=$1 stage package version started total_start source
  mkdir -p "$logs"
  # One lock per architecture: the two may be built at the same time.
  exec {windows_lock_fd}>"$windows_deps_cache/.lock-$windows_arch"
  if ! flock -n "$windows_lock_fd"; then
    echo "Waiting for another build of the $windows_arch Windows libraries in $windows_deps_cache ..."
    flock "$windows_lock_fd"
  fi
  if [ -d "$windows_deps_prefix" ]; then
    exec {windows_lock_fd}>&-
    return 0
  fi
  # Temporary folders of interrupted builds of this architecture: no one else
  # builds it while we hold the lock.
  rm -rf "$windows_deps_cache/.building-$windows_arch"-*
  stage=$windows_deps_cache/.building-$windows_arch-$$
  windows_stage_prefix=$stage/prefix
  windows_stage_src=$stage/src
  mkdir -p "$windows_stage_src" "$stage/build" "$windows_stage_prefix"
  # An interrupted build removes its folder (the next build would too).
  # shellcheck disable=SC2064 # the folder is known now
  trap "rm -rf '$stage'" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  total_start=$SECONDS
  for package in "${windows_dep_packages[@]}"; do
    version=${windows_dep_version[$package]}
    windows_log=$logs/$package.log
    : >"$windows_log"
    started=$SECONDS
    echo "  $package $version"
    echo "    fetching the source"
    (cd "$windows_stage_src" && windows_logged apt-get source -q --only-source "$package=$version")
    # dpkg-source unpacks into PACKAGE-UPSTREAM_VERSION (without epoch).
    version=${version#*:}
    source=$windows_stage_src/$package-${version%-*}
    if [ ! -d "$source" ]; then
      echo "build-windows: apt-get source made no $source; see $windows_log" >&2
      return 1
    fi
    "windows_build_$package" "$source" "$stage/build/$package"
    rm -rf "$source" "$stage/build/$package"
    echo "    done in $(windows_duration $((SECONDS - started)))"
  done

  # CMake packages and pkg-config files name the folder the libraries were
  # installed to: make them name the final one before it becomes that.
  grep -rlIF "$windows_stage_prefix" "$windows_stage_prefix" |
    while IFS= read -r file; do
      sed -i "s|$windows_stage_prefix|$windows_deps_prefix|g" "$file"
    done
  {
    echo "Libraries for the $windows_arch Windows build of the Kelpo viewer, made by scripts/build-windows."
    for package in "${windows_dep_packages[@]}"; do
      echo "$package ${windows_dep_version[$package]}"
    done
  } >"$windows_stage_prefix/kelpo-windows-libraries.txt"
  mv -T "$windows_stage_prefix" "$windows_deps_prefix"
  rm -rf "$stage"
  trap - EXIT INT TERM
  # Builds not used for 30 days (each use touches its folder).
  find "$windows_deps_cache" -mindepth 1 -maxdepth 1 -name 'mingw*' -mtime +30 \
    -exec rm -rf {} +
  exec {windows_lock_fd}>&-
  echo "  all built in $(windows_duration $((SECONDS - total_start))): $windows_deps_prefix"
}
