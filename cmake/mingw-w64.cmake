# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (scripts/build-windows
# uses it for the dependencies and for the viewer).
#
# The -posix compilers are the variant with C++11 threads (std::mutex,
# std::thread) on winpthreads, which OpenCV needs. Libraries, headers and
# CMake packages come only from the dependency prefix, named by
# KELPO_WINDOWS_PREFIX (a -D setting or an environment variable), never from
# the build machine; programs (nasm, awk, pkg-config) come from the build
# machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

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
