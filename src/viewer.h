// What the entry function, the start and the GLUT handlers share.
#pragma once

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
extern char picPath[];

// The picture's file name, also the title of both windows.
constexpr const char *pictureName = "Kelpo.jpg";
constexpr const char *saveName = "example.jpg";

// Fills picPath with the data directory followed by `fileName`.
void buildPicPath(const char *fileName);

// The largest picture OpenGL draws whole: glDrawPixels draws no further than
// the largest viewport the implementation has (16384 pixels a side in Mesa's
// llvmpipe). 0 a side where OpenGL does not say. Needs the GL window.
cv::Size glDrawLimit();

// The lower-left part of the GL picture that OpenGL draws: all of it within
// glDrawLimit().
cv::Size drawnSize();

// `text` on one line: its line breaks become spaces, trailing spaces go.
std::string oneLine(std::string text);

// Prints the one line that refuses the picture for `reason` on stderr and
// waits for a key on the console; returns the exit status, 1.
int refusePicture(const std::string &reason);

// Why a picture cannot be drawn where the GL window got no pixels of its own.
constexpr const char *noWindowPixels = "not enough memory for the OpenGL window's own pixels";

// As refusePicture(), for a picture that loaded but cannot be drawn.
int refuseDrawing(const std::string &reason);

void display();
void keyboard(unsigned char key, int x, int y);
