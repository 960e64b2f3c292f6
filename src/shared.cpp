/*
 * Builds file paths in one shared buffer and words the refusals that end the viewer. Both picture
 * refusals rebuild the path first, since a save may have left its own there, and pass on the 1
 * that refuseWith returns.
 */
#include "shared.h"

#include <cstdio>

#include "platform.h"
#include "viewer.h"

namespace {

// Two levels up from the working directory, then _Data.
constexpr const char *dataDir = "../../_Data/";

} // namespace

void buildPicPath(const char *fileName) {
    // A path too long for the buffer is cut, still null-terminated.
    snprintf(picPath, picPathSize, "%s%s", dataDir, fileName);
}

// OpenCV's messages span several lines.
std::string oneLine(std::string text) {
    for (char &c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    // Breaks at the end are spaces by now, so they go too.
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

int refuseWith(const std::string &line) {
    fprintf(stderr, "%s\n", line.c_str());
    waitForConsoleKey();
    return 1;
}

int refusePicture(const std::string &reason) {
    buildPicPath(pictureName);
    return refuseWith(std::string("Could not load the picture ") + picPath + ": " + reason);
}

int refuseDrawing(const std::string &reason) {
    buildPicPath(pictureName);
    return refuseWith(std::string("Could not draw the picture ") + picPath +
                      " in the OpenGL window: " + reason);
}
