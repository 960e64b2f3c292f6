// The entry's file-level variables, defined in main.cpp, which the start,
// the shared helpers and the GLUT handlers use; and the fixed file names.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// The picture as loaded (blue, green, red; top row first); never changed.
extern cv::Mat cvImg;
// The copy drawn in the GL window and converted in place by 'r' and 'S'.
extern cv::Mat glImg;
// Warnings found at start that hold for the whole session (a picture shown
// although its file ends early, a picture larger than OpenGL draws), one line
// each: printed on stderr below every menu, so that clearing does not wipe them.
extern std::vector<std::string> standingNotes;
// The path of the picture to load at start, then of the file each save
// writes to (whether or not it succeeds), rebuilt by buildPicPath().
constexpr std::size_t picPathSize = 32;
extern char picPath[picPathSize];

// The picture's file name, also the title of both windows.
constexpr const char *pictureName = "Kelpo.jpg";
constexpr const char *saveName = "example.jpg";
