// The shared part of the end-to-end tests off the happy path; see reliability.h.
#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <opencv2/imgproc.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "reliability.h"

namespace fs = std::filesystem;

namespace e2e {

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

void writeBytes(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

cv::Mat makePicture() {
    cv::Mat pic(67, 101, CV_8UC3);
    for (int y = 0; y < pic.rows; ++y) {
        for (int x = 0; x < pic.cols; ++x) {
            pic.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(x * 255 / 100), static_cast<uchar>(y * 255 / 66),
                          static_cast<uchar>((x * y) % 256));
        }
    }
    cv::rectangle(pic, cv::Point(4, 6), cv::Point(30, 20), cv::Scalar(255, 255, 255), cv::FILLED);
    return pic;
}

cv::Mat makeNoise(int rows, int cols) {
    cv::Mat pic(rows, cols, CV_8UC3);
    cv::RNG rng(20240601);
    rng.fill(pic, cv::RNG::UNIFORM, 0, 256);
    return pic;
}

void Reliability::TearDown() {
    stopChild(&viewer);
    if (mounted && umount(dataDir.c_str()) != 0) {
        umount2(dataDir.c_str(), MNT_DETACH);
    }
    ViewerSession::TearDown();
}

void Reliability::watchWindowsMade(int eventType) {
    // A window created and destroyed between two polls is still reported.
    XSelectInput(x.dpy, DefaultRootWindow(x.dpy), SubstructureNotifyMask);
    XSync(x.dpy, False);
    windowsMadeEvent = eventType;
}

void Reliability::noteWindowsMade() {
    if (windowsMadeEvent == 0) {
        return;
    }
    // Under Wine, a window of Wine's own programs is not the viewer's: its
    // class names the program (wineboot.exe's notice while it updates the
    // prefix, say). One gone before it could be asked counts.
    const std::string viewerProgram =
        underWine() ? std::filesystem::path(windowsViewer()).filename().string() : "";
    for (MadeWindow &made : windowsMadeSince(x.dpy, windowsMadeEvent)) {
        if (viewerProgram.empty() || made.program.empty() || made.program == viewerProgram) {
            windowsMade.push_back(std::move(made.description));
        }
    }
}

std::optional<int> Reliability::exitStatusWithoutWindow(size_t *windowsSeen) {
    std::optional<int> status;
    waitUntil(
        [&] {
            *windowsSeen = std::max(*windowsSeen, findWindows(x.dpy, title).size());
            noteWindowsMade();
            status = viewerExit(Millis(0));
            return status.has_value();
        },
        exitTimeout);
    return status;
}

bool Reliability::openCvWindowShows(const cv::Mat &picture, cv::Mat *shown) {
    return waitUntil(
        [&] {
            for (const WindowInfo &w : findWindows(x.dpy, title)) {
                if (w.id == cvWindow.id) {
                    *shown = grabWindow(x.dpy, w);
                }
            }
            return containsExactly(*shown, picture);
        },
        changeTimeout);
}

} // namespace e2e
