#include "start_up.h"

#include <exception>
#include <new>

#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>

#include "load_picture.h"
#include "picture_layout.h"
#include "shared.h"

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
