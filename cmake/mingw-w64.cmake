# What the MinGW-w64 toolchain files of the Windows build share
# (mingw-w64-x86_64.cmake, mingw-w64-i686.cmake), included by them after they
# set KELPO_MINGW_TRIPLET and CMAKE_SYSTEM_PROCESSOR. scripts/build-windows
# uses them for the dependencies and for the viewer.
#
# The -posix compilers are the variant with C++11 threads (std::mutex,
# std::thread) on winpthreads, which OpenCV needs. Libraries, headers and
# CMake packages come only from the dependency prefix, named by
# KELPO_WINDOWS_PREFIX (a -D setting or an environment variable), never from
# the build machine; programs (nasm, awk, pkg-config) come from the build
# machine.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KELPO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELPO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KELPO_MINGW_TRIPLET}-windres)

if(NOT KELPO_WINDOWS_PREFIX AND DEFINED ENV{KELPO_WINDOWS_PREFIX})
  set(KELPO_WINDOWS_PREFIX "$ENV{KELPO_WINDOWS_PREFIX}")
endif()
if(NOT KELPO_WINDOWS_PREFIX)
  message(FATAL_ERROR "Set KELPO_WINDOWS_PREFIX to the prefix of the Windows libraries "
    "(scripts/build-windows does)")
endif()
# The test projects of try_compile read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELPO_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${KELPO_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (CMake's FindGLUT asks it) sees only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${KELPO_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
