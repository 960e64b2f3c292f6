#include "picture_layout.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

// A byte matrix as wide as the aligned step owns the memory, left
// uninitialised: every pixel byte is copied over later and only the few
// alignment bytes at each row end are zeroed (filling fresh memory costs a
// page fault per page, as much as the copy itself). A view of its pixel
// columns, reinterpreted with the picture's channel count, keeps the step and
// shares the reference count.
// The buffer takes the system's usual pages, not large ones: a fresh 2 MB
// page comes from a free block that a virtual machine's guest may have
// handed back to its host (virtio-balloon's free page reporting), and then
// the kernel's zeroing of it waits for the host to back it again. That made
// the copy's time differ many times over from one start to the next; in 4 KB
// pages it is the same every time (docs/benchmarks.md has the figures).
cv::Mat alignedRowsLike(const cv::Mat &src) {
    const auto channels = static_cast<size_t>(src.channels());
    const auto cols = static_cast<size_t>(src.cols);
    const auto rows = static_cast<size_t>(src.rows);
    // OpenCV multiplies the sizes unchecked: on 32 bits a picture of more
    // than 4 GiB would get a buffer of what is left over. (Those OpenCV decodes
    // stay below: its limit of 2^30 pixels is 3 GiB in three channels.)
    if (cols > SIZE_MAX / channels) {
        throw std::bad_alloc();
    }
    const size_t rowBytes = cols * channels;
    const size_t step = alignedStep(rowBytes);
    if (step < rowBytes || step > static_cast<size_t>(INT_MAX) ||
        (step > 0 && rows > SIZE_MAX / step)) {
        throw std::bad_alloc();
    }
    cv::Mat storage(src.rows, static_cast<int>(step), CV_8UC1);
    return storage(cv::Rect(0, 0, static_cast<int>(rowBytes), src.rows)).reshape(src.channels());
}

void copyIntoAlignedRows(const cv::Mat &src, cv::Mat *dst) {
    const size_t rowBytes = static_cast<size_t>(src.cols) * static_cast<size_t>(src.channels());
    const size_t step = dst->step[0];
    for (int y = 0; y < src.rows; ++y) {
        unsigned char *row = dst->ptr<unsigned char>(y);
        memcpy(row, src.ptr<unsigned char>(y), rowBytes);
        memset(row + rowBytes, 0, step - rowBytes);
    }
}

cv::Mat copyWithAlignedRows(const cv::Mat &src) {
    cv::Mat copy = alignedRowsLike(src);
    copyIntoAlignedRows(src, &copy);
    return copy;
}
