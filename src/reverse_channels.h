// Row kernels of the conversion between OpenCV's and OpenGL's pixel
// arrangement: they reverse the byte order inside every pixel of a row, and
// the row-pair kernels also exchange two rows on the way. They depend on no
// image library, so they build and are tested on their own for any CPU.
//
// Every kernel is defined on every CPU, so callers need no conditions; on
// another architecture its cpuHas...() query is false and the kernel is a
// stub. Call a kernel only where its query is true.
#pragma once

#include <cstddef>

// Row kernels: write `pixels` pixels of `channels` bytes each from `src` to
// `dst` with the byte order inside every pixel reversed. `dst` and `src` must
// not overlap.
using ReverseChannelsFn = void (*)(unsigned char *dst, const unsigned char *src, size_t pixels,
                                   int channels);

// The generic loop, for any channel count: the reference every other kernel
// is tested against.
void reverseChannelsPlain(unsigned char *dst, const unsigned char *src, size_t pixels,
                          int channels);

// Plain C++ for any CPU with fixed loops for 1, 3 and 4 channels that the
// compiler vectorises; other channel counts take the generic loop.
void reverseChannelsPortable(unsigned char *dst, const unsigned char *src, size_t pixels,
                             int channels);

// SSSE3 byte-shuffle kernel for 3 and 4 channels; other channel counts fall
// back to the plain kernel. Call only where cpuHasSsse3() is true.
void reverseChannelsSsse3(unsigned char *dst, const unsigned char *src, size_t pixels,
                          int channels);

bool cpuHasSsse3();
bool cpuHasAvx2();
// AVX-512 with byte permutes on 512- and 256-bit vectors (F, BW, VL and VBMI),
// and BMI2.
bool cpuHasAvx512Vbmi();
// Advanced SIMD of aarch64, which every aarch64 CPU has.
bool cpuHasNeon();

// The size in bytes of one core's share of the CPU's last-level data cache as
// the CPU reports it (CPUID's deterministic cache leaves on x86), or 0 where
// it reports none. Asked once.
size_t cpuLastLevelCacheBytes();

// Row-pair kernels: for `pairs` pairs of rows, the first pair `top` and
// `bottom` and each further pair `step` bytes closer together, swap the first
// n pixels of the two rows, reversing the byte order inside every pixel on
// the way, and return n (at most `pixels`; it depends on `pixels` alone, so
// it is the same for every pair); the caller converts the rest. Bytes past the
// first `pixels * channels` of any row are neither read nor written, and no
// two rows may overlap. While working on a pair they prefetch the next one.
// Channel counts without a kernel return 0 and touch nothing.
using SwapReverseChannelsFn = size_t (*)(unsigned char *top, unsigned char *bottom, size_t pixels,
                                         int channels, size_t step, size_t pairs);

// 128-bit shuffles for 3 and 4 channels. Call only where cpuHasSsse3() is true.
size_t swapReverseChannelsSsse3(unsigned char *top, unsigned char *bottom, size_t pixels,
                                int channels, size_t step, size_t pairs);

// 256-bit shuffles for 3 and 4 channels. Call only where cpuHasAvx2() is true.
size_t swapReverseChannelsAvx2(unsigned char *top, unsigned char *bottom, size_t pixels,
                               int channels, size_t step, size_t pairs);

// 512-bit byte permutes for 3 channels, which swap the whole row, shuffles for
// 4. Call only where cpuHasAvx512Vbmi() is true.
size_t swapReverseChannelsAvx512(unsigned char *top, unsigned char *bottom, size_t pixels,
                                 int channels, size_t step, size_t pairs);

// The same byte permutes on 256-bit vectors for 3 channels, AVX2's shuffles
// for 4. Call only where cpuHasAvx512Vbmi() is true.
size_t swapReverseChannelsAvx512Narrow(unsigned char *top, unsigned char *bottom, size_t pixels,
                                       int channels, size_t step, size_t pairs);

// Advanced SIMD: de-interleaving loads and stores for 3 channels, byte
// reversal within 32-bit lanes for 4. Call only where cpuHasNeon() is true.
size_t swapReverseChannelsNeon(unsigned char *top, unsigned char *bottom, size_t pixels,
                               int channels, size_t step, size_t pairs);
