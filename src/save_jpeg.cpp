/*
 * Encodes first and calls replaceFileWith only with the complete JPEG bytes, so a failed encoding
 * leaves `path` alone.
 */
#include "save_jpeg.h"

#include <exception>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "platform.h"

std::string saveJpeg(const cv::Mat &pic, const char *path, std::string *warning) {
    std::vector<unsigned char> bytes;
    // imencode can return false or throw; both become a returned reason.
    try {
        if (!cv::imencode(".jpg", pic, bytes)) {
            return "the JPEG encoder failed";
        }
    } catch (const std::exception &e) {
        return std::string("the JPEG encoder failed: ") + e.what();
    }
    return replaceFileWith(path, bytes, warning);
}
