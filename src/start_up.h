// What the viewer's start needs besides the story main() tells: the memory
// of the picture's copies, the OpenCV window and the question of its
// back-end.
#pragma once

#include <string>

#include <opencv2/core.hpp>

// Takes the memory of the GL copy of `picture` into `glCopy` (not yet
// written) and tries that of the OpenCV window's own copy, which imshow makes
// (Qt's and Win32's alike), so that a picture whose copies do not fit (a
// 32-bit process holds 3 GB at most) is refused before any window opens.
// False where they cannot be had.
bool takeMemoryForTheCopies(const cv::Mat &picture, cv::Mat *glCopy);

// Opens the OpenCV window named `name` and shows `picture` in it. Returns ""
// when it is shown; notEnoughMemory (load_picture.h) where memory ran out,
// the window then gone; otherwise what failed, in one line.
std::string openOpenCvWindow(const char *name, const cv::Mat &picture);

// Whether the OpenCV window paints only while OpenCV processes its events
// (its Qt, GTK and Cocoa windows) rather than from the window messages that
// GLUT's loop dispatches for every window of the thread (its Win32 windows).
bool openCvWindowNeedsServing();
