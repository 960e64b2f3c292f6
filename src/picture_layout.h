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

// A picture of the size and type of `src` in a buffer of its own whose rows
// are alignedStep() apart, not yet written: the memory is taken, its pages
// are not touched. Where the buffer cannot be had, throws what OpenCV's
// allocator throws, cv::Exception with the code cv::Error::StsNoMem; where
// its size does not fit in a size_t (32-bit systems) or its row in an int
// (OpenCV's column count), std::bad_alloc.
cv::Mat alignedRowsLike(const cv::Mat &src);

// Copies the pixels of `src` into `dst`, made by alignedRowsLike(src), and
// zeroes its alignment bytes.
void copyIntoAlignedRows(const cv::Mat &src, cv::Mat *dst);

// Both: a deep copy of `src` whose rows are alignedStep() apart, the
// alignment bytes zero. (cv::Mat::clone() would pack the rows.)
cv::Mat copyWithAlignedRows(const cv::Mat &src);
