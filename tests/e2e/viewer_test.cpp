// End-to-end tests: the real viewer binary on a private Xvfb, driven with real
// key events, checked through the pixels of its windows, its console output
// and the files it writes.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "x_session.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using e2e::Millis;
using e2e::StdinKind;
using e2e::WindowInfo;

namespace {

const std::string clearScreen = "\033[2J\033[H";
const std::string menuText = "\n Load / store pic with OpenCV, show it with OpenGL:\n"
                             "\n Keep OpenGL window active and press\n"
                             "\n <ESC> to quit "
                             "\n  r       toggle BGR (OpenCV) / RGB (OpenGL)"
                             "\n  s       save OpenCV pic as 'example.jpg'"
                             "\n  S       save OpenGL pic as 'example.jpg'";

const std::string title = "Kelpo.jpg";

// Generous: the machine may be busy building while the tests run.
constexpr Millis appearTimeout(30000);
constexpr Millis changeTimeout(15000);
// Output that has not changed for this long is taken as complete.
constexpr Millis quietPeriod(500);

// Where the GL window is asked to open. Both windows carry the same title;
// with no window manager Qt puts its window at the origin, so the GL window is
// the one at this position. The two must not overlap: a covered GL window
// would get extra Expose repaints and could not be read back.
constexpr int glX = 600;
constexpr int glY = 300;

std::string menus(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += clearScreen + menuText;
    }
    return text;
}

size_t countOf(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

size_t differingPixels(const cv::Mat &a, const cv::Mat &b) {
    if (a.size() != b.size() || a.type() != b.type()) {
        return static_cast<size_t>(std::max(a.total(), b.total()));
    }
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Mat anyChannel;
    cv::transform(diff, anyChannel, cv::Matx13f(1, 1, 1));
    return static_cast<size_t>(cv::countNonZero(anyChannel));
}

// Whether `picture` appears unchanged somewhere in `window`.
bool containsExactly(const cv::Mat &window, const cv::Mat &picture) {
    if (window.cols < picture.cols || window.rows < picture.rows) {
        return false;
    }
    for (int y = 0; y + picture.rows <= window.rows; ++y) {
        for (int x = 0; x + picture.cols <= window.cols; ++x) {
            const cv::Rect at(x, y, picture.cols, picture.rows);
            if (differingPixels(window(at).clone(), picture) == 0) {
                return true;
            }
        }
    }
    return false;
}

std::string encodeJpeg(const cv::Mat &pic) {
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", pic, bytes);
    return std::string(bytes.begin(), bytes.end());
}

std::set<std::string> entriesOf(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string describe(const std::vector<WindowInfo> &windows) {
    std::ostringstream text;
    for (const WindowInfo &w : windows) {
        text << " " << w.width << "x" << w.height << "+" << w.x << "+" << w.y;
    }
    return windows.empty() ? " none" : text.str();
}

// Random content: any misplaced row, column or channel changes pixels. The
// odd width makes every row of 3-byte pixels end in alignment bytes.
void writeTestPicture(const fs::path &path) {
    cv::Mat pic(67, 101, CV_8UC3);
    cv::RNG rng(20240517);
    rng.fill(pic, cv::RNG::UNIFORM, 0, 256);
    ASSERT_TRUE(cv::imwrite(path.string(), pic));
}

// Keys are typed by their X key symbols; these give the viewer's characters.
KeySym keySymOf(char key) {
    switch (key) {
    case ' ': return XK_space;
    case '\r': return XK_Return;
    case 27: return XK_Escape;
    default: return static_cast<KeySym>(key); // Latin-1 letters are their own key symbols
    }
}

// Menus a key adds: one for the key, one more for the repaint that 'r' asks for.
size_t menusAddedBy(char key) {
    return key == 'r' ? 2 : 1;
}

class ViewerE2e : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "viewer_e2e_XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root = pattern;
        dataDir = root / "_Data";
        workDir = root / "a" / "b";
        fs::create_directories(dataDir);
        fs::create_directories(workDir);
        fs::create_directory(root / "xdg");
        fs::permissions(root / "xdg", fs::perms::owner_all);
        writeTestPicture(dataDir / "Kelpo.jpg");
        // What the viewer decodes; every expected picture derives from it.
        picture = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
        // glDrawPixels puts the buffer's first row at the bottom and reads
        // each pixel's bytes as red, green, blue; read back top row first,
        // the unconverted copy is the picture upside down with red and blue
        // exchanged. The conversion makes the buffer exactly this, too.
        cv::flip(picture, converted, 0);
        cv::cvtColor(converted, converted, cv::COLOR_BGR2RGB);

        std::string error;
        ASSERT_TRUE(e2e::startXServer(&x, (root / "xvfb.log").string(), &error)) << error;
    }

    void TearDown() override {
        e2e::stopChild(&viewer);
        e2e::stopXServer(&x);
        fs::remove_all(root);
    }

    // Starts the viewer with its GL window at (glX, glY) and waits until it
    // has painted the unconverted picture and printed the first menu.
    void startViewer() {
        e2e::ChildSetup setup;
        setup.program = VIEWER_BINARY;
        setup.args = {"-geometry", "+" + std::to_string(glX) + "+" + std::to_string(glY)};
        setup.workDir = workDir.string();
        setup.display = x.display;
        setup.runtimeDir = (root / "xdg").string();
        setup.stdoutPath = (root / "stdout.txt").string();
        setup.stderrPath = (root / "stderr.txt").string();
        setup.stdinKind = StdinKind::DevNull;
        viewer = e2e::startChild(setup);
        ASSERT_GT(viewer, 0);

        std::vector<WindowInfo> found;
        const bool shown = e2e::waitUntil(
            [&] {
                found = e2e::findWindows(x.dpy, title);
                if (found.size() != 2) {
                    return false;
                }
                const bool firstIsGl = found[0].x == glX && found[0].y == glY;
                const bool secondIsGl = found[1].x == glX && found[1].y == glY;
                if (firstIsGl == secondIsGl) {
                    return false;
                }
                gl = firstIsGl ? found[0] : found[1];
                cvWindow = firstIsGl ? found[1] : found[0];
                return true;
            },
            appearTimeout);
        ASSERT_TRUE(shown) << "windows titled " << title << ":" << describe(found)
                           << "; viewer running: " << e2e::isRunning(viewer)
                           << "; stderr: " << stderrText();
        ASSERT_EQ(differingPixels(waitForGlPixels(converted), converted), 0u);
        // freeglut paints once the window is mapped and again for an Expose
        // that reaches it in a later pass of its event loop, which happens
        // now and then; each paint prints the menu. More would be a fault.
        const std::string out = settledStdout(1);
        menuCount = countOf(out, clearScreen);
        ASSERT_GE(menuCount, 1u) << "no menu after the first paint";
        ASSERT_LE(menuCount, 2u) << "more menus than paints at start";
        ASSERT_EQ(out, menus(menuCount));
    }

    // Types `key` and checks that it added its menus and nothing else.
    void pressAndCheckMenus(char key) {
        press(key);
        menuCount += menusAddedBy(key);
        EXPECT_EQ(settledStdout(menuCount), menus(menuCount)) << "after key " << int(key);
    }

    // The GL window's pixels once they equal `expected`, or at the timeout.
    cv::Mat waitForGlPixels(const cv::Mat &expected) {
        cv::Mat seen;
        e2e::waitUntil(
            [&] {
                seen = e2e::grabWindow(x.dpy, gl);
                return differingPixels(seen, expected) == 0;
            },
            changeTimeout);
        return seen;
    }

    // Standard output once it holds at least `menuCount` menus and has been
    // quiet for a while, so that a late extra menu would be seen.
    std::string settledStdout(size_t menuCount) {
        const std::string path = (root / "stdout.txt").string();
        e2e::waitUntil([&] { return countOf(e2e::readFile(path), clearScreen) >= menuCount; },
                       changeTimeout);
        std::string before = e2e::readFile(path);
        e2e::waitUntil(
            [&] {
                std::this_thread::sleep_for(quietPeriod);
                const std::string now = e2e::readFile(path);
                const bool quiet = now == before;
                before = now;
                return quiet;
            },
            changeTimeout);
        return before;
    }

    std::string stderrText() { return e2e::readFile((root / "stderr.txt").string()); }

    void press(char key) { e2e::pressKey(x.dpy, gl, keySymOf(key)); }

    fs::path root, dataDir, workDir;
    cv::Mat picture, converted;
    size_t menuCount = 0; // menus the viewer has printed so far
    e2e::XServer x;
    pid_t viewer = -1;
    WindowInfo gl, cvWindow;
};

TEST_F(ViewerE2e, ShowsThePictureInBothWindows) {
    ASSERT_NO_FATAL_FAILURE(startViewer());
    EXPECT_EQ(gl.width, static_cast<size_t>(picture.cols));
    EXPECT_EQ(gl.height, static_cast<size_t>(picture.rows));
    // Qt lays the picture out with a margin of a pixel or so; it must be
    // there whole and exact.
    cv::Mat shown;
    const bool found = e2e::waitUntil(
        [&] {
            shown = e2e::grabWindow(x.dpy, cvWindow);
            return containsExactly(shown, picture);
        },
        changeTimeout);
    EXPECT_TRUE(found) << "OpenCV window " << shown.cols << "x" << shown.rows
                       << " does not show the picture";
    EXPECT_EQ(stderrText(), "");
}

// Each 'r' converts the GL copy and repaints; the OpenCV window never changes.
TEST_F(ViewerE2e, ToggleKeyConvertsAndRepaintsTheGlCopy) {
    ASSERT_NO_FATAL_FAILURE(startViewer());
    const cv::Mat *const afterEachR[] = {&picture, &converted, &picture};
    for (size_t i = 0; i < std::size(afterEachR); ++i) {
        pressAndCheckMenus('r');
        const cv::Mat seen = waitForGlPixels(*afterEachR[i]);
        EXPECT_EQ(differingPixels(seen, *afterEachR[i]), 0u) << "after r #" << i + 1;
    }
    EXPECT_TRUE(containsExactly(e2e::grabWindow(x.dpy, cvWindow), picture)) << "OpenCV window";
    EXPECT_EQ(stderrText(), "");
}

// Every key adds the menu once ('r' twice, for its repaint), and standard
// output never holds anything but cleared screens with menus.
TEST_F(ViewerE2e, EveryKeyRewritesTheMenu) {
    ASSERT_NO_FATAL_FAILURE(startViewer());
    for (const char key : std::string("xR \rrsSr1")) {
        pressAndCheckMenus(key);
    }
    EXPECT_TRUE(e2e::isRunning(viewer));
    EXPECT_EQ(stderrText(), "");
}

TEST_F(ViewerE2e, EscapeClosesBothWindowsAndExitsCleanly) {
    ASSERT_NO_FATAL_FAILURE(startViewer());
    press(27);
    EXPECT_EQ(e2e::waitForExit(&viewer, changeTimeout), std::optional<int>(0));
    EXPECT_EQ(e2e::findWindows(x.dpy, title).size(), 0u);
    EXPECT_EQ(e2e::readFile((root / "stdout.txt").string()), menus(menuCount));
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
    const std::string expected = encodeJpeg(c.savesConverted ? converted : picture);
    EXPECT_TRUE(e2e::readFile((dataDir / "example.jpg").string()) == expected)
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
