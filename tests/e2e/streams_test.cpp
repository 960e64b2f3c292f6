// End-to-end tests with a standard stream closed at start, as some
// launchers and services start programs. Each test runs the real binary on a
// private Xvfb and checks real pixels, console output and files.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "reliability.h"

namespace e2e {
namespace {

class ClosedStream : public Reliability, public testing::WithParamInterface<int> {};

// The viewer works as usual: both windows show the picture, 'r' converts,
// 's' saves and ESC ends it; the streams left open carry what they do.
TEST_P(ClosedStream, TheViewerWorksAsUsual) {
    const int stream = GetParam();
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    const cv::Mat decoded = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
    closedStream = stream;
    ASSERT_NO_FATAL_FAILURE(launch(glPosition()));
    ASSERT_NO_FATAL_FAILURE(waitForWindows(glX, glY));
    const cv::Mat expected = asDrawnUnconverted(decoded);
    EXPECT_EQ(differingPixels(waitForPixels(gl, expected), expected), 0u);
    cv::Mat shown;
    EXPECT_TRUE(openCvWindowShows(decoded, &shown)) << "the OpenCV window shows no picture";
    press('r');
    EXPECT_EQ(differingPixels(waitForPixels(gl, decoded), decoded), 0u) << "after r";
    press('s');
    const std::string saved = encode(".jpg", decoded);
    EXPECT_TRUE(waitUntil([&] { return readFile((dataDir / "example.jpg").string()) == saved; },
                          changeTimeout))
        << "example.jpg is not the picture as loaded";
    press(27);
    EXPECT_EQ(viewerExit(exitTimeout), std::optional<int>(0)) << "stderr: " << stderrText();
    const std::string output = readFile((root / "stdout.txt").string());
    if (stream != STDOUT_FILENO) {
        EXPECT_GE(countOf(output, clearScreen), 3u) << output;
        EXPECT_EQ(output, menus(countOf(output, clearScreen)));
    }
    if (stream != STDERR_FILENO) {
        EXPECT_EQ(stderrText(), "");
    }
}

std::string streamName(const testing::TestParamInfo<int> &info) {
    return info.param == STDIN_FILENO ? "Stdin" : info.param == STDOUT_FILENO ? "Stdout" : "Stderr";
}

INSTANTIATE_TEST_SUITE_P(Start, ClosedStream,
                         testing::Values(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO), streamName);

} // namespace
} // namespace e2e
