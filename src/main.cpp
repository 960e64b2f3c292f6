// Loads one picture, shows it in an OpenCV window and hands a copy of its raw
// bytes to OpenGL in a GLUT window; see the key handler for what the keys do.
#include <cstdio>
#include <string>
#include <vector>

#include <GL/freeglut.h>
#include <opencv2/highgui.hpp>

#include "load_picture.h"
#include "picture_layout.h"
#include "platform.h"
#include "start_up.h"
#include "viewer.h"

namespace {

// Two levels up from the working directory, then _Data.
constexpr const char *dataDir = "../../_Data/";

// OpenCV's Qt window paints only while OpenCV processes its events. GLUT's
// loop is the only event loop, so where that is needed a timer serves them;
// keys typed there are dropped.
constexpr unsigned int openCvEventPeriodMs = 25;

void serveOpenCvWindow(int) {
    cv::pollKey();
    glutTimerFunc(openCvEventPeriodMs, serveOpenCvWindow, 0);
}

// Of a picture larger than OpenGL draws, the GL window shows the lower-left
// part, which the user is told.
void noteWhatGlCannotDraw() {
    const cv::Size most = glDrawLimit();
    const cv::Size drawn = drawnSize();
    if (most.width <= 0 || most.height <= 0 || drawn == glImg.size()) {
        return;
    }
    char note[200];
    snprintf(note, sizeof note,
             "The OpenGL window shows only the lower-left %dx%d pixels of the %dx%d picture: "
             "OpenGL draws at most %dx%d here",
             drawn.width, drawn.height, glImg.cols, glImg.rows, most.width, most.height);
    standingNotes.emplace_back(note);
}

// The one line on stderr, the key wait and the exit status of a start that
// cannot go on.
int endWith(const std::string &line) {
    fprintf(stderr, "%s\n", line.c_str());
    waitForConsoleKey();
    return 1;
}

// GLUT takes its options out of the command line. A geometry option with a
// position but no size leaves freeglut's window size uninitialised (often
// 0x0): the window is opened at the picture's size unless a size is given.
void startGlut(int *argc, char **argv) {
    const bool sizeGiven = geometryGivesSize(*argc, argv);
    prepareWindowSystem();
    glutInitWindowSize(glImg.cols, glImg.rows);
    glutInit(argc, argv);
    if (!sizeGiven) {
        glutInitWindowSize(glImg.cols, glImg.rows);
    }
    // Colour and a single buffer, nothing else: freeglut's default adds a
    // depth buffer as large as the window that glDrawPixels never uses.
    glutInitDisplayMode(GLUT_RGBA | GLUT_SINGLE);
}

} // namespace

cv::Mat cvImg;
cv::Mat glImg;
std::vector<std::string> standingNotes;
char picPath[32];

void buildPicPath(const char *fileName) {
    snprintf(picPath, sizeof picPath, "%s%s", dataDir, fileName);
}

int refusePicture(const std::string &reason) {
    buildPicPath(pictureName);
    return endWith(std::string("Could not load the picture ") + picPath + ": " + reason);
}

int refuseDrawing(const std::string &reason) {
    buildPicPath(pictureName);
    return endWith(std::string("Could not draw the picture ") + picPath + ": " + reason);
}

int main(int argc, char **argv) {
    openClosedStandardStreams();
    useBinaryConsoleOutput();
    buildPicPath(pictureName);
    std::string reason;
    std::string warning;
    cvImg = loadPicture(picPath, &reason, &warning);
    if (cvImg.empty()) {
        return refusePicture(reason);
    }
    // The copies' memory is taken before any window opens; the GL copy's
    // pages are written only once the OpenCV window is shown (see below).
    if (!takeMemoryForTheCopies(cvImg, &glImg)) {
        return refusePicture(notEnoughMemory);
    }
    if (!warning.empty()) {
        standingNotes.push_back(std::string("The picture ") + picPath +
                                " is incomplete: " + warning);
    }

    // A display named on the command line is GLUT's to open first, so that
    // one it cannot open ends the viewer with freeglut's line before any
    // window; both windows then open there. Where windows do not go to a
    // display (Windows), the option is taken out unused, and quietly.
    const char *namedDisplay = displayOption(argc, argv);
    if (namedDisplay != nullptr && !useDisplay(namedDisplay)) {
        removeDisplayOptions(&argc, argv);
        namedDisplay = nullptr;
    }
    if (namedDisplay != nullptr) {
        startGlut(&argc, argv);
    }
    const std::string failure = openOpenCvWindow(pictureName, cvImg);
    if (failure == notEnoughMemory) {
        return refusePicture(failure);
    }
    if (!failure.empty()) {
        return endWith("Could not open the OpenCV window: " + failure);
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

    if (namedDisplay == nullptr) {
        startGlut(&argc, argv);
    }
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
