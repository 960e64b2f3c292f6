// End-to-end tests: the real viewer binary on a private Xvfb, driven with real
// key events, checked through the pixels of its windows, its console output
// and the files it writes.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "viewer_session.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

// Random content: any misplaced row, column or channel changes pixels. The
// odd width makes every row of 3-byte pixels end in alignment bytes.
void writeTestPicture(const fs::path &path) {
    cv::Mat pic(67, 101, CV_8UC3);
    cv::RNG rng(20240517);
    rng.fill(pic, cv::RNG::UNIFORM, 0, 256);
    ASSERT_TRUE(cv::imwrite(path.string(), pic));
}

// Menus a key adds: one for the key, one more for the repaint that 'r' asks for.
size_t menusAddedBy(char key) {
    return key == 'r' ? 2 : 1;
}

class ViewerE2e : public ViewerSession {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ViewerSession::SetUp());
        writeTestPicture(dataDir / "Kelpo.jpg");
        // What the viewer decodes; every expected picture derives from it.
        picture = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
        // What the GL window shows at start. The conversion makes the GL
        // copy's buffer exactly this, too, so it is also what 'S' saves.
        converted = asDrawnUnconverted(picture);
    }

    // Starts the viewer with its GL window at (glX, glY) and waits until it
    // has painted the unconverted picture and printed the first menus.
    void startViewer() {
        ASSERT_NO_FATAL_FAILURE(ViewerSession::startViewer(picture));
        keyMenus = 0;
    }

    // Types `key` and checks, once its menus are there, that the viewer has
    // printed those and nothing else.
    void pressAndCheckMenus(char key) {
        press(key);
        keyMenus += menusAddedBy(key);
        EXPECT_TRUE(printedOnlyMenus(keyMenus)) << "after key " << int(key);
    }

    cv::Mat picture, converted;
    size_t keyMenus = 0; // menus the keys have printed so far
};

TEST_F(ViewerE2e, ShowsThePictureInBothWindows) {
    ASSERT_NO_FATAL_FAILURE(startViewer());
    EXPECT_EQ(gl.width, glWidthFor(static_cast<size_t>(picture.cols)));
    EXPECT_EQ(gl.height, static_cast<size_t>(picture.rows));
    // Qt lays the picture out with a margin of a pixel or so; it must be
    // there whole and exact.
    EXPECT_TRUE(openCvWindowShows(x.dpy, cvWindow, picture));
    EXPECT_EQ(stderrText(), "");
}

// Each 'r' converts the GL copy and repaints; the OpenCV window never changes.
TEST_F(ViewerE2e, ToggleKeyConvertsAndRepaintsTheGlCopy) {
    ASSERT_NO_FATAL_FAILURE(startViewer());
    const cv::Mat *const afterEachR[] = {&picture, &converted, &picture};
    for (size_t i = 0; i < std::size(afterEachR); ++i) {
        pressAndCheckMenus('r');
        const cv::Mat seen = waitForPixels(gl, *afterEachR[i]);
        EXPECT_EQ(differingPixels(seen, *afterEachR[i]), 0u) << "after r #" << i + 1;
    }
    EXPECT_TRUE(containsExactly(grabWindow(x.dpy, cvWindow), picture)) << "OpenCV window";
    EXPECT_EQ(stderrText(), "");
}

// Every key adds the menu once ('r' twice, for its repaint), and standard
// output never holds anything but cleared screens with menus.
TEST_F(ViewerE2e, EveryKeyRewritesTheMenu) {
    ASSERT_NO_FATAL_FAILURE(startViewer());
    for (const char key : std::string("xR \rrsSr1")) {
        pressAndCheckMenus(key);
    }
    EXPECT_TRUE(isRunning(viewer));
    EXPECT_EQ(stderrText(), "");
}

TEST_F(ViewerE2e, EscapeClosesBothWindowsAndExitsCleanly) {
    ASSERT_NO_FATAL_FAILURE(startViewer());
    press(27);
    EXPECT_EQ(viewerExit(changeTimeout), std::optional<int>(0));
    EXPECT_EQ(findWindows(x.dpy, title).size(), 0u);
    // The whole output: no menu after ESC.
    EXPECT_TRUE(printedOnlyMenus(keyMenus));
    EXPECT_EQ(stderrText(), "");
}

struct SaveCase {
    const char *keys;
    bool savesConverted; // else the picture as loaded
};

// Readable test names in CTest and in failure messages.
void PrintTo(const SaveCase &c, std::ostream *out) {
    *out << c.keys;
}

class Saving : public ViewerE2e, public testing::WithParamInterface<SaveCase> {};

// A stale example.jpg is there before each run, so every case also shows
// that saving replaces a file.
TEST_P(Saving, WritesTheEncodedPictureAtomically) {
    const SaveCase &c = GetParam();
    std::ofstream(dataDir / "example.jpg") << "stale content";
    ASSERT_NO_FATAL_FAILURE(startViewer());
    // A save is complete before the key's menu appears.
    for (const char *key = c.keys; *key != '\0'; ++key) {
        ASSERT_NO_FATAL_FAILURE(pressAndCheckMenus(*key));
    }
    const std::string expected = encode(".jpg", c.savesConverted ? converted : picture);
    EXPECT_TRUE(readFile((dataDir / "example.jpg").string()) == expected)
        << "example.jpg is not the expected encoding";
    EXPECT_EQ(entriesOf(dataDir), (std::set<std::string>{"Kelpo.jpg", "example.jpg"}));
    EXPECT_EQ(stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Saving,
    testing::Values(SaveCase{"s", false},  // the picture as loaded
                    SaveCase{"S", true},   // the GL copy, converted from its start state
                    SaveCase{"rS", false}, // converted twice: back to the loaded picture
                    SaveCase{"rs", false}, // 'r' leaves the loaded picture alone
                    SaveCase{"SS", false}, // each 'S' converts again
                    SaveCase{"sS", true},  // the last save wins
                    SaveCase{"Ss", false},
                    SaveCase{"RS", true}, // 'R' is not 'r': it converts nothing
                    SaveCase{"xS", true}),
    [](const testing::TestParamInfo<SaveCase> &info) { return std::string(info.param.keys); });

} // namespace
} // namespace e2e
