// What the end-to-end tests off the happy path share (pictures_test.cpp,
// saving_test.cpp, options_test.cpp, streams_test.cpp, cpu_load_test.cpp,
// memory_test.cpp): test pictures, small helpers, and the fixture that runs
// the viewer in a session of its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "viewer_session.h"

namespace e2e {

// Generous, like the shared timeouts: refused starts and bad options end
// within it even on a busy machine.
inline constexpr Millis exitTimeout(30000);

// The lines of `text` that are not empty.
std::vector<std::string> linesOf(const std::string &text);

void writeBytes(const std::filesystem::path &path, const std::string &bytes);

// Odd width, so 3-byte rows need alignment bytes; no symmetry, so a flipped
// or mirrored picture or swapped channels differ from it everywhere.
cv::Mat makePicture();

// Noise: its JPEG stays large, whatever the quality.
cv::Mat makeNoise(int rows, int cols);

// A viewer session whose test may mount a tmpfs on _Data (`mounted`).
class Reliability : public ViewerSession {
protected:
    // A tmpfs mounted on _Data goes before the tree is removed.
    void TearDown() override;

    // From now on, notes in `windowsMade` each window the X server reports
    // by an event of type `eventType` (CreateNotify, MapNotify), described
    // while it may still exist.
    void watchWindowsMade(int eventType);
    void noteWindowsMade();

    // Waits for the child to exit while watching for any window of the
    // viewer's (and the windows made, where watched); returns its exit
    // status.
    std::optional<int> exitStatusWithoutWindow(size_t *windowsSeen);

    // Waits until the OpenCV window shows `picture` whole and exact; `shown`
    // gets the last capture. Qt settles the window's size after mapping it,
    // so the window is looked up again each time.
    bool openCvWindowShows(const cv::Mat &picture, cv::Mat *shown);

    bool mounted = false;
    int windowsMadeEvent = 0;
    std::vector<std::string> windowsMade;
};

} // namespace e2e
