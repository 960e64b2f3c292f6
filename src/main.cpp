// Loads one picture, shows it in an OpenCV window and hands a copy of its raw
// bytes to OpenGL in a GLUT window; see the key handler for what the keys do.
#include <cstdio>
#include <string>

#include <GL/freeglut.h>
#include <opencv2/highgui.hpp>

#include "console.h"
#include "load_picture.h"
#include "picture_layout.h"
#include "viewer.h"

namespace {

// Two levels up from the working directory, then _Data.
constexpr const char *dataDir = "../../_Data/";

// OpenCV's Qt window paints only while its events are processed. GLUT's loop
// is the only event loop, so a timer serves them; keys typed there are dropped.
constexpr unsigned int openCvEventPeriodMs = 25;

void serveOpenCvWindow(int) {
    cv::pollKey();
    glutTimerFunc(openCvEventPeriodMs, serveOpenCvWindow, 0);
}

} // namespace

cv::Mat cvImg;
cv::Mat glImg;
char picPath[32];

void buildPicPath(const char *fileName) {
    snprintf(picPath, sizeof picPath, "%s%s", dataDir, fileName);
}

int main(int argc, char **argv) {
    buildPicPath(pictureName);
    std::string reason;
    cvImg = loadPicture(picPath, &reason);
    if (cvImg.empty()) {
        fprintf(stderr, "Could not load the picture %s: %s\n", picPath, reason.c_str());
        waitForConsoleKey();
        return 1;
    }

    cv::namedWindow(pictureName, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    cv::imshow(pictureName, cvImg);

    glImg = copyWithAlignedRows(cvImg);

    glutInitWindowSize(glImg.cols, glImg.rows);
    glutInit(&argc, argv);
    // A geometry option with a position but no size leaves GLUT a 0x0 window;
    // the window is always opened at the picture's size unless a size is given.
    if (glutGet(GLUT_INIT_WINDOW_WIDTH) <= 0 || glutGet(GLUT_INIT_WINDOW_HEIGHT) <= 0) {
        glutInitWindowSize(glImg.cols, glImg.rows);
    }
    glutCreateWindow(pictureName);

    glutDisplayFunc(display);
    glutKeyboardFunc(keyboard);
    glutTimerFunc(openCvEventPeriodMs, serveOpenCvWindow, 0);
    glutMainLoop();
    return 0;
}
