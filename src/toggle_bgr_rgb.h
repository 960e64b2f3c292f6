// Conversion of a picture between OpenCV's pixel arrangement (blue, green,
// red; top row first) and the one glDrawPixels(GL_RGB) reads (red, green,
// blue; bottom row first). The same operation serves both directions.
#pragma once

#include <opencv2/core.hpp>

#include "reverse_channels.h"

// Converts `pic` in place: row i receives row h-1-i, every pixel keeps its
// column and the order of its channel bytes is reversed. Alignment bytes at
// the end of each row are not touched. Works for any 8-bit channel count.
// Needs one row of scratch memory; if that cannot be had it prints
// "Out of memory!" on stderr, waits for a console key and exits with status 1,
// leaving the picture untouched. Uses selectedRowKernel().
void toggleBgrRgb(cv::Mat *pic);

// The same with `kernel`, one of rowKernels() that this CPU runs: its
// functions, and where it has none of a kind, those of the nearest simpler
// kernel this CPU runs. The tests and the benchmark run every kernel so.
void toggleBgrRgb(cv::Mat *pic, const RowKernel &kernel);
