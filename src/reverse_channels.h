// Row kernels of the conversion between OpenCV's and OpenGL's pixel
// arrangement: they reverse the byte order inside every pixel of a row, and
// the row-pair kernels also exchange two rows on the way. They depend on no
// image library, so they build and are tested on their own for any CPU.
//
// rowKernels() lists the kernels built for this CPU family, each once, with
// the CPU feature it needs; the conversion, the tests, the fuzzer and the
// benchmark walk that list. Adding a kernel is writing it and adding its row
// to the list of its CPU family.
#pragma once

#include <cstddef>
#include <vector>

#include "cpu_features.h"

// Row functions: write `pixels` pixels of `channels` bytes each from `src` to
// `dst` with the byte order inside every pixel reversed. `dst` and `src` must
// not overlap.
using ReverseChannelsFn = void (*)(unsigned char *dst, const unsigned char *src, size_t pixels,
                                   int channels);

// Row-pair functions: for `pairs` pairs of rows, the first pair `top` and
// `bottom` and each further pair `step` bytes closer together, swap the first
// n pixels of the two rows, reversing the byte order inside every pixel on
// the way, and return n (at most `pixels`; it depends on `pixels` alone, so
// it is the same for every pair); the caller converts the rest. Bytes past the
// first `pixels * channels` of any row are neither read nor written, and no
// two rows may overlap. While working on a pair they prefetch the next one
// (or, where that measured faster, the one after it).
// Channel counts without a kernel return 0 and touch nothing.
using SwapReverseChannelsFn = size_t (*)(unsigned char *top, unsigned char *bottom, size_t pixels,
                                         int channels, size_t step, size_t pairs);

struct RowKernel {
    const char *name;                  // "portable", "ssse3", "avx512", "neon", ...
    ReverseChannelsFn reverse;         // or nullptr: the simpler kernels' serves
    SwapReverseChannelsFn swapReverse; // or nullptr: rows go through the row function
    CpuFeature needs;                  // call its functions only where cpuHas(needs)
};

// The kernels built for this CPU family, simplest first: the portable one,
// which every CPU runs, then each faster than the one before it at some
// picture size where the CPU runs both (the benchmark shows each against the
// one before it). Defined once per family, with that family's kernels.
const std::vector<RowKernel> &rowKernels();

// The fastest kernel this CPU runs: the last one in rowKernels() whose
// feature cpuHas(), at least the portable one.
const RowKernel &selectedRowKernel();

// The generic loop, for any channel count: the reference every other kernel
// is tested against.
void reverseChannelsPlain(unsigned char *dst, const unsigned char *src, size_t pixels,
                          int channels);

// Plain C++ for any CPU with fixed loops for 1, 3 and 4 channels that the
// compiler vectorises; other channel counts take the generic loop. The row
// function of the portable kernel.
void reverseChannelsPortable(unsigned char *dst, const unsigned char *src, size_t pixels,
                             int channels);

// The portable kernel, first in every family's list.
extern const RowKernel portableRowKernel;
