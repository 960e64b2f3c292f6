# The row kernels of the conversion and the CPU queries that choose among
# them: they need no image library. One list for the main build, the fuzzers
# and the aarch64 cross build; each file builds only what its CPU family has.
get_filename_component(_src ${CMAKE_CURRENT_LIST_DIR}/../src ABSOLUTE)
set(row_kernel_sources
  ${_src}/cpu_features.cpp
  ${_src}/cpu_features_x86.cpp
  ${_src}/cpu_features_arm.cpp
  ${_src}/cpu_features_other.cpp
  ${_src}/reverse_channels_plain.cpp
  ${_src}/reverse_channels_x86.cpp
  ${_src}/reverse_channels_arm.cpp)
unset(_src)
