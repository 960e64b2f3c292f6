// Conversion of a picture between OpenCV's pixel arrangement (blue, green,
// red; top row first) and the one glDrawPixels(GL_RGB) reads (red, green,
// blue; bottom row first). The same operation serves both directions.
#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

// Converts `pic` in place: row i receives row h-1-i, every pixel keeps its
// column and the order of its channel bytes is reversed. Alignment bytes at
// the end of each row are not touched. Works for any 8-bit channel count.
// Needs one row of scratch memory; if that cannot be had it prints
// "Out of memory!" on stderr, waits for a console key and exits with status 1,
// leaving the picture untouched.
void toggleBgrRgb(cv::Mat *pic);

// Row kernels: write `pixels` pixels of `channels` bytes each from `src` to
// `dst` with the byte order inside every pixel reversed. `dst` and `src` must
// not overlap. The plain one is the reference the others are tested against.
using ReverseChannelsFn = void (*)(unsigned char *dst, const unsigned char *src, size_t pixels,
                                   int channels);

void reverseChannelsPlain(unsigned char *dst, const unsigned char *src, size_t pixels,
                          int channels);

// SSSE3 byte-shuffle kernel for 3 and 4 channels; other channel counts fall
// back to the plain kernel. Call only where cpuHasSsse3() is true.
void reverseChannelsSsse3(unsigned char *dst, const unsigned char *src, size_t pixels,
                          int channels);

bool cpuHasSsse3();
bool cpuHasAvx2();
// AVX-512 with byte permutes (F, BW and VBMI).
bool cpuHasAvx512Vbmi();

// The fastest kernel this CPU runs correctly for `channels`.
ReverseChannelsFn selectReverseChannels(int channels);

// Row-pair kernels: swap the first n pixels of rows `top` and `bottom`,
// reversing the byte order inside every pixel on the way, and return n (at
// most `pixels`); the caller converts the rest. Bytes past the first
// `pixels * channels` of either row are neither read nor written, and the rows
// must not overlap. While working they prefetch `top + ahead` and
// `bottom - ahead`, which must lie in the same buffer (0 prefetches nothing
// new). Channel counts without a kernel return 0.
using SwapReverseChannelsFn = size_t (*)(unsigned char *top, unsigned char *bottom, size_t pixels,
                                         int channels, size_t ahead);

// 128-bit shuffles for 3 and 4 channels. Call only where cpuHasSsse3() is true.
size_t swapReverseChannelsSsse3(unsigned char *top, unsigned char *bottom, size_t pixels,
                                int channels, size_t ahead);

// 256-bit shuffles for 3 and 4 channels. Call only where cpuHasAvx2() is true.
size_t swapReverseChannelsAvx2(unsigned char *top, unsigned char *bottom, size_t pixels,
                               int channels, size_t ahead);

// 512-bit byte permutes for 3 channels, shuffles for 4. Call only where
// cpuHasAvx512Vbmi() is true.
size_t swapReverseChannelsAvx512(unsigned char *top, unsigned char *bottom, size_t pixels,
                                 int channels, size_t ahead);

// The fastest row-pair kernel this CPU runs for `channels`, or nullptr.
SwapReverseChannelsFn selectSwapReverseChannels(int channels);
