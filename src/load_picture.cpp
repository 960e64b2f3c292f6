#include "load_picture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "picture_layout.h"
#include "picture_streams.h"

namespace {

const char *const endsEarly = "the file ends early (a truncated copy?)";

// An open file descriptor, closed when it goes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A whole regular file mapped read-only, unmapped when it goes.
class MappedFile {
public:
    MappedFile(int fd, size_t size) : size_(size) {
        void *at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        data_ = at == MAP_FAILED ? nullptr : static_cast<const unsigned char *>(at);
    }
    ~MappedFile() {
        if (data_ != nullptr) {
            munmap(const_cast<unsigned char *>(data_), size_);
        }
    }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;
    const unsigned char *data() const { return data_; }
    size_t size() const { return size_; }

private:
    const unsigned char *data_;
    size_t size_;
};

// While it lives, whatever is written to stderr (file descriptor 2) goes to
// an anonymous temporary file instead: the decoders print their warnings and
// errors there (libjpeg's "Premature end of JPEG file", libpng's errors), and
// the viewer reports in lines of its own.
class CapturedStderr {
public:
    CapturedStderr() {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        capture_ = tmpfile();
        if (saved_ >= 0 && capture_ != nullptr) {
            dup2(fileno(capture_), STDERR_FILENO);
        }
    }
    ~CapturedStderr() {
        fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
        if (capture_ != nullptr) {
            fclose(capture_);
        }
    }
    CapturedStderr(const CapturedStderr &) = delete;
    CapturedStderr &operator=(const CapturedStderr &) = delete;

    // Whether nothing was written since the capture began; false when the
    // capture could not be set up, as then it is not known.
    bool silent() {
        fflush(stderr);
        struct stat info {};
        return saved_ >= 0 && capture_ != nullptr && fstat(fileno(capture_), &info) == 0 &&
               info.st_size == 0;
    }

private:
    int saved_ = -1;
    FILE *capture_ = nullptr;
};

// A name under which OpenCV opens the very file already open as `fd`, so that
// no other file put at the path meanwhile (a pipe, say) is read; the path
// itself where /proc is missing.
std::string nameOfOpenFile(int fd, const char *path) {
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    return access(name.c_str(), R_OK) == 0 ? name : std::string(path);
}

std::string sizeInWords(std::uint64_t bytes) {
    char text[64];
    const double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
    snprintf(text, sizeof text, "%.1f GiB", gib);
    return text;
}

// Whether libjpeg decodes the stream with an end-of-image marker appended
// without a word: it warns when a scan's data stop before the scan's end
// ("premature end of data segment") or hold anything it has to skip, and
// prints the first warning on stderr. A stream that lacks only its marker
// decodes silently.
bool decodesSilentlyWithEoi(const unsigned char *bytes, size_t size) {
    std::vector<unsigned char> whole(bytes, bytes + size);
    whole.insert(whole.end(), {0xFF, 0xD9});
    CapturedStderr capture;
    const cv::Mat decoded = cv::imdecode(whole, cv::IMREAD_COLOR);
    return !decoded.empty() && capture.silent();
}

cv::Mat load(const char *path, std::string *reason, std::string *warning) {
    // Non-blocking, so that opening a named pipe does not wait for a writer.
    const FileDescriptor file(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        *reason = strerror(errno);
        return cv::Mat();
    }
    struct stat info {};
    if (fstat(file.get(), &info) != 0) {
        *reason = strerror(errno);
        return cv::Mat();
    }
    if (!S_ISREG(info.st_mode)) {
        *reason = "not a regular file";
        return cv::Mat();
    }
    if (info.st_size == 0) {
        *reason = "the file is empty";
        return cv::Mat();
    }
    const std::string name = nameOfOpenFile(file.get(), path);
    // Reads only the first bytes, whatever the size.
    if (!cv::haveImageReader(name)) {
        *reason = "not a picture OpenCV can decode";
        return cv::Mat();
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > maxPictureFileBytes) {
        *reason = "the file is too large (" + sizeInWords(size) + "; the viewer reads at most " +
                  sizeInWords(maxPictureFileBytes) + ")";
        return cv::Mat();
    }
    const MappedFile bytes(file.get(), static_cast<size_t>(size));
    if (bytes.data() == nullptr) {
        *reason = strerror(errno);
        return cv::Mat();
    }
    if (!pngIsComplete(bytes.data(), bytes.size())) {
        *reason = endsEarly;
        return cv::Mat();
    }
    const JpegShape jpeg = walkJpeg(bytes.data(), bytes.size());
    const bool unfinishedJpeg = jpeg.isJpeg && !jpeg.endsWithEoi;

    cv::Mat decoded;
    {
        const CapturedStderr quiet;
        decoded = cv::imread(name, cv::IMREAD_COLOR);
    }
    if (decoded.empty()) {
        *reason = unfinishedJpeg ? endsEarly : "not a picture OpenCV can decode";
        return decoded;
    }
    if (unfinishedJpeg && !(jpeg.endsWhereEoiCanFollow && jpeg.scansSendEverything &&
                            decodesSilentlyWithEoi(bytes.data(), bytes.size()))) {
        *warning = std::string(endsEarly) + "; the missing part is shown grey";
    }
    // imread's buffer is the picture's own; where its rows already lie in the
    // aligned layout (widths whose rows are a multiple of 4 bytes), copying
    // it would only cost time.
    if (decoded.isContinuous() && decoded.step[0] == alignedStep(decoded.step[0])) {
        return decoded;
    }
    return copyWithAlignedRows(decoded);
}

} // namespace

cv::Mat loadPicture(const char *path, std::string *reason, std::string *warning) {
    try {
        return load(path, reason, warning);
    } catch (const cv::Exception &) {
        // OpenCV refuses some pictures by throwing, an enormous size among them.
        *reason = "OpenCV refused the picture (too large?)";
    } catch (const std::bad_alloc &) {
        *reason = "not enough memory for the picture";
    } catch (const std::exception &e) {
        *reason = e.what();
    }
    return cv::Mat();
}
