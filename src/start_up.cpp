#include "start_up.h"

#include <cstring>
#include <exception>
#include <new>

#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>

#include "load_picture.h"
#include "picture_layout.h"
#include "viewer.h"

namespace {

// The value of GLUT's option `name`, as glutInit reads them: each of its
// options with a value takes the next argument, and a later one replaces an
// earlier one; nullptr if none has a value.
const char *glutOptionValue(int argc, char **argv, const char *name) {
    const char *value = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "-display") == 0 || strcmp(argv[i], "-geometry") == 0) {
            if (strcmp(argv[i], name) == 0) {
                value = argv[i + 1];
            }
            ++i;
        }
    }
    return value;
}

} // namespace

const char *displayOption(int argc, char **argv) {
    return glutOptionValue(argc, argv, "-display");
}

// The same walk as glutOptionValue's: -geometry keeps its value.
void removeDisplayOptions(int *argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const bool withValue = i + 1 < *argc;
        if (withValue && strcmp(argv[i], "-display") == 0) {
            ++i;
            continue;
        }
        argv[kept++] = argv[i];
        if (withValue && strcmp(argv[i], "-geometry") == 0) {
            argv[kept++] = argv[++i];
        }
    }
    argv[kept] = nullptr;
    *argc = kept;
}

bool geometryGivesSize(int argc, char **argv) {
    const char *geometry = glutOptionValue(argc, argv, "-geometry");
    return geometry != nullptr && strpbrk(geometry, "xX") != nullptr;
}

bool takeMemoryForTheCopies(const cv::Mat &picture, cv::Mat *glCopy) {
    try {
        *glCopy = alignedRowsLike(picture);
        const cv::Mat windowCopy(picture.size(), picture.type());
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

// What the window system takes meanwhile may still leave too little for the
// window's copy: then the window goes and the picture is refused.
std::string openOpenCvWindow(const char *name, const cv::Mat &picture) {
    try {
        cv::namedWindow(name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
        cv::imshow(name, picture);
        return "";
    } catch (const cv::Exception &e) {
        if (e.code != cv::Error::StsNoMem) {
            return oneLine(e.what());
        }
    } catch (const std::bad_alloc &) {
        // Out of memory as OpenCV's own allocator reports it above.
    } catch (const std::exception &e) {
        return oneLine(e.what());
    }
    cv::destroyAllWindows();
    return notEnoughMemory;
}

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
