# The compile and link options of the project's own code, one set for the
# main build, the fuzzers (fuzz/) and the aarch64 cross build (tests/aarch64/),
# each of which includes this after project(). Every target of their own
# folders links the interface target viewer_options, and nothing else gets
# it (GoogleTest's sources, which the Windows and aarch64 builds compile,
# keep their own flags); viewer_check_options says where one does not.
# C++17 for every target the build compiles, GoogleTest's too.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

option(VIEWER_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_library(viewer_options INTERFACE)
target_compile_options(viewer_options INTERFACE -Wall -Wextra)
if(NOT WIN32)
  # File sizes and offsets in 64 bits on 32-bit systems too (armhf), where
  # open() and fstat() otherwise fail on files of 2 GiB and more, before the
  # viewer can say that the file is too large.
  target_compile_definitions(viewer_options INTERFACE _FILE_OFFSET_BITS=64)
endif()
if(VIEWER_SANITIZE)
  target_compile_options(viewer_options INTERFACE -fsanitize=address,undefined
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(viewer_options INTERFACE -fsanitize=address,undefined)
endif()

if(WIN32)
  # The Windows build (MinGW-w64, scripts/build-windows) links everything
  # statically, the C++ and C runtimes and winpthreads included, so that the
  # programs import only Windows' own DLLs. freeglut is the static library:
  # its headers must not declare the functions as DLL imports.
  set(OpenCV_STATIC ON)
  target_link_options(viewer_options INTERFACE -static -static-libgcc -static-libstdc++)
  target_compile_definitions(viewer_options INTERFACE FREEGLUT_STATIC)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # Large-address-aware: 64-bit Windows gives the 32-bit programs 4 GB of
    # address space rather than 2 GB (32-bit Windows 3 GB where booted so),
    # room for the picture's copies. Neither they nor their libraries take
    # an address for a signed number.
    target_link_options(viewer_options INTERFACE -Wl,--large-address-aware)
  endif()
endif()

# Stops the configuration, naming the target, where a target of `dir` or of
# its subfolders inside the project does not link viewer_options; those of
# folders outside it (GoogleTest's sources) are not looked at.
function(viewer_check_options dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(NOT target STREQUAL "viewer_options" AND NOT type STREQUAL "UTILITY"
        AND NOT "viewer_options" IN_LIST libraries)
      message(FATAL_ERROR "${target} (${dir}) does not link viewer_options")
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${subdirectory}" NORMALIZE own)
    if(own)
      viewer_check_options(${subdirectory})
    endif()
  endforeach()
endfunction()
