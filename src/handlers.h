// The GLUT handlers and what the entry asks of the GL window: its OpenGL
// context, its limits, closing the windows.
#pragma once

#include <opencv2/core.hpp>

void display();
void keyboard(unsigned char key, int x, int y);

// Whether the current GL window has an OpenGL context that answers: GLUT
// may make a window without one (Windows' freeglut, where OpenGL is missing
// or disabled) and carry on.
bool glWindowHasContext();

// Closes the GL window and the OpenCV window now, before a refusal's key
// wait: freeglut closes a window only in its event loop.
void closeWindows();

// The largest picture OpenGL draws whole: glDrawPixels draws no further than
// the largest viewport the implementation has (16384 pixels a side in Mesa's
// llvmpipe). 0 a side where OpenGL does not say. Needs the GL window.
cv::Size glDrawLimit();

// The lower-left part of the GL picture that OpenGL draws: all of it within
// glDrawLimit().
cv::Size drawnSize();
