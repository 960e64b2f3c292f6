#include "picture_layout.h"

cv::Mat copyWithAlignedRows(const cv::Mat &src) {
    const int channels = src.channels();
    const size_t rowBytes = static_cast<size_t>(src.cols) * static_cast<size_t>(channels);
    // A byte matrix as wide as the aligned step owns the memory; a view of its
    // pixel columns, reinterpreted with the picture's channel count, keeps the
    // step and shares the reference count.
    cv::Mat storage = cv::Mat::zeros(src.rows, static_cast<int>(alignedStep(rowBytes)), CV_8UC1);
    cv::Mat pixels =
        storage(cv::Rect(0, 0, static_cast<int>(rowBytes), src.rows)).reshape(channels);
    src.copyTo(pixels);
    return pixels;
}
