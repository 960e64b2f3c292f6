// Checks of one row function or row-pair function against the plain one,
// shared by the kernel tests and the tests of the conversion.
#pragma once

#include <ostream>
#include <string>

#include "reverse_channels.h"

// Over widths of 1 to 64 pixels and several longer rows: the kernel's output
// equals the plain kernel's, the source is a buffer of exactly one row (a
// sanitizer build catches reads past it) and guard bytes around the
// destination stay as they were.
void checkRowKernel(ReverseChannelsFn kernel, int channels);

// Over widths of 1 to 100 pixels and several longer rows, each row a buffer of
// its own and exactly one row long, and again at several places relative to a
// cache line between guard bytes: the prefix the kernel reports is swapped and
// reversed as the plain kernel does it and every other byte is left alone;
// for 3 and 4 channels rows of 64 pixels and more get a prefix.
void checkPairKernel(SwapReverseChannelsFn kernel, int channels);

// A kernel in test output: its name, not its bytes.
inline void PrintTo(const RowKernel &kernel, std::ostream *out) {
    *out << kernel.name;
}

// Why a kernel's test is skipped here.
inline std::string doesNotRunHere(const RowKernel &kernel) {
    return std::string(kernel.name) +
           " does not run here: the CPU lacks its feature or a KELPO_DISABLE_... switch is set";
}
