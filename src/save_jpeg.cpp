#include "save_jpeg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

namespace {

std::string systemError(const char *what) {
    return std::string(what) + ": " + strerror(errno);
}

bool writeAll(int fd, const unsigned char *bytes, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Writes `bytes` to a new temporary file beside `path`, flushed to disk, then
// renames it over `path`.
std::string replaceFile(const char *path, const std::vector<unsigned char> &bytes) {
    std::string tempPath = std::string(path) + ".XXXXXX";
    const int fd = mkstemp(&tempPath[0]);
    if (fd < 0) {
        return systemError("cannot create a temporary file");
    }
    // mkstemp makes the file private; give it the mode a new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    std::string error;
    if (fchmod(fd, 0666 & ~mask) != 0) {
        error = systemError("cannot set the file mode");
    } else if (!writeAll(fd, bytes.data(), bytes.size())) {
        error = systemError("cannot write");
    } else if (fsync(fd) != 0) {
        error = systemError("cannot flush to disk");
    }
    if (close(fd) != 0 && error.empty()) {
        error = systemError("cannot write");
    }
    if (error.empty() && rename(tempPath.c_str(), path) != 0) {
        error = systemError("cannot replace the file");
    }
    if (!error.empty()) {
        unlink(tempPath.c_str());
    }
    return error;
}

} // namespace

std::string saveJpeg(const cv::Mat &pic, const char *path) {
    std::vector<unsigned char> bytes;
    try {
        if (!cv::imencode(".jpg", pic, bytes)) {
            return "the JPEG encoder failed";
        }
    } catch (const std::exception &e) {
        return std::string("the JPEG encoder failed: ") + e.what();
    }
    return replaceFile(path, bytes);
}
