// The shared part of the end-to-end tests; see viewer_session.h.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "viewer_session.h"

#include <X11/keysym.h>

namespace fs = std::filesystem;

namespace e2e {

namespace {

// The private prefix of 64-bit Wine: WINE_PREFIX-K, a copy of WINE_PREFIX
// that tests/wine.sh makes, where K is the slot CTest gave this case (the
// resource wine64_prefix, "id:K,slots:1"), so that cases side by side each
// have a prefix and a wineserver of their own; slot 0 without one.
const std::string &winePrefix() {
    static const std::string prefix = [] {
        int slot = 0;
        const char *group = getenv("CTEST_RESOURCE_GROUP_0_WINE64_PREFIX");
        if (group == nullptr || std::sscanf(group, "id:%d,", &slot) != 1 || slot < 0) {
            slot = 0;
        }
        return std::string(WINE_PREFIX) + "-" + std::to_string(slot);
    }();
    return prefix;
}

// Holds the lock of the prefix (as tests/wine.sh --slot does) until the
// process ends, so that a prefix is never used by two callers at once: CTest
// gives each case a slot of its own, so there is no waiting then. Not passed
// to Wine's processes, which end with the test.
bool lockWinePrefix(std::string *error) {
    static int fd = -1;
    if (fd >= 0) {
        return true;
    }
    const std::string path = winePrefix() + ".lock";
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// What every Wine process of the tests runs with: the private prefix, no
// debug messages (stderr holds only the viewer's own), and no Mono or Gecko
// installer or menu entries should Wine update the prefix.
std::vector<std::string> wineEnvironment() {
    return {"WINEPREFIX=" + winePrefix(), "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=d"};
}

// Ends the prefix's wineserver and with it Wine's own processes (explorer,
// services), which would otherwise outlive the test and its X server; under
// 32-bit Wine, waits until the run's own have ended.
// Its status is 1 when no wineserver was running.
void endWine() {
    const std::string command =
        underWine32() ? "'" WINE32_SCRIPT "' '" + wine32Machine() + "' >/dev/null 2>&1"
                      : "WINEPREFIX='" + winePrefix() + "' wineserver -k >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
}

} // namespace

// The variable is read on the first call and kept, so changing it later in the process has no
// effect. Unset gives an empty string, since building a std::string from a null pointer is
// undefined.
const std::string &windowsViewer() {
    static const std::string exe = [] {
        const char *value = getenv("E2E_WINDOWS_VIEWER");
        return std::string(value != nullptr ? value : "");
    }();
    return exe;
}

const std::string &wine32Machine() {
    static const std::string dir = [] {
        const char *value = getenv("E2E_WINE32_MACHINE");
        return std::string(value != nullptr ? value : "");
    }();
    return dir;
}

bool underWine32InVm() {
    return underWine32() && fs::exists(fs::path(wine32Machine()) / ".i386-vm");
}

int wineMajorVersion() {
    static const int version = [] {
        if (!underWine()) {
            return 0;
        }
        if (underWine32()) {
            return 8;
        }
        // "wine-10.0 (Debian 10.0~repack-6)", "wine-8.0 (Debian 8.0~repack-4)".
        FILE *out = popen("wine --version 2>/dev/null", "r");
        if (out == nullptr) {
            return 0;
        }
        int major = 0;
        if (fscanf(out, "wine-%d", &major) != 1) {
            major = 0;
        }
        pclose(out);
        return major;
    }();
    return version;
}

// If the least width were 120, a picture 3 wide would give 120 and one 200 wide would stay 200.
size_t glWidthFor(size_t width) {
    return underWine() ? std::max(width, wineLeastGlWidth) : width;
}

// Crops from the left when the window is exactly the least width and the height fits. Any other
// size comes back whole, so that differingPixels() still reports the mismatch. The crop shares its
// pixels with the window's matrix.
cv::Mat glPictureArea(const cv::Mat &window, cv::Size size) {
    const bool widened = underWine() && window.rows == size.height && window.cols > size.width &&
                         static_cast<size_t>(window.cols) == wineLeastGlWidth;
    return widened ? window(cv::Rect(0, 0, size.width, size.height)) : window;
}

// The notes are repeated after each menu: two menus with the note "n" give clear, menu, "\nn\n",
// twice over. A count of 0 gives an empty string.
std::string menus(size_t count, const std::vector<std::string> &notes) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += clearScreen + menuText;
        for (const std::string &note : notes) {
            text += "\n" + note + "\n";
        }
    }
    return text;
}

// The search resumes one character after a match, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t countOf(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Pictures of unlike size or type count as differing in all pixels of the larger one, which lets
// callers poll a window that is not yet the right size without a separate check.
size_t differingPixels(const cv::Mat &a, const cv::Mat &b) {
    if (a.size() != b.size() || a.type() != b.type()) {
        return static_cast<size_t>(std::max(a.total(), b.total()));
    }
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Mat anyChannel;
    // countNonZero() takes a single channel, so the three differences of a pixel are summed into
    // one. For 8-bit pictures the sum saturates: 255 + 1 stays 255 and doesn't wrap to 0, which
    // would hide the pixel.
    cv::transform(diff, anyChannel, cv::Matx13f(1, 1, 1));
    return static_cast<size_t>(cv::countNonZero(anyChannel));
}

// Tries the picture at each offset where it fits whole: 4 columns in a window of 10 are tried at x
// = 0 to 6. One differing pixel rules an offset out.
bool containsExactly(const cv::Mat &window, const cv::Mat &picture) {
    if (window.cols < picture.cols || window.rows < picture.rows) {
        return false;
    }
    for (int y = 0; y + picture.rows <= window.rows; ++y) {
        for (int x = 0; x + picture.cols <= window.cols; ++x) {
            const cv::Rect at(x, y, picture.cols, picture.rows);
            if (differingPixels(window(at), picture) == 0) {
                return true;
            }
        }
    }
    return false;
}

::testing::AssertionResult openCvWindowShows(Display *dpy, const WindowInfo &window,
                                             const cv::Mat &picture) {
    cv::Mat shown;
    const bool found = waitUntil(
        [&] {
            shown = grabWindow(dpy, window);
            return containsExactly(shown, picture);
        },
        changeTimeout);
    if (found) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "OpenCV window " << shown.cols << "x" << shown.rows << " does not show the picture";
}

// Turns the rows upside down and swaps red and blue: a top left pixel (10, 20, 30) ends up at the
// bottom left as (30, 20, 10). The caller's picture is left as it was.
cv::Mat asDrawnUnconverted(const cv::Mat &picture) {
    cv::Mat shown;
    cv::flip(picture, shown, 0);
    cv::cvtColor(shown, shown, cv::COLOR_BGR2RGB);
    return shown;
}

std::string encode(const char *ext, const cv::Mat &pic, const std::vector<int> &params) {
    std::vector<unsigned char> bytes;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and doesn't compile
    // in a function that returns one.
    EXPECT_TRUE(cv::imencode(ext, pic, bytes, params)) << ext;
    return std::string(bytes.begin(), bytes.end());
}

// The set is sorted, so two listings compare equal whatever order the file system gives.
// Subdirectories are listed by name but not entered.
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

std::string whyOpenGlCannotBeHidden() {
    static const std::string why = [] {
        FILE *out = popen("'" WITHOUT_OPENGL_SCRIPT "' true 2>&1", "r");
        if (out == nullptr) {
            return std::string("cannot run " WITHOUT_OPENGL_SCRIPT);
        }
        std::string text;
        char buffer[512];
        while (fgets(buffer, sizeof buffer, out) != nullptr) {
            text += buffer;
        }
        // 77: it cannot here, and says why; any other failure shows in the test.
        const int status = pclose(out);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 77) {
            return std::string();
        }
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }();
    return why;
}

// Control characters need the explicit cases because their key symbols are not their character
// codes; 'q' (0x71) is the same in both.
KeySym keySymOf(char key) {
    switch (key) {
    case ' ': return XK_space;
    case '\r': return XK_Return;
    case 27: return XK_Escape;
    default: return static_cast<KeySym>(key); // Latin-1 letters are their own key symbols
    }
}

void ViewerSession::SetUp() {
    std::string pattern = (fs::temp_directory_path() / "viewer_e2e_XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    root = pattern;
    dataDir = root / "_Data";
    workDir = root / "a" / "b";
    fs::create_directories(dataDir);
    fs::create_directories(workDir);
    fs::create_directory(root / "xdg");
    fs::permissions(root / "xdg", fs::perms::owner_all);
    std::string error;
    if (compositor) {
        const std::string missing = whyNotHere(*compositor);
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        int width = 0;
        int height = 0;
        ASSERT_EQ(std::sscanf(screen.c_str(), "%dx%d", &width, &height), 2) << screen;
        ASSERT_TRUE(startCompositor(*compositor, &x, (root / "xdg").string(), root.string(), width,
                                    height, &error))
            << error;
    } else {
        ASSERT_TRUE(startXServer(&x, (root / "xvfb.log").string(), &error, screen, xvfbOptions))
            << error;
    }
    if (underWine()) {
        // Made on the slot's first test (a copy of the first prefix, made
        // once), and rid of any wineserver an interrupted test left; under
        // 32-bit Wine the slot's copy of the i386 root's prefix, where
        // wine32.sh says (status 77) why the root cannot be entered here.
        if (!underWine32()) {
            ASSERT_TRUE(lockWinePrefix(&error)) << error;
        }
        const std::string log = (root / "wine-prefix.log").string();
        const std::string command = (underWine32() ? "'" WINE32_SCRIPT "' '" + wine32Machine() + "'"
                                                   : "'" WINE_SCRIPT "' '" + winePrefix() + "'") +
                                    " >'" + log + "' 2>&1";
        const int status = std::system(command.c_str());
        if (underWine32() && WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            std::string why = readFile(log);
            const std::string mark = "Skipped: ";
            if (why.compare(0, mark.size(), mark) == 0) {
                why.erase(0, mark.size());
            }
            while (!why.empty() && why.back() == '\n') {
                why.pop_back();
            }
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(status, 0) << "cannot ready the Wine prefix " << winePrefix() << ": "
                             << readFile(log);
    }
}

void ViewerSession::TearDown() {
    stopChild(&viewer);
    stopChild(&exitWatch);
    if (viewerStdin >= 0) {
        close(viewerStdin);
        viewerStdin = -1;
    }
    if (underWine()) {
        endWine();
    }
    stopXServer(&x);
    fs::remove_all(root);
}

void ViewerSession::launchProgram(const std::string &program, const std::vector<std::string> &args,
                                  StdinKind stdinKind, bool mergeStderr,
                                  const std::vector<std::string> &environment) {
    ChildSetup setup;
    setup.program = program;
    setup.args = args;
    if (mergeStderr) {
        setup.program = "/bin/sh";
        setup.args = {"-c", "exec \"$0\" \"$@\" 2>&1", program};
        setup.args.insert(setup.args.end(), args.begin(), args.end());
    }
    setup.workDir = workDir.string();
    setup.display = viewerDisplay.value_or(x.display);
    setup.runtimeDir = (root / "xdg").string();
    setup.stdoutPath = (root / "stdout.txt").string();
    setup.stderrPath = (root / "stderr.txt").string();
    setup.stdinKind = stdinKind;
    setup.addressSpace = viewerAddressSpace;
    setup.closedStream = closedStream;
    if (underWine() && !underWine32()) {
        setup.environment = wineEnvironment();
    }
    setup.environment.insert(setup.environment.end(), viewerEnvironment.begin(),
                             viewerEnvironment.end());
    setup.environment.insert(setup.environment.end(), environment.begin(), environment.end());
    viewer = startChild(setup, &viewerStdin);
    ASSERT_GT(viewer, 0);
}

void ViewerSession::typeConsoleKey() {
    ASSERT_GE(viewerStdin, 0) << "the viewer's input is not a pipe the test writes to";
    ASSERT_EQ(write(viewerStdin, "k", 1), 1) << strerror(errno);
}

// Linux counts the bytes in a pipe at either end.
int ViewerSession::unreadConsoleBytes() const {
    int count = -1;
    // -1 means there is no pipe or the query failed, as distinct from 0, when the viewer has read
    // everything.
    return viewerStdin >= 0 && ioctl(viewerStdin, FIONREAD, &count) == 0 ? count : -1;
}

void ViewerSession::launch(const std::vector<std::string> &args, StdinKind stdinKind,
                           bool mergeStderr) {
    if (!underWine()) {
        launchProgram(VIEWER_BINARY, args, stdinKind, mergeStderr);
        return;
    }
    // wine execs the program's loader: the child's pid, exit status and
    // standard streams are viewer.exe's own; so does wine32.sh, through the
    // steps that enter the i386 root.
    std::vector<std::string> wineArgs = {windowsViewer()};
    wineArgs.insert(wineArgs.end(), args.begin(), args.end());
    const fs::path watch = fs::path(windowsViewer()).parent_path() / "exit_watch.exe";
    if (underWine32()) {
        // wine32.sh starts the watcher in the run's own session.
        wineArgs.insert(wineArgs.begin(), wine32Machine());
        std::vector<std::string> watched;
        if (fs::exists(watch)) {
            watched = {"KELPO_TEST_EXIT_WATCH=" + watch.string() + ":" +
                       (root / "exit-watch.txt").string()};
        }
        launchProgram(WINE32_SCRIPT, wineArgs, stdinKind, mergeStderr, watched);
        return;
    }
    if (fs::exists(watch)) {
        // Started first: two Wine programs starting at once each start the
        // prefix's wineserver and services.
        ChildSetup setup;
        setup.program = "wine";
        setup.args = {watch.string(), fs::path(windowsViewer()).filename().string(),
                      std::to_string(scaled(appearTimeout).count() / 1000)};
        setup.workDir = workDir.string();
        setup.stdoutPath = (root / "exit-watch.txt").string();
        setup.stderrPath = (root / "exit-watch-stderr.txt").string();
        setup.environment = wineEnvironment();
        stopChild(&exitWatch);
        exitWatch = startChild(setup);
        waitUntil(
            [&] {
                return readFile(setup.stdoutPath).find("ready") != std::string::npos ||
                       !isRunning(exitWatch);
            },
            appearTimeout);
    }
    const bool noOpenGl = std::find(viewerEnvironment.begin(), viewerEnvironment.end(),
                                    "KELPO_TEST_NO_OPENGL=1") != viewerEnvironment.end();
    if (noOpenGl) {
        wineArgs.insert(wineArgs.begin(), "wine");
        launchProgram(WITHOUT_OPENGL_SCRIPT, wineArgs, stdinKind, mergeStderr);
        return;
    }
    launchProgram("wine", wineArgs, stdinKind, mergeStderr);
}

std::optional<int> ViewerSession::viewerExit(Millis timeout) {
    std::optional<int> status = waitForExit(&viewer, timeout);
    const bool watched = underWine32() ? fs::exists(root / "exit-watch.txt") : exitWatch >= 0;
    if (!underWine() || !watched || status != std::optional<int>(128 + SIGKILL)) {
        return status;
    }
    // The watcher prints the code as the Windows process ends, before Wine's
    // kill; it prints "none" or ends without a line if it never saw it.
    const std::string path = (root / "exit-watch.txt").string();
    std::string said;
    waitUntil(
        [&] {
            said = readFile(path);
            return said.find('\n', said.find("exit ")) != std::string::npos ||
                   said.find("none") != std::string::npos ||
                   (exitWatch >= 0 && !isRunning(exitWatch));
        },
        changeTimeout);
    unsigned long code = 0;
    const size_t at = said.find("exit ");
    if (at != std::string::npos && std::sscanf(said.c_str() + at, "exit %lu", &code) == 1) {
        return static_cast<int>(code & 0xff);
    }
    return status;
}

std::vector<std::string> ViewerSession::glPosition() {
    return {"-geometry", "+" + std::to_string(glX) + "+" + std::to_string(glY)};
}

void ViewerSession::waitForWindows(int wantX, int wantY, Millis timeout) {
    if (underWine()) {
        wantX += wineFrameX;
        wantY += wineFrameY;
    }
    // Where a compositor's manager frames the windows it places them too;
    // on Xvfb and under Wine the GL window's place is exact.
    const auto askedThere = [&](const WindowInfo &w) {
        if (!compositor) {
            return w.x == wantX && w.y == wantY;
        }
        const int left = w.x - wantX;
        const int top = w.y - wantY;
        return w.managed && left >= 0 && left <= mostFrameLeft && top >= 0 && top <= mostFrameTop;
    };
    std::vector<WindowInfo> found;
    const bool shown = waitUntil(
        [&] {
            found = findWindows(x.dpy, title);
            if (found.size() != 2) {
                return false;
            }
            const bool firstIsGl = askedThere(found[0]);
            const bool secondIsGl = askedThere(found[1]);
            if (firstIsGl == secondIsGl) {
                return false;
            }
            gl = firstIsGl ? found[0] : found[1];
            cvWindow = firstIsGl ? found[1] : found[0];
            return true;
        },
        timeout);
    ASSERT_TRUE(shown) << found.size() << " windows titled " << title << ":" << describe(found)
                       << "; viewer running: " << isRunning(viewer) << "; stderr: " << stderrText();
}

void ViewerSession::startViewer(const cv::Mat &picture, bool mergeStderr,
                                const std::vector<std::string> &notes) {
    // An ASSERT in a called method returns from that method only; the wrapper stops this one too.
    // Notes force the merge because settleStart() looks for them in stdout.
    ASSERT_NO_FATAL_FAILURE(
        launch(glPosition(), StdinKind::DevNull, mergeStderr || !notes.empty()));
    ASSERT_NO_FATAL_FAILURE(waitForWindows(glX, glY));
    const cv::Mat expected = asDrawnUnconverted(picture);
    ASSERT_EQ(differingPixels(waitForPixels(gl, expected), expected), 0u);
    ASSERT_NO_FATAL_FAILURE(settleStart(changeTimeout, notes));
}

// Returns the last grab, matching or not, and fails nothing itself: the caller compares again, so
// a timeout shows up as a count of differing pixels.
cv::Mat ViewerSession::waitForPixels(const WindowInfo &win, const cv::Mat &expected,
                                     Millis timeout) {
    cv::Mat seen;
    waitUntil(
        [&] {
            seen = grabWindow(x.dpy, win);
            if (win.id == gl.id) {
                seen = glPictureArea(seen, expected.size());
            }
            return differingPixels(seen, expected) == 0;
        },
        timeout);
    return seen;
}

namespace {

// Whether `output` ends in whole menus: its last cleared screen is followed
// by the whole menu and the standing notes (a report may follow them).
bool lastMenuWhole(const std::string &output, const std::vector<std::string> &notes) {
    const std::string whole = menus(1, notes);
    const size_t at = output.rfind(clearScreen);
    return at != std::string::npos && output.compare(at, whole.size(), whole) == 0;
}

} // namespace

void ViewerSession::settleStart(Millis timeout, const std::vector<std::string> &notes) {
    const std::string path = (root / "stdout.txt").string();
    std::string output;
    waitUntil(
        [&] {
            output = readFile(path);
            return lastMenuWhole(output, notes);
        },
        timeout);
    startMenus = countOf(output, clearScreen);
    ASSERT_GE(startMenus, 1u) << "no menu after the first paint: " << output;
    ASSERT_LE(startMenus, 2u) << "more menus than paints at start: " << output;
    ASSERT_EQ(output, menus(startMenus, notes));
}

std::string ViewerSession::menusAfterStart(size_t n, Millis timeout,
                                           const std::vector<std::string> &notes) {
    const std::string path = (root / "stdout.txt").string();
    std::string output;
    waitUntil(
        [&] {
            output = readFile(path);
            return countOf(output, clearScreen) >= afterStart(n) && lastMenuWhole(output, notes);
        },
        timeout);
    if (startMenus == 1 && countOf(output, clearScreen) == afterStart(n) + 1) {
        startMenus = 2;
    }
    return output;
}

::testing::AssertionResult ViewerSession::printedOnlyMenus(size_t n, Millis timeout,
                                                           const std::vector<std::string> &notes) {
    const std::string output = menusAfterStart(n, timeout, notes);
    if (output == menus(afterStart(n), notes)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "standard output is not " << afterStart(n) << " menus (" << startMenus
           << " at start) and nothing else: " << countOf(output, clearScreen)
           << " cleared screens in\n"
           << output;
}

} // namespace e2e
