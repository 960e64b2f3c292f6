// Reading the picture file the viewer shows.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

// The room loadPicture takes after a file's bytes for the end-of-image
// markers it decodes a JPEG with: enough for the rest of the longest marker
// segment (64 KiB) and an end.
constexpr std::uint64_t jpegEndMarkerBytes = 65540;

// The largest file loadPicture reads, of any format: what one row of a cv::Mat
// holds as the byte buffer that cv::imdecode takes (an int counts its
// columns), less the room for the end-of-image markers after it.
constexpr std::uint64_t maxPictureFileBytes = 0x7FFFFFFFu - jpegEndMarkerBytes;

// The reason given for a picture that does not fit in memory.
constexpr const char *notEnoughMemory = "not enough memory for the picture";

// Loads `path` as an 8-bit, three-channel BGR picture with aligned rows (see
// picture_layout.h), whatever the file holds (grey, CMYK, 16-bit, PNG, ...):
// its pixels are those of cv::imread(path, cv::IMREAD_COLOR) of the same file.
// A JPEG or PNG file is read once into memory, its structure judged from the
// very bytes decoded; other formats are decoded by cv::imread from the open
// file. No format goes through a temporary file.
// On failure returns an empty Mat and sets `reason`: a file that cannot be
// opened, is not a regular file (a pipe would block), is empty, is not a
// picture OpenCV can decode, is larger than maxPictureFileBytes, is a JPEG or
// PNG cut short while it was read, or is a PNG that ends before its IEND chunk
// (OpenCV refuses those, and libpng would print its own error).
// A JPEG whose end-of-image marker is missing is shown as OpenCV decodes it.
// When its data end early too (a half-copied file: the decoder shows the
// missing part grey), `warning` is set to a reason to tell the user.
// Nothing is printed: the decoders' own messages are silenced.
// `whileOpen`, where given, is called with `path` once the file is open and
// its size taken, before its bytes are read: the tests change the file there.
cv::Mat loadPicture(const char *path, std::string *reason, std::string *warning,
                    void (*whileOpen)(const char *path) = nullptr);
