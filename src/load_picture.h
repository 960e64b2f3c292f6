// Reading the picture file the viewer shows.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

// Loads `path` as an 8-bit, three-channel BGR picture with aligned rows (see
// picture_layout.h), whatever the file holds (grey, CMYK, 16-bit, PNG, ...).
// On failure returns an empty Mat and sets `reason`. A JPEG file that ends
// before its end-of-image marker is refused, so a half-copied file is not
// shown as a picture with a grey lower part.
cv::Mat loadPicture(const char *path, std::string *reason);

// Whether `bytes` hold a JPEG stream whose marker structure runs through to
// its end-of-image marker. Bytes that are not a JPEG stream count as whole.
bool jpegIsComplete(const std::vector<unsigned char> &bytes);
