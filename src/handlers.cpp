// The GLUT handlers: drawing the GL picture, the key commands and the menu.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <GL/freeglut.h>
#include <opencv2/highgui.hpp>

#include "handlers.h"
#include "platform.h"
#include "save_jpeg.h"
#include "shared.h"
#include "toggle_bgr_rgb.h"
#include "viewer.h"

// OpenGL 4.1's (and OpenGL ES's); older headers, such as those of Windows'
// OpenGL 1.1, lack it.
#ifndef GL_IMPLEMENTATION_COLOR_READ_FORMAT
#define GL_IMPLEMENTATION_COLOR_READ_FORMAT 0x8B9B
#endif

namespace {

constexpr unsigned char keyEscape = 27;

void printMenu() {
    clearConsole();
    printf("\n Load / store pic with OpenCV, show it with OpenGL:\n");
    printf("\n Keep OpenGL window active and press\n");
    printf("\n <ESC> to quit ");
    printf("\n  r       toggle BGR (OpenCV) / RGB (OpenGL)");
    printf("\n  s       save OpenCV pic as 'example.jpg'");
    printf("\n  S       save OpenGL pic as 'example.jpg'");
    fflush(stdout);
}

// Saves to the data directory; returns a one-line report when the save failed,
// or when it was saved but may not survive a crash.
std::string savePicture(const cv::Mat &pic) {
    buildPicPath(saveName);
    std::string warning;
    const std::string reason = saveJpeg(pic, picPath, &warning);
    if (!reason.empty()) {
        return std::string("Could not save ") + picPath + ": " + reason;
    }
    if (!warning.empty()) {
        return std::string("Saved ") + picPath + ", but " + warning +
               "; a system crash may still bring back the previous file";
    }
    return "";
}

void quit() {
    glutDestroyWindow(glutGetWindow());
    cv::destroyWindow(pictureName);
    cvImg.release();
    exit(0);
}

// Carries out one key command; returns a report for the user, or "" if none.
std::string runKey(unsigned char key) {
    switch (key) {
    // quit() exits the process, so no menu follows ESC.
    case keyEscape: quit(); break;
    case 'S':
        // No repaint is asked for: the window shows the previous arrangement
        // until its next repaint, and the copy stays converted after saving.
        toggleBgrRgb(&glImg);
        return savePicture(glImg);
    case 'r':
        toggleBgrRgb(&glImg);
        glutPostRedisplay();
        break;
    case 's': return savePicture(cvImg);
    default: break;
    }
    return "";
}

// A report goes to stderr after the menu, so that clearing does not wipe it.
void report(const std::string &text) {
    fprintf(stderr, "\n%s\n", oneLine(text).c_str());
}

// OpenGL leaves a window's pixels undefined until they are drawn, and the GL
// window may be larger than the picture it draws at its lower-left corner (a
// -geometry size, a resize): the rest is cleared to black, OpenGL's clear
// colour. Only the rest, so that a window of the picture's size costs
// nothing more.
void clearBesideThePicture() {
    const cv::Size drawn = drawnSize();
    const int drawnWidth = drawn.width;
    const int drawnHeight = drawn.height;
    const int width = glutGet(GLUT_WINDOW_WIDTH);
    const int height = glutGet(GLUT_WINDOW_HEIGHT);
    if (width <= drawnWidth && height <= drawnHeight) {
        return;
    }
    glEnable(GL_SCISSOR_TEST);
    if (width > drawnWidth) {
        glScissor(drawnWidth, 0, width - drawnWidth, height);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    if (height > drawnHeight) {
        glScissor(0, drawnHeight, std::min(width, drawnWidth), height - drawnHeight);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
}

// OpenGL keeps one flag for each kind of error, fewer than this many kinds:
// errors that keep coming past it come from an OpenGL without a context.
constexpr int glErrorKinds = 16;

// What OpenGL's error flags said since the last call, all of them taken.
enum class GlErrors { none, outOfMemory, endless };

GlErrors takeGlErrors() {
    GlErrors found = GlErrors::none;
    for (int taken = 0; taken < glErrorKinds; ++taken) {
        const GLenum error = glGetError();
        if (error == GL_NO_ERROR) {
            return found;
        }
        if (error == GL_OUT_OF_MEMORY) {
            found = GlErrors::outOfMemory;
        }
    }
    return GlErrors::endless;
}

// Set once the windows are closing: a paint that freeglut's loop still
// dispatches then draws nothing.
bool closing = false;

// Why a picture cannot be drawn where the GL window got no pixels of its own.
constexpr const char *noWindowPixels = "not enough memory for the window's own pixels";

// Whether the GL window has pixels of its own to draw in. Where Mesa's
// software renderer could not have them (memory ran out when the window was
// made), it draws nothing and sets no error; the window then has no colour
// buffer, and asking how its pixels would be read is an invalid operation.
// Only the question is asked: reading a pixel back makes softpipe draw the
// later paints after a resize wrongly.
bool glWindowHasPixels() {
    GLint format = 0;
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &format);
    // An OpenGL without the query says GL_INVALID_ENUM: nothing is known then.
    return glGetError() != GL_INVALID_OPERATION;
}

} // namespace

cv::Size glDrawLimit() {
    // The implementation's, fixed: asked once, not at every repaint.
    static const cv::Size most = [] {
        GLint dims[2] = {0, 0};
        glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
        return cv::Size(dims[0], dims[1]);
    }();
    return most;
}

cv::Size drawnSize() {
    const cv::Size most = glDrawLimit();
    return {most.width > 0 ? std::min(glImg.cols, most.width) : glImg.cols,
            most.height > 0 ? std::min(glImg.rows, most.height) : glImg.rows};
}

bool glWindowHasContext() {
    return glGetString(GL_VERSION) != nullptr && takeGlErrors() != GlErrors::endless;
}

void closeWindows() {
    closing = true;
    glutDestroyWindow(glutGetWindow());
    glutMainLoopEvent();
    cv::destroyWindow(pictureName);
}

void display() {
    if (closing) {
        return;
    }
    clearBesideThePicture();
    glDrawPixels(glImg.cols, glImg.rows, GL_RGB, GL_UNSIGNED_BYTE, glImg.data);
    glFinish();
    // glDrawPixels takes memory of its own for the whole picture at every
    // paint (Mesa's software renderer several bytes a pixel): where a 32-bit
    // process has no room left for it, it draws nothing and only sets the
    // error. A picture the GL window cannot show is refused, not left black.
    const GlErrors errors = takeGlErrors();
    if (errors != GlErrors::none) {
        closeWindows();
        exit(refuseDrawing(errors == GlErrors::outOfMemory
                               ? "OpenGL ran out of memory"
                               : "OpenGL keeps reporting errors (its context is lost)"));
    }
    if (!glWindowHasPixels()) {
        closeWindows();
        exit(refuseDrawing(noWindowPixels));
    }
    // A key that does nothing: the key handler then only rewrites the menu,
    // so every repaint leaves the menu and the notes on the console.
    keyboard(' ', 0, 0);
}

// Every key, known or not, ends with the menu rewritten below its reports.
void keyboard(unsigned char key, int, int) {
    std::string problem;
    try {
        problem = runKey(key);
    } catch (const std::exception &e) {
        // Nothing may escape into GLUT's C code; the viewer keeps running.
        problem = std::string("Key '") + static_cast<char>(key) + "' failed: " + e.what();
    }
    printMenu();
    for (const std::string &note : standingNotes) {
        report(note);
    }
    if (!problem.empty()) {
        report(problem);
    }
}
