// End-to-end tests of the command-line options, which GLUT parses: where
// -geometry opens the GL window and at what size, that the window's area
// beyond the picture stays black, options freeglut refuses, and -display.
// Each test runs the real binary on a private Xvfb and checks real pixels.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "reliability.h"

#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace e2e {
namespace {

struct GeometryCase {
    const char *name;
    const char *geometry;
    int x, y;
    size_t width, height; // 0: the picture's size
};

// Printed by its name in test output, not as raw bytes.
void PrintTo(const GeometryCase &c, std::ostream *out) {
    *out << c.name;
}

class GoodGeometry : public Reliability, public testing::WithParamInterface<GeometryCase> {};

TEST_P(GoodGeometry, OpensTheGlWindowThere) {
    const GeometryCase &c = GetParam();
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    const cv::Mat decoded = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
    ASSERT_NO_FATAL_FAILURE(launch({"-geometry", c.geometry}));
    ASSERT_NO_FATAL_FAILURE(waitForWindows(c.x, c.y));
    const bool pictureSize = c.width == 0;
    EXPECT_EQ(gl.width, glWidthFor(pictureSize ? static_cast<size_t>(decoded.cols) : c.width));
    EXPECT_EQ(gl.height, pictureSize ? static_cast<size_t>(decoded.rows) : c.height);
    if (pictureSize) {
        const cv::Mat expected = asDrawnUnconverted(decoded);
        EXPECT_EQ(differingPixels(waitForPixels(gl, expected), expected), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(settleStart());
}

INSTANTIATE_TEST_SUITE_P(
    Options, GoodGeometry,
    testing::Values(GeometryCase{"PositionOnly", "+640+320", 640, 320, 0, 0},
                    GeometryCase{"PositionFromTheLeftEdge", "+1+500", 1, 500, 0, 0},
                    GeometryCase{"LargerSize", "260x150+500+200", 500, 200, 260, 150},
                    GeometryCase{"SmallerSize", "40x30+700+100", 700, 100, 40, 30}),
    [](const testing::TestParamInfo<GeometryCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The GL window's area beyond the picture, where the window is larger.

// Whether `window` (the GL window's pixels, top row first) shows as much of
// `drawn` as fits at its lower-left corner, `drawn` being the picture as the
// GL window draws it at its own size, and black everywhere else.
bool showsThePictureOnBlack(const cv::Mat &window, const cv::Mat &drawn) {
    if (window.empty()) {
        return false;
    }
    const int width = std::min(window.cols, drawn.cols);
    const int height = std::min(window.rows, drawn.rows);
    const cv::Rect shown(0, window.rows - height, width, height);
    if (differingPixels(window(shown), drawn(cv::Rect(0, drawn.rows - height, width, height))) !=
        0) {
        return false;
    }
    cv::Mat margin = window.clone();
    margin(shown).setTo(cv::Scalar::all(0));
    return cv::countNonZero(margin.reshape(1)) == 0;
}

struct MarginCase {
    const char *name;
    const char *geometry;
    std::vector<cv::Size> resizes; // the GL window's sizes, one after another
};

// Printed by its name in test output, not as raw bytes.
void PrintTo(const MarginCase &c, std::ostream *out) {
    *out << c.name;
}

class GlWindowMargin : public Reliability, public testing::WithParamInterface<MarginCase> {};

// OpenGL leaves a window's pixels undefined until they are drawn. Mesa's
// llvmpipe happens to show black where nothing was drawn; its softpipe shows
// what the window showed before, such as the picture drawn at an earlier
// size: the viewer runs on softpipe here. After every repaint the area
// outside the picture must be black.
TEST_P(GlWindowMargin, IsBlackAfterEveryRepaint) {
    const MarginCase &c = GetParam();
    if (!c.resizes.empty() && wineMajorVersion() >= 10) {
        GTEST_SKIP() << "Wine " << wineMajorVersion()
                     << " with no window manager passes no resize made from the X side on to the "
                        "Windows program (the X window takes the size, the program is not told); "
                        "the Linux viewer and Wine 8 run this case";
    }
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    const cv::Mat drawn =
        asDrawnUnconverted(cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR));
    viewerEnvironment = {"GALLIUM_DRIVER=softpipe"};
    ASSERT_NO_FATAL_FAILURE(launch({"-geometry", c.geometry}));
    ASSERT_NO_FATAL_FAILURE(waitForWindows(glX, glY));
    const auto check = [&](const cv::Size &size) {
        cv::Mat seen;
        const bool shown = waitUntil(
            [&] {
                seen = grabWindow(x.dpy, gl);
                return seen.size() == size && showsThePictureOnBlack(seen, drawn);
            },
            changeTimeout);
        EXPECT_TRUE(shown) << "at " << size << ": the " << seen.size()
                           << " GL window does not show the picture at its lower left on black";
    };
    check(cv::Size(static_cast<int>(gl.width), static_cast<int>(gl.height)));
    for (const cv::Size &size : c.resizes) {
        XResizeWindow(x.dpy, gl.id, static_cast<unsigned>(size.width),
                      static_cast<unsigned>(size.height));
        XSync(x.dpy, False);
        check(size);
    }
    EXPECT_TRUE(isRunning(viewer));
    EXPECT_EQ(stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GlWindowMargin,
    testing::Values(MarginCase{"LargerGeometry", "260x150+600+300", {}},
                    MarginCase{"ShrunkThenEnlarged", "+600+300", {{60, 40}, {260, 150}}},
                    MarginCase{"EnlargedThenShrunk", "+600+300", {{300, 200}, {120, 80}}}),
    [](const testing::TestParamInfo<MarginCase> &info) { return std::string(info.param.name); });

struct BadOptionCase {
    const char *name;
    std::vector<std::string> args;
};

// Printed by its name in test output, not as raw bytes.
void PrintTo(const BadOptionCase &c, std::ostream *out) {
    *out << c.name;
}

class BadOptions : public Reliability, public testing::WithParamInterface<BadOptionCase> {};

// freeglut refuses these itself: its own one-line message and status 1.
TEST_P(BadOptions, EndAtOnceWithGlutsMessage) {
    const BadOptionCase &c = GetParam();
    if (underWine() && c.name == std::string("UnreachableDisplay")) {
        GTEST_SKIP() << "the Windows viewer ignores -display NAME (its windows open on the "
                        "Windows desktop), so no display can be unreachable there; "
                        "GoodDisplay.OpensBothWindowsThere/DisplaySame checks that it says "
                        "nothing";
    }
    if (std::find(c.args.begin(), c.args.end(), ":999") != c.args.end() &&
        fs::exists("/tmp/.X11-unix/X999")) {
        GTEST_SKIP() << "an X server runs on :999 here, so it is not unreachable";
    }
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), makePicture()));
    ASSERT_NO_FATAL_FAILURE(launch(c.args));
    EXPECT_EQ(viewerExit(exitTimeout), std::optional<int>(1)) << "stderr: " << stderrText();
    const std::vector<std::string> lines = linesOf(stderrText());
    ASSERT_EQ(lines.size(), 1u) << stderrText();
    EXPECT_EQ(lines[0].rfind("freeglut", 0), 0u) << lines[0];
    EXPECT_EQ(readFile((root / "stdout.txt").string()), "");
}

INSTANTIATE_TEST_SUITE_P(Options, BadOptions,
                         testing::Values(BadOptionCase{"GeometryWithoutValue", {"-geometry"}},
                                         BadOptionCase{"DisplayWithoutValue", {"-display"}},
                                         BadOptionCase{"UnreachableDisplay", {"-display", ":999"}}),
                         [](const testing::TestParamInfo<BadOptionCase> &info) {
                             return std::string(info.param.name);
                         });

// What DISPLAY names when -display names the test's X server.
enum class DisplayVariable { Unset, Elsewhere, Same };

struct DisplayCase {
    const char *name;
    DisplayVariable display;
};

// Printed by its name in test output, not as raw bytes.
void PrintTo(const DisplayCase &c, std::ostream *out) {
    *out << c.name;
}

class GoodDisplay : public Reliability, public testing::WithParamInterface<DisplayCase> {};

// -display names the test's X server; the environment's DISPLAY names
// another one, none, or the same. Both windows open on the named display and
// show the picture, nothing opens on the other one, and nothing is printed.
// The Windows viewer ignores the option quietly: its windows open on the
// desktop, which Wine shows on the X server DISPLAY names.
TEST_P(GoodDisplay, OpensBothWindowsThere) {
    const DisplayCase &c = GetParam();
    if (underWine() && c.display != DisplayVariable::Same) {
        GTEST_SKIP() << "the Windows viewer ignores -display NAME (its windows open on the "
                        "Windows desktop), and Wine finds its X server through DISPLAY alone: "
                        "under Wine only the case where both name the same X server runs";
    }
    const bool elsewhere = c.display == DisplayVariable::Elsewhere;
    XServer other;
    if (elsewhere) {
        std::string error;
        ASSERT_TRUE(startXServer(&other, (root / "xvfb-other.log").string(), &error)) << error;
    }
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    const cv::Mat decoded = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
    if (c.display != DisplayVariable::Same) {
        viewerDisplay = elsewhere ? other.display : "";
    }
    std::vector<std::string> args = {"-display", x.display};
    const std::vector<std::string> position = glPosition();
    args.insert(args.end(), position.begin(), position.end());
    ASSERT_NO_FATAL_FAILURE(launch(args));
    ASSERT_NO_FATAL_FAILURE(waitForWindows(glX, glY));
    const cv::Mat expected = asDrawnUnconverted(decoded);
    EXPECT_EQ(differingPixels(waitForPixels(gl, expected), expected), 0u);
    cv::Mat shown;
    EXPECT_TRUE(openCvWindowShows(decoded, &shown)) << "the OpenCV window shows no picture";
    ASSERT_NO_FATAL_FAILURE(settleStart());
    if (elsewhere) {
        EXPECT_EQ(findWindows(other.dpy, title).size(), 0u) << "a window opened on DISPLAY";
    }
    EXPECT_EQ(stderrText(), "");
    stopChild(&viewer);
    stopXServer(&other);
}

INSTANTIATE_TEST_SUITE_P(
    Options, GoodDisplay,
    testing::Values(DisplayCase{"DisplayUnset", DisplayVariable::Unset},
                    DisplayCase{"DisplayElsewhere", DisplayVariable::Elsewhere},
                    DisplayCase{"DisplaySame", DisplayVariable::Same}),
    [](const testing::TestParamInfo<DisplayCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e
