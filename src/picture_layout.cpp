#include "picture_layout.h"

#include <cstring>

#include "platform.h"

cv::Mat copyWithAlignedRows(const cv::Mat &src) {
    const int channels = src.channels();
    const size_t rowBytes = static_cast<size_t>(src.cols) * static_cast<size_t>(channels);
    const size_t step = alignedStep(rowBytes);
    // A byte matrix as wide as the aligned step owns the memory, left
    // uninitialised: every pixel byte is copied over and only the few
    // alignment bytes at each row end are zeroed (filling fresh memory costs a
    // page fault per page, as much as the copy itself). A view of its pixel
    // columns, reinterpreted with the picture's channel count, keeps the step
    // and shares the reference count.
    cv::Mat storage(src.rows, static_cast<int>(step), CV_8UC1);
    adviseLargePages(storage.data, step * static_cast<size_t>(src.rows));
    for (int y = 0; y < src.rows; ++y) {
        unsigned char *row = storage.ptr<unsigned char>(y);
        memcpy(row, src.ptr<unsigned char>(y), rowBytes);
        memset(row + rowBytes, 0, step - rowBytes);
    }
    return storage(cv::Rect(0, 0, static_cast<int>(rowBytes), src.rows)).reshape(channels);
}
