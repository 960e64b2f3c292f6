// End-to-end tests of a GL window without OpenGL: the viewer on an X server
// without GLX, and viewer.exe under Wine where this machine's libGL is
// hidden. Each test runs the real binary on a private Xvfb and watches its
// windows, its console and its exit.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "reliability.h"

namespace e2e {
namespace {

const std::string noOpenGlLine = "The OpenGL window got no OpenGL context: OpenGL is missing or "
                                 "disabled here (install or update the graphics driver)\n";

struct NoOpenGl {
    const char *name;
    // Xvfb without its GLX extension: no X client gets an OpenGL context.
    bool noGlx;
    // KELPO_TEST_NO_OPENGL=1: viewer.exe runs where Wine cannot load libGL.
    bool hiddenLibGl;
};

// Printed by its name in test output.
void PrintTo(const NoOpenGl &c, std::ostream *out) {
    *out << c.name;
}

class WithoutOpenGl : public Reliability, public testing::WithParamInterface<NoOpenGl> {
protected:
    void SetUp() override {
        if (GetParam().noGlx) {
            xvfbOptions = {"-extension", "GLX"};
        }
        Reliability::SetUp();
    }
};

// Wine makes the GL window without a context and freeglut carries on: the
// viewer closes both windows, says so in one line, waits for a key on the
// console and exits 1. On Linux freeglut ends the viewer itself where GLX
// gives it no context, with its own line and status 1.
TEST_P(WithoutOpenGl, TheViewerSaysSoInOneLine) {
    const NoOpenGl &c = GetParam();
    if (c.hiddenLibGl && !underWine()) {
        GTEST_SKIP() << "the Linux viewer links libGL: without it, it does not start at all";
    }
    if (c.hiddenLibGl && underWine32InVm()) {
        GTEST_SKIP() << "the i386 virtual machine's runs keep its libGL; the i386 root hides it "
                        "(tests/wine32.sh), and XServerWithoutGlx runs in the machine";
    }
    if (c.hiddenLibGl) {
        const std::string why = whyOpenGlCannotBeHidden();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        viewerEnvironment.push_back("KELPO_TEST_NO_OPENGL=1");
    }
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), makePicture()));

    if (!underWine()) {
        ASSERT_NO_FATAL_FAILURE(launch(glPosition()));
        EXPECT_EQ(waitForExit(&viewer, exitTimeout), std::optional<int>(1))
            << "stderr: " << stderrText();
        // freeglut's line comes last; Qt may warn of the missing GLX before it.
        const std::vector<std::string> lines = linesOf(stderrText());
        ASSERT_FALSE(lines.empty());
        const std::string &last = lines.back();
        EXPECT_EQ(last.rfind("freeglut (", 0), 0u) << last;
        const std::string says =
            "): OpenGL GLX extension not supported by display '" + x.display + "'";
        EXPECT_GT(last.size(), says.size()) << last;
        EXPECT_EQ(last.substr(last.size() - std::min(last.size(), says.size())), says) << last;
        EXPECT_EQ(readFile((root / "stdout.txt").string()), "");
        return;
    }

    ASSERT_NO_FATAL_FAILURE(launch(glPosition(), StdinKind::OpenPipe));
    const bool lineOut = waitUntil(
        [&] {
            const std::string err = stderrText();
            return !err.empty() && err.back() == '\n';
        },
        exitTimeout);
    ASSERT_TRUE(lineOut) << "no line on stderr; viewer running: " << isRunning(viewer)
                         << "; windows:" << describe(findWindows(x.dpy, title));
    EXPECT_EQ(stderrText(), noOpenGlLine);
    // Both windows are gone while the viewer waits for its key.
    std::vector<WindowInfo> left;
    EXPECT_TRUE(waitUntil(
        [&] {
            left = findWindows(x.dpy, title);
            return left.empty();
        },
        changeTimeout))
        << "windows left open:" << describe(left);
    ASSERT_TRUE(isRunning(viewer)) << "the viewer ended before a key came";
    ASSERT_NO_FATAL_FAILURE(typeConsoleKey());
    EXPECT_EQ(viewerExit(exitTimeout), std::optional<int>(1));
    EXPECT_EQ(unreadConsoleBytes(), 0) << "the viewer ended without reading the key";
    EXPECT_EQ(readFile((root / "stdout.txt").string()), "");
    EXPECT_EQ(stderrText(), noOpenGlLine);
}

INSTANTIATE_TEST_SUITE_P(Start, WithoutOpenGl,
                         testing::Values(NoOpenGl{"XServerWithoutGlx", true, false},
                                         NoOpenGl{"HiddenLibGl", false, true}),
                         [](const testing::TestParamInfo<NoOpenGl> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace e2e
