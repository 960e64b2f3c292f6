#include "load_picture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include "picture_layout.h"

namespace {

bool readFile(const char *path, std::vector<unsigned char> *bytes, std::string *reason) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        *reason = strerror(errno);
        return false;
    }
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        *reason = "not a regular file";
        fclose(file);
        return false;
    }
    bytes->resize(static_cast<size_t>(info.st_size));
    const size_t got = fread(bytes->data(), 1, bytes->size(), file);
    const bool ok = got == bytes->size() && ferror(file) == 0;
    fclose(file);
    if (!ok) {
        *reason = "read error";
    }
    return ok;
}

// Marker codes that stand alone, without a length field.
bool isStandaloneMarker(unsigned char code) {
    return code == 0x01 || (code >= 0xD0 && code <= 0xD7);
}

} // namespace

bool jpegIsComplete(const std::vector<unsigned char> &bytes) {
    const size_t size = bytes.size();
    if (size < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) {
        return true;
    }
    size_t pos = 2;
    while (pos + 1 < size) {
        if (bytes[pos] != 0xFF) {
            // Entropy-coded data of a scan, where 0xFF only starts a marker.
            ++pos;
            continue;
        }
        const unsigned char code = bytes[pos + 1];
        if (code == 0xFF) {
            ++pos; // fill byte
            continue;
        }
        if (code == 0xD9) {
            return true;
        }
        if (code == 0x00 || isStandaloneMarker(code)) {
            // 0xFF00 is a stuffed data byte; RSTn and TEM carry no length.
            pos += 2;
            continue;
        }
        if (pos + 3 >= size) {
            return false;
        }
        const size_t length = (static_cast<size_t>(bytes[pos + 2]) << 8) | bytes[pos + 3];
        if (length < 2) {
            return false;
        }
        pos += 2 + length;
    }
    return false;
}

bool pngIsComplete(const std::vector<unsigned char> &bytes) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const size_t size = bytes.size();
    if (size < sizeof signature || memcmp(bytes.data(), signature, sizeof signature) != 0) {
        return true;
    }
    // Each chunk: 4-byte big-endian data length, 4-byte type, data, 4-byte CRC.
    size_t pos = sizeof signature;
    while (pos + 12 <= size) {
        const size_t length = (static_cast<size_t>(bytes[pos]) << 24) |
                              (static_cast<size_t>(bytes[pos + 1]) << 16) |
                              (static_cast<size_t>(bytes[pos + 2]) << 8) | bytes[pos + 3];
        if (length > size - pos - 12) {
            return false;
        }
        if (memcmp(&bytes[pos + 4], "IEND", 4) == 0) {
            return true;
        }
        pos += 12 + length;
    }
    return false;
}

cv::Mat loadPicture(const char *path, std::string *reason) {
    std::vector<unsigned char> bytes;
    if (!readFile(path, &bytes, reason)) {
        return cv::Mat();
    }
    if (bytes.empty()) {
        *reason = "the file is empty";
        return cv::Mat();
    }
    if (!jpegIsComplete(bytes) || !pngIsComplete(bytes)) {
        *reason = "the file ends early (a truncated copy?)";
        return cv::Mat();
    }
    try {
        const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_COLOR);
        if (decoded.empty()) {
            *reason = "not a picture OpenCV can decode";
            return decoded;
        }
        return copyWithAlignedRows(decoded);
    } catch (const std::exception &) {
        // OpenCV refuses some pictures by throwing, an enormous size among them.
        *reason = "OpenCV refused the picture (too large?)";
        return cv::Mat();
    }
}
