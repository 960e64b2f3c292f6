// Conversion of a picture between OpenCV's pixel arrangement (blue, green,
// red; top row first) and the one glDrawPixels(GL_RGB) reads (red, green,
// blue; bottom row first). The same operation serves both directions.
#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

#include "reverse_channels.h"

// Converts `pic` in place: row i receives row h-1-i, every pixel keeps its
// column and the order of its channel bytes is reversed. Alignment bytes at
// the end of each row are not touched. Works for any 8-bit channel count.
// Needs one row of scratch memory; if that cannot be had it prints
// "Out of memory!" on stderr, waits for a console key and exits with status 1,
// leaving the picture untouched.
void toggleBgrRgb(cv::Mat *pic);

// The fastest row kernel this CPU runs correctly for `channels`.
ReverseChannelsFn selectReverseChannels(int channels);

// The fastest row-pair kernel this CPU runs for `channels` on a picture of
// `pictureBytes` bytes (whether it stays in the cache decides), or nullptr.
SwapReverseChannelsFn selectSwapReverseChannels(int channels, size_t pictureBytes = 0);
