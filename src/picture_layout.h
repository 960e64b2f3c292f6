// The row layout both pictures keep: 8-bit channels, top row first, every row
// starting at a multiple of 4 bytes, which is what glDrawPixels expects under
// OpenGL's default unpack alignment.
#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

constexpr size_t rowAlignment = 4;

// Bytes from one row to the next for `rowBytes` bytes of pixels.
constexpr size_t alignedStep(size_t rowBytes) {
    return (rowBytes + rowAlignment - 1) / rowAlignment * rowAlignment;
}

// A deep copy of `src` in a buffer of its own whose rows are alignedStep()
// apart; the alignment bytes are zero. (cv::Mat::clone() would pack the rows.)
cv::Mat copyWithAlignedRows(const cv::Mat &src);
