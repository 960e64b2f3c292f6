// Reading the picture file the viewer shows.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

// Loads `path` as an 8-bit, three-channel BGR picture with aligned rows (see
// picture_layout.h), whatever the file holds (grey, CMYK, 16-bit, PNG, ...).
// On failure returns an empty Mat and sets `reason`. A JPEG or PNG file that
// ends before its end marker is refused, so a half-copied file is not shown
// as a picture with a grey lower part (the JPEG decoder fills in what is
// missing) nor reported twice (the PNG decoder prints its own error).
cv::Mat loadPicture(const char *path, std::string *reason);

// Whether `bytes` hold a JPEG stream whose marker structure runs through to
// its end-of-image marker. Bytes that are not a JPEG stream count as whole.
bool jpegIsComplete(const std::vector<unsigned char> &bytes);

// Whether `bytes` hold a PNG stream whose chunks run through to its IEND
// chunk. Bytes that are not a PNG stream count as whole.
bool pngIsComplete(const std::vector<unsigned char> &bytes);
