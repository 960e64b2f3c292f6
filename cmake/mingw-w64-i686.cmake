# Cross-compiles for 32-bit Windows with Debian's MinGW-w64 (see mingw-w64.cmake).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KELPO_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# 32-bit Windows keeps the stack 4-byte aligned (it calls window procedures
# and thread functions so), while GCC assumes 16 bytes unless SSE is on for
# the whole file: code with SSE locals, such as the SSSE3 row kernels (SSE
# through a target attribute only), realigns the stack where it needs to.
set(CMAKE_C_FLAGS_INIT "-mincoming-stack-boundary=2")
set(CMAKE_CXX_FLAGS_INIT "-mincoming-stack-boundary=2")
