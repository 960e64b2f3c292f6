// Loads one picture, shows it in an OpenCV window and hands a copy of its raw
// bytes to OpenGL in a GLUT window; see the key handler for what the keys do.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <GL/freeglut.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>

#include "load_picture.h"
#include "picture_layout.h"
#include "platform.h"
#include "viewer.h"

namespace {

// Two levels up from the working directory, then _Data.
constexpr const char *dataDir = "../../_Data/";

// OpenCV's Qt window paints only while OpenCV processes its events. GLUT's
// loop is the only event loop, so where that is needed a timer serves them;
// keys typed there are dropped.
constexpr unsigned int openCvEventPeriodMs = 25;

// Whether the OpenCV window paints only while OpenCV processes its events
// (its Qt, GTK and Cocoa windows) rather than from the window messages that
// GLUT's loop dispatches for every window of the thread (its Win32 windows).
// OpenCV 4.6 has no cv::currentUIFramework(); its build information names
// the back-end it was built with ("GUI: QT5", "GUI: WIN32UI").
bool openCvWindowNeedsServing() {
    const std::string &info = cv::getBuildInformation();
    const size_t label = info.find("GUI:");
    if (label == std::string::npos) {
        return true;
    }
    const size_t backEnd = info.find_first_not_of(' ', label + 4);
    return backEnd == std::string::npos || info.compare(backEnd, 7, "WIN32UI") != 0;
}

void serveOpenCvWindow(int) {
    cv::pollKey();
    glutTimerFunc(openCvEventPeriodMs, serveOpenCvWindow, 0);
}

// Whether a -geometry option gives a size ("WxH..."), not just a position.
bool geometryGivesSize(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "-geometry") == 0) {
            return strpbrk(argv[i + 1], "xX") != nullptr;
        }
    }
    return false;
}

// glDrawPixels draws no further than the largest viewport the OpenGL
// implementation has (16384 pixels a side in Mesa's llvmpipe): of a larger
// picture the GL window shows the lower-left part, which the user is told.
void noteWhatGlCannotDraw() {
    GLint most[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, most);
    if (most[0] <= 0 || most[1] <= 0 || (glImg.cols <= most[0] && glImg.rows <= most[1])) {
        return;
    }
    char note[200];
    snprintf(note, sizeof note,
             "The OpenGL window shows only the lower-left %dx%d pixels of the %dx%d picture: "
             "OpenGL draws at most %dx%d here",
             std::min(glImg.cols, most[0]), std::min(glImg.rows, most[1]), glImg.cols, glImg.rows,
             most[0], most[1]);
    standingNotes.emplace_back(note);
}

// The one line, the key wait and the exit status of a picture the viewer
// cannot show.
int refusePicture(const std::string &reason) {
    fprintf(stderr, "Could not load the picture %s: %s\n", picPath, reason.c_str());
    waitForConsoleKey();
    return 1;
}

} // namespace

cv::Mat cvImg;
cv::Mat glImg;
std::vector<std::string> standingNotes;
char picPath[32];

void buildPicPath(const char *fileName) {
    snprintf(picPath, sizeof picPath, "%s%s", dataDir, fileName);
}

int main(int argc, char **argv) {
    useBinaryConsoleOutput();
    buildPicPath(pictureName);
    std::string reason;
    std::string warning;
    cvImg = loadPicture(picPath, &reason, &warning);
    if (cvImg.empty()) {
        return refusePicture(reason);
    }
    // The GL copy's memory is taken before any window opens, so that a
    // picture whose two copies do not fit (a 32-bit process holds 3 GB at
    // most) is refused like any other. Its pages are written only once the
    // OpenCV window is shown (see below). The OpenCV window keeps a copy of
    // its own, which imshow makes (Qt's and Win32's alike): memory for it is
    // tried too, so that a picture whose third copy does not fit is refused
    // here rather than ending the viewer inside imshow.
    try {
        glImg = alignedRowsLike(cvImg);
        const cv::Mat windowCopy(cvImg.size(), cvImg.type());
    } catch (const std::exception &) {
        return refusePicture(notEnoughMemory);
    }
    if (!warning.empty()) {
        standingNotes.push_back(std::string("The picture ") + picPath +
                                " is incomplete: " + warning);
    }

    // What the window system takes meanwhile may still leave too little for
    // the window's copy: then the window goes and the picture is refused.
    // OpenCV says so when memory runs out. Its Win32 window keeps its copy in
    // a bitmap of the system's (a DIB section); where the system refuses one
    // and memory can still be had, the window fails a check of its own
    // instead, which is refused with OpenCV's words rather than left to end
    // the viewer.
    try {
        cv::namedWindow(pictureName, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
        cv::imshow(pictureName, cvImg);
    } catch (const cv::Exception &e) {
        cv::destroyAllWindows();
        return refusePicture(e.code == cv::Error::StsNoMem
                                 ? std::string(notEnoughMemory)
                                 : "the OpenCV window cannot show it (" + e.err + ")");
    }
    // The OpenCV window paints only while its events are served: serving them
    // once here shows the picture now instead of after the GL window is made
    // and drawn (seconds for a large photo). Should it need more, the timer
    // below serves the rest.
    cv::pollKey();

    // Written after the OpenCV window is made: starting Qt forks a helper
    // process (its D-Bus launch) when no session bus is known, which leaves
    // every page the process has written by then to be copied on its next
    // write; the GL picture, converted in place by 'r', is written afterwards
    // in pages of its own.
    copyIntoAlignedRows(cvImg, &glImg);

    // A geometry option with a position but no size leaves freeglut's window
    // size uninitialised (often 0x0); the window is opened at the picture's
    // size unless a size is given. Read before glutInit takes its options away.
    const bool sizeGiven = geometryGivesSize(argc, argv);
    prepareWindowSystem();
    glutInitWindowSize(glImg.cols, glImg.rows);
    glutInit(&argc, argv);
    if (!sizeGiven) {
        glutInitWindowSize(glImg.cols, glImg.rows);
    }
    // Colour and a single buffer, nothing else: freeglut's default adds a
    // depth buffer as large as the window that glDrawPixels never uses.
    glutInitDisplayMode(GLUT_RGBA | GLUT_SINGLE);
    glutCreateWindow(pictureName);
    noteWhatGlCannotDraw();

    glutDisplayFunc(display);
    glutKeyboardFunc(keyboard);
    if (openCvWindowNeedsServing()) {
        glutTimerFunc(openCvEventPeriodMs, serveOpenCvWindow, 0);
    }
    glutMainLoop();
    return 0;
}
