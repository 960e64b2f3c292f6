// End-to-end cases under today's desktop compositors: the real viewer under
// weston and labwc (Raspberry Pi OS's desktop), each started headless with
// Xwayland by the test, driven with real key events as on Xvfb and checked
// through window pixels, console output and saved files; and what only a
// window manager does: frames, placement, closing a window from its side.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "viewer_session.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

// labwc's headless output is 1280x720; weston's is asked to be the same.
const char *const compositorScreen = "1280x720x24";

// The GL window is asked to open under the pointer, which stays where
// Xwayland put it, in the middle of the screen: weston headless has no
// pointer device, and there Xwayland 22 crashes on any move of the pointer
// (see clickHere). Its window manager focuses no X window, leaving X's focus
// PointerRoot, so keys go to the window under the pointer. The GL window's
// top-left corner is asked this far left and up of the pointer.
constexpr int glLeftOfPointer = 40;
constexpr int glAbovePointer = 40;

// The close button of weston's frame (weston 10 and 14): its middle lies
// this far left of the window's right edge and above its top edge.
constexpr int westonCloseFromRight = 14;
constexpr int westonCloseAbove = 13;

// Random content, as in viewer_test.cpp: any misplaced row, column or
// channel changes pixels.
void writeTestPicture(const fs::path &path) {
    cv::Mat pic(67, 101, CV_8UC3);
    cv::RNG rng(20270102);
    rng.fill(pic, cv::RNG::UNIFORM, 0, 256);
    ASSERT_TRUE(cv::imwrite(path.string(), pic));
}

std::vector<std::string> geometry(int x, int y, const std::string &size = "") {
    return {"-geometry", size + "+" + std::to_string(x) + "+" + std::to_string(y)};
}

class CompositorE2e : public ViewerSession, public testing::WithParamInterface<Compositor> {
protected:
    void SetUp() override {
        compositor = GetParam();
        screen = compositorScreen;
        ASSERT_NO_FATAL_FAILURE(ViewerSession::SetUp());
        if (IsSkipped()) {
            return;
        }
        if (underWine()) {
            GTEST_SKIP() << "the compositor cases run the Linux viewer, not viewer.exe";
        }
        writeTestPicture(dataDir / "Kelpo.jpg");
        picture = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
        converted = asDrawnUnconverted(picture);
    }

    // Where the GL window is asked to be: its top-left corner `left` and
    // `above` the pointer.
    std::pair<int, int> glPlace(int left = glLeftOfPointer, int above = glAbovePointer) {
        const std::pair<int, int> pointer = pointerPosition(x.dpy);
        return {pointer.first - left, pointer.second - above};
    }

    // Starts the viewer with its GL window asked at `place` and waits until
    // both windows are there, managed, the GL window shows the picture
    // unconverted and the first menus are printed; under labwc, until it
    // has given the GL window, mapped last, its keyboard focus.
    void startUnderCompositor(std::pair<int, int> place) {
        ASSERT_NO_FATAL_FAILURE(launch(geometry(place.first, place.second)));
        ASSERT_NO_FATAL_FAILURE(waitForWindows(place.first, place.second));
        EXPECT_TRUE(gl.managed) << "the GL window is not managed";
        EXPECT_TRUE(cvWindow.managed) << "the OpenCV window is not managed";
        ASSERT_EQ(differingPixels(waitForPixels(gl, converted), converted), 0u);
        ASSERT_NO_FATAL_FAILURE(settleStart());
        keyMenus = 0;
        if (GetParam() == Compositor::Labwc) {
            ASSERT_TRUE(waitUntil([&] { return shownFocused(x.dpy, gl.id); }, changeTimeout))
                << "labwc did not focus the GL window";
        }
    }

    // With the GL window under the pointer.
    void startUnderCompositor() { ASSERT_NO_FATAL_FAILURE(startUnderCompositor(glPlace())); }

    // ESC, and the viewer ends with status 0 and its windows. labwc gives
    // the GL window its keyboard focus a moment after mapping it.
    void quitWithEscape() {
        if (GetParam() == Compositor::Labwc) {
            ASSERT_TRUE(waitUntil([&] { return shownFocused(x.dpy, gl.id); }, changeTimeout))
                << "labwc did not focus the GL window";
        }
        press(27);
        EXPECT_EQ(waitForExit(&viewer, changeTimeout), std::optional<int>(0));
        EXPECT_TRUE(waitUntil([&] { return findWindows(x.dpy, title).empty(); }, changeTimeout))
            << "windows left after the viewer ended";
    }

    // Types `key` (XTest, into the GL window) and checks that it added its
    // menus, one and one more for the repaint that 'r' asks for, and nothing
    // else.
    void pressAndCheckMenus(char key) {
        press(key);
        keyMenus += key == 'r' ? 2 : 1;
        EXPECT_TRUE(printedOnlyMenus(keyMenus)) << "after key " << int(key);
    }

    // The run's whole output once the viewer has ended: the menus so far and
    // nothing after them.
    void checkFinalMenus() { EXPECT_TRUE(printedOnlyMenus(keyMenus)); }

    // Skips a case that types through labwc's own keyboard where wtype, which
    // types through its virtual-keyboard protocol, is missing.
    void skipWithoutCompositorKeyboard() {
        if (GetParam() == Compositor::Labwc && !onPath("wtype")) {
            GTEST_SKIP() << "wtype is not installed (no wtype on PATH), which types through "
                            "labwc's virtual keyboard";
        }
    }

    // Types through the compositor's own input: wtype with `args` on its
    // virtual keyboard, which goes to the window labwc's keyboard focus is on.
    void typeThroughCompositor(const std::vector<std::string> &args) {
        ChildSetup setup;
        setup.program = "wtype";
        setup.args = args;
        setup.workDir = root.string();
        setup.runtimeDir = (root / "xdg").string();
        setup.stdoutPath = (root / "wtype.out").string();
        setup.stderrPath = (root / "wtype.out").string();
        setup.environment = {"WAYLAND_DISPLAY=" + x.waylandDisplay};
        pid_t typist = startChild(setup);
        ASSERT_GT(typist, 0);
        const std::optional<int> status = waitForExit(&typist, changeTimeout);
        stopChild(&typist);
        ASSERT_EQ(status, std::optional<int>(0)) << readFile((root / "wtype.out").string());
    }

    // Gives `win` labwc's keyboard focus, as a click on it or a taskbar does.
    void focusThroughManager(const WindowInfo &win) {
        if (!shownFocused(x.dpy, win.id)) {
            askToActivate(x.dpy, win.id);
        }
        ASSERT_TRUE(waitUntil([&] { return shownFocused(x.dpy, win.id); }, changeTimeout))
            << "labwc did not focus window " << win.id;
    }

    // Closes `win` as its user does on labwc, the manager sending it
    // WM_DELETE_WINDOW: Alt+F4 on labwc's own keyboard, to the window it
    // focuses (its frames are drawn outside X, and it honours no
    // _NET_CLOSE_WINDOW).
    void closeWithAltF4(const WindowInfo &win) {
        ASSERT_NO_FATAL_FAILURE(focusThroughManager(win));
        ASSERT_NO_FATAL_FAILURE(typeThroughCompositor({"-M", "alt", "-k", "F4", "-m", "alt"}));
    }

    // Starts the viewer with the close button of the frame weston draws round
    // the GL window under the pointer (there X's pointer goes to weston's
    // window manager, whose frames are X windows), and clicks it: the manager
    // sends the window WM_DELETE_WINDOW. Where the frame puts the window is
    // read from a first start.
    void closeGlWindowWithWestonsButton() {
        const std::pair<int, int> first = glPlace();
        ASSERT_NO_FATAL_FAILURE(startUnderCompositor(first));
        ASSERT_NE(gl.frame, gl.id) << "weston framed no window";
        const int frameLeft = gl.x - first.first;
        const int frameTop = gl.y - first.second;
        ASSERT_NO_FATAL_FAILURE(quitWithEscape());
        ASSERT_NO_FATAL_FAILURE(startUnderCompositor(
            glPlace(frameLeft + static_cast<int>(gl.width) - westonCloseFromRight,
                    frameTop - westonCloseAbove)));
        clickHere(x.dpy);
    }

    cv::Mat picture, converted;
    size_t keyMenus = 0; // menus the keys have printed so far
};

TEST_P(CompositorE2e, ShowsBothWindowsWithExactPixels) {
    ASSERT_NO_FATAL_FAILURE(startUnderCompositor());
    EXPECT_EQ(gl.width, static_cast<size_t>(picture.cols));
    EXPECT_EQ(gl.height, static_cast<size_t>(picture.rows));
    EXPECT_TRUE(openCvWindowShows(x.dpy, cvWindow, picture));
    // Qt names its process always, freeglut once a NetWM manager runs.
    EXPECT_EQ(windowPid(x.dpy, gl.id), static_cast<long>(viewer)) << "the GL window's _NET_WM_PID";
    EXPECT_EQ(windowPid(x.dpy, cvWindow.id), static_cast<long>(viewer))
        << "the OpenCV window's _NET_WM_PID";
    EXPECT_EQ(stderrText(), "");
    std::cout << nameOf(GetParam()) << " places the OpenCV window at +" << cvWindow.x << "+"
              << cvWindow.y << " (" << (cvWindow.frame != cvWindow.id ? "in" : "no")
              << " X frame); menus at start: " << startMenus << "\n";
}

// r, s, S and ESC, each with its menus: 'r' converts and repaints, 's' saves
// the picture as loaded, 'S' converts and saves the GL copy, ESC ends the
// viewer with status 0 and both windows.
TEST_P(CompositorE2e, EveryKeyActsAndRewritesTheMenu) {
    std::ofstream(dataDir / "example.jpg") << "stale content";
    ASSERT_NO_FATAL_FAILURE(startUnderCompositor());
    pressAndCheckMenus('r');
    EXPECT_EQ(differingPixels(waitForPixels(gl, picture), picture), 0u) << "after r";
    pressAndCheckMenus('r');
    EXPECT_EQ(differingPixels(waitForPixels(gl, converted), converted), 0u) << "after r r";
    pressAndCheckMenus('s');
    EXPECT_TRUE(readFile((dataDir / "example.jpg").string()) == encode(".jpg", picture))
        << "s saved something else";
    pressAndCheckMenus('S');
    EXPECT_TRUE(readFile((dataDir / "example.jpg").string()) == encode(".jpg", converted))
        << "S saved something else";
    ASSERT_NO_FATAL_FAILURE(quitWithEscape());
    checkFinalMenus();
    EXPECT_EQ(stderrText(), "");
}

// freeglut ends the program when its window is closed: with status 0, and
// with no menu more.
TEST_P(CompositorE2e, ClosingTheGlWindowThroughTheManagerEndsTheViewer) {
    skipWithoutCompositorKeyboard();
    if (IsSkipped()) {
        return;
    }
    if (GetParam() == Compositor::Weston) {
        ASSERT_NO_FATAL_FAILURE(closeGlWindowWithWestonsButton());
    } else {
        ASSERT_NO_FATAL_FAILURE(startUnderCompositor());
        ASSERT_NO_FATAL_FAILURE(closeWithAltF4(gl));
    }
    EXPECT_EQ(waitForExit(&viewer, changeTimeout), std::optional<int>(0));
    EXPECT_TRUE(waitUntil([&] { return findWindows(x.dpy, title).empty(); }, changeTimeout));
    checkFinalMenus();
    EXPECT_EQ(stderrText(), "");
}

// -geometry +X+Y places the GL window with its manager's frame: weston puts
// the frame there and the window inside it, right of its left border and
// below its title bar; labwc puts the window itself there, its frame drawn
// round it outside X. Either way the window lies at the same offset from
// +X+Y wherever it is asked to be, within a frame's border and title bar;
// -geometry WxH+X+Y gives the window itself that size.
TEST_P(CompositorE2e, GeometryPlacesTheWindowWithItsFrame) {
    struct Asked {
        std::string size;
        int x, y;
        size_t width, height;
    };
    const auto [firstX, firstY] = glPlace();
    const auto [secondX, secondY] = glPlace(100, 60);
    const Asked asked[] = {{"", firstX, firstY, 101, 67}, {"260x150", secondX, secondY, 260, 150}};
    std::optional<std::pair<int, int>> inside;
    for (const Asked &a : asked) {
        SCOPED_TRACE("-geometry " + a.size + "+" + std::to_string(a.x) + "+" + std::to_string(a.y));
        ASSERT_NO_FATAL_FAILURE(launch(geometry(a.x, a.y, a.size)));
        ASSERT_NO_FATAL_FAILURE(waitForWindows(a.x, a.y));
        EXPECT_EQ(gl.width, a.width);
        EXPECT_EQ(gl.height, a.height);
        ASSERT_NO_FATAL_FAILURE(settleStart());
        const std::pair<int, int> offset(gl.x - a.x, gl.y - a.y);
        if (inside) {
            EXPECT_EQ(offset, *inside) << "the frame's left border and title bar changed";
        }
        inside = offset;
        if (gl.frame != gl.id) {
            // A frame that is an X window (weston's) holds the window whole.
            Window root = 0;
            int frameX = 0, frameY = 0;
            unsigned frameWidth = 0, frameHeight = 0, border = 0, depth = 0;
            ASSERT_TRUE(XGetGeometry(x.dpy, gl.frame, &root, &frameX, &frameY, &frameWidth,
                                     &frameHeight, &border, &depth));
            EXPECT_LE(frameX, gl.x);
            EXPECT_LE(frameY, gl.y);
            EXPECT_GE(frameX + static_cast<int>(frameWidth), gl.x + static_cast<int>(gl.width));
            EXPECT_GE(frameY + static_cast<int>(frameHeight), gl.y + static_cast<int>(gl.height));
        }
        std::cout << nameOf(GetParam()) << ": -geometry " << a.size << "+" << a.x << "+" << a.y
                  << " puts the GL window at +" << gl.x << "+" << gl.y << " ("
                  << (gl.frame != gl.id ? "in" : "no") << " X frame)\n";
        ASSERT_NO_FATAL_FAILURE(quitWithEscape());
    }
}

std::string nameOfParam(const testing::TestParamInfo<Compositor> &info) {
    return nameOf(info.param);
}

INSTANTIATE_TEST_SUITE_P(Under, CompositorE2e,
                         testing::Values(Compositor::Weston, Compositor::Labwc), nameOfParam);

// What needs the compositor's own input, labwc's: weston headless has none,
// and its pointer cannot be moved to the frame of the window it places
// itself, the OpenCV window.
class CompositorInput : public CompositorE2e {};

// Keys typed through labwc's keyboard reach the GL window it focuses, as a
// user's do. The first key after the virtual keyboard appears is lost (as
// for any X client, xev too): a Shift before it takes that place, and GLUT
// passes no lone Shift on.
TEST_P(CompositorInput, KeysTypedThroughTheCompositorReachTheGlWindow) {
    skipWithoutCompositorKeyboard();
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(startUnderCompositor());
    ASSERT_NO_FATAL_FAILURE(focusThroughManager(gl));
    ASSERT_NO_FATAL_FAILURE(typeThroughCompositor({"-k", "Shift_L", "-s", "300", "r"}));
    keyMenus += 2;
    EXPECT_TRUE(printedOnlyMenus(keyMenus)) << "after r";
    EXPECT_EQ(differingPixels(waitForPixels(gl, picture), picture), 0u) << "after r";
    ASSERT_NO_FATAL_FAILURE(typeThroughCompositor({"-k", "Escape"}));
    EXPECT_EQ(waitForExit(&viewer, changeTimeout), std::optional<int>(0));
    checkFinalMenus();
    EXPECT_EQ(stderrText(), "");
}

// Qt hides the OpenCV window it is asked to close; the viewer goes on: 'r'
// still converts the GL copy, and ESC still ends it with status 0.
TEST_P(CompositorInput, ClosingTheOpenCvWindowThroughTheManagerLeavesTheViewerRunning) {
    skipWithoutCompositorKeyboard();
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(startUnderCompositor());
    ASSERT_NO_FATAL_FAILURE(closeWithAltF4(cvWindow));
    std::vector<WindowInfo> left;
    EXPECT_TRUE(waitUntil(
        [&] {
            left = findWindows(x.dpy, title);
            return left.size() == 1 && left[0].id == gl.id;
        },
        changeTimeout))
        << left.size() << " windows titled " << title << ":" << describe(left);
    EXPECT_TRUE(isRunning(viewer));
    // Closing it prints no menu: the next key's count says so.
    ASSERT_NO_FATAL_FAILURE(focusThroughManager(gl));
    pressAndCheckMenus('r');
    EXPECT_EQ(differingPixels(waitForPixels(gl, picture), picture), 0u) << "after r";
    press(27);
    EXPECT_EQ(waitForExit(&viewer, changeTimeout), std::optional<int>(0));
    checkFinalMenus();
    EXPECT_EQ(stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(Under, CompositorInput, testing::Values(Compositor::Labwc), nameOfParam);

} // namespace
} // namespace e2e
