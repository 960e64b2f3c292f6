// What the entry function and the GLUT handlers share.
#pragma once

#include <opencv2/core.hpp>

// The picture as loaded (blue, green, red; top row first); never changed.
extern cv::Mat cvImg;
// The copy drawn in the GL window and converted in place by 'r' and 'S'.
extern cv::Mat glImg;
// The path of the last file loaded or saved, rebuilt by buildPicPath().
extern char picPath[];

// The picture's file name, also the title of both windows.
constexpr const char *pictureName = "Kelpo.jpg";
constexpr const char *saveName = "example.jpg";

// Fills picPath with the data directory followed by `fileName`.
void buildPicPath(const char *fileName);

void display();
void keyboard(unsigned char key, int x, int y);
