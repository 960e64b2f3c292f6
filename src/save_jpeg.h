// Saving a picture as a JPEG file without ever leaving a half-written file.
#pragma once

#include <string>

#include <opencv2/core.hpp>

// Encodes `pic` as JPEG in memory, writes it to a temporary file beside `path`
// and puts that in the place of `path` in one step (replaceFileWith), so
// `path` always holds either its previous content or the new picture, whole.
// Returns an empty string once `path` holds the new picture, and otherwise a
// short reason; `path` is then untouched. `warning` is set where the picture
// was saved but its folder could not be flushed to disk (an I/O error), so
// that a crash may still undo the save.
std::string saveJpeg(const cv::Mat &pic, const char *path, std::string *warning);
