#include "load_picture.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>

#include <opencv2/imgcodecs.hpp>

#include "picture_layout.h"
#include "picture_streams.h"
#include "platform.h"

namespace {

const char *const endsEarly = "the file ends early (a truncated copy?)";
const char *const notAPicture = "not a picture OpenCV can decode";
const char *const changedWhileRead = "the file changed while it was read";

// What libjpeg's file reader, which cv::imread uses, gives after the end of a
// file: end-of-image markers, as many as it is asked for (a file cut inside a
// marker segment reads them as the rest of the segment, up to 64 KiB). Decoded
// from memory, a JPEG is followed by this many bytes of them, so that it
// decodes as imread decodes the file; without them a JPEG cut short would
// decode otherwise, or not at all.
constexpr auto jpegEndBytes = static_cast<size_t>(jpegEndMarkerBytes);

std::string sizeInWords(std::uint64_t bytes) {
    char text[64];
    const double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
    snprintf(text, sizeof text, "%.1f GiB", gib);
    return text;
}

// Runs `attempt`; false if memory for what it makes ran out (std::bad_alloc,
// or OpenCV's own out-of-memory error), true otherwise. Other errors go on.
template <typename Attempt> bool memoryFor(const Attempt &attempt) {
    try {
        attempt();
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    } catch (const cv::Exception &e) {
        if (e.code != cv::Error::StsNoMem) {
            throw;
        }
        return false;
    }
}

// Whether libjpeg decodes the stream with an end-of-image marker appended
// without a word: it warns when a scan's data stop before the scan's end
// ("premature end of data segment") or hold anything it has to skip, and
// prints the first warning on stderr. A stream that lacks only its marker
// decodes silently. `bytes` holds the stream followed by end markers; the
// first of them is appended here.
// Where memory for the second decoding cannot be had (a 32-bit process with a
// large picture), it is not known, and the answer is no: the picture is shown
// with the warning rather than refused.
bool decodesSilentlyWithEoi(const cv::Mat &bytes, size_t size) {
    bool silent = false;
    const bool done = memoryFor([&] {
        const StderrCapture capture;
        const cv::Mat decoded =
            cv::imdecode(bytes.colRange(0, static_cast<int>(size + 2)), cv::IMREAD_COLOR);
        silent = !decoded.empty() && capture.silent();
    });
    return done && silent;
}

// The largest block libjpeg asks for at once (its MAX_ALLOC_CHUNK).
constexpr std::uint64_t decoderLargestBlock = 1000000000;

// Whether what decoding a JPEG frame that comes in several scans takes can
// be had now: the picture the decoder makes, and beside it every coefficient
// of the frame, which libjpeg holds in blocks of its own. Where libjpeg
// cannot have them, decoding returns nothing without a word, as for a
// broken file.
bool wholeFrameDecodingFits(const JpegShape &jpeg) {
    return memoryFor([&] {
        const cv::Mat picture(static_cast<int>(jpeg.height), static_cast<int>(jpeg.width), CV_8UC3);
        std::vector<cv::Mat> blocks;
        for (std::uint64_t left = jpeg.wholeFrameBytes; left > 0;) {
            const std::uint64_t block = std::min(left, decoderLargestBlock);
            blocks.emplace_back(1, static_cast<int>(block), CV_8UC1);
            left -= block;
        }
    });
}

// A JPEG or PNG file, read whole into memory: the very bytes read are both
// walked and decoded, so the verdict is about the pixels shown, whatever
// happens to the file meanwhile. A file cut short since it was opened reads
// short. Their decoders read memory, as cv::imdecode needs. The bytes go when
// it returns, before any further copy of the picture is made.
cv::Mat decodeFromMemory(const PictureFile &file, size_t byteCount, std::string *reason,
                         std::string *warning) {
    cv::Mat bytes(1, static_cast<int>(byteCount + jpegEndBytes), CV_8UC1);
    for (size_t at = byteCount; at < byteCount + jpegEndBytes; at += 2) {
        bytes.data[at] = 0xFF;
        bytes.data[at + 1] = 0xD9;
    }
    size_t got = 0;
    if (!readPictureFile(file, bytes.data, byteCount, &got, reason)) {
        return cv::Mat();
    }
    if (got != byteCount) {
        *reason = changedWhileRead;
        return cv::Mat();
    }
    if (!pngIsComplete(bytes.data, byteCount)) {
        *reason = endsEarly;
        return cv::Mat();
    }
    const JpegShape jpeg = walkJpeg(bytes.data, byteCount);
    const bool unfinishedJpeg = jpeg.isJpeg && !jpeg.endsWithEoi;

    cv::Mat decoded;
    {
        const StderrCapture quiet;
        decoded = cv::imdecode(jpeg.isJpeg ? bytes : bytes.colRange(0, static_cast<int>(byteCount)),
                               cv::IMREAD_COLOR);
    }
    if (decoded.empty()) {
        if (jpeg.wholeFrameBytes > 0 && !wholeFrameDecodingFits(jpeg)) {
            *reason = notEnoughMemory;
        } else {
            *reason = unfinishedJpeg ? endsEarly : notAPicture;
        }
        return decoded;
    }
    if (unfinishedJpeg && !(jpeg.endsWhereEoiCanFollow && jpeg.scansSendEverything &&
                            decodesSilentlyWithEoi(bytes, byteCount))) {
        *warning = std::string(endsEarly) + "; the missing part is shown grey";
    }
    return decoded;
}

cv::Mat load(const char *path, std::string *reason, std::string *warning,
             void (*whileOpen)(const char *path)) {
    PictureFile file;
    if (!openPictureFile(path, &file, reason)) {
        return cv::Mat();
    }
    if (file.size == 0) {
        *reason = "the file is empty";
        return cv::Mat();
    }
    const std::string name = nameOfOpenFile(file, path);
    const std::uint64_t size = file.size;
    // Reads only the first bytes, whatever the size. A 32-bit OpenCV built
    // without large-file support (Debian's armhf one) may not open a file of
    // 2 GiB or more at all (a 32-bit kernel refuses it): such a file is
    // judged by its size alone.
    const bool openCvMayNotOpen = sizeof(void *) == 4 && size > 0x7FFFFFFFu;
    if (!openCvMayNotOpen && !cv::haveImageReader(name)) {
        *reason = notAPicture;
        return cv::Mat();
    }
    if (size > maxPictureFileBytes) {
        *reason = "the file is too large (" + sizeInWords(size) + "; the viewer reads at most " +
                  sizeInWords(maxPictureFileBytes) + ")";
        return cv::Mat();
    }
    if (whileOpen != nullptr) {
        whileOpen(path);
    }
    const auto byteCount = static_cast<size_t>(size);
    unsigned char signature[8] = {};
    const size_t signatureSize = std::min(byteCount, sizeof signature);
    size_t got = 0;
    if (!readPictureFile(file, signature, signatureSize, &got, reason)) {
        return cv::Mat();
    }
    if (got != signatureSize) {
        *reason = changedWhileRead;
        return cv::Mat();
    }
    cv::Mat decoded;
    if (walkJpeg(signature, got).isJpeg || isPng(signature, got)) {
        decoded = decodeFromMemory(file, byteCount, reason, warning);
    } else {
        // Other formats are read by imread from the open file, as some of
        // OpenCV's decoders (PFM, Radiance HDR, Sun raster) read only files:
        // imdecode would write the bytes to a temporary file for them, and
        // fail where none can be made.
        const StderrCapture quiet;
        decoded = cv::imread(name, cv::IMREAD_COLOR);
        if (decoded.empty()) {
            *reason = notAPicture;
        }
    }
    // imdecode's and imread's buffer is the picture's own; where its rows
    // already lie in the aligned layout (widths whose rows are a multiple of 4
    // bytes), copying it would only cost time.
    if (decoded.empty() ||
        (decoded.isContinuous() && decoded.step[0] == alignedStep(decoded.step[0]))) {
        return decoded;
    }
    return copyWithAlignedRows(decoded);
}

} // namespace

cv::Mat loadPicture(const char *path, std::string *reason, std::string *warning,
                    void (*whileOpen)(const char *path)) {
    try {
        return load(path, reason, warning, whileOpen);
    } catch (const cv::Exception &e) {
        // OpenCV refuses some pictures by throwing, a size beyond its pixel
        // limit among them, and says so when memory for one runs out (a
        // 32-bit process holds no buffer over 2 GiB).
        *reason = e.code == cv::Error::StsNoMem ? notEnoughMemory
                                                : "OpenCV refused the picture (too large?)";
    } catch (const std::bad_alloc &) {
        *reason = notEnoughMemory;
    } catch (const std::exception &e) {
        *reason = e.what();
    }
    return cv::Mat();
}
