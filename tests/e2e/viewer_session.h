// What the end-to-end test files share: the viewer's console text, the
// timeouts, helpers for pixels, files and keys, and a fixture that runs the
// real viewer on a private Xvfb in a temporary tree of its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "x_session.h"

namespace e2e {

// What the viewer prints for every menu: a cleared screen, then the keys.
inline const std::string clearScreen = "\033[2J\033[H";
inline const std::string menuText = "\n Load / store pic with OpenCV, show it with OpenGL:\n"
                                    "\n Keep OpenGL window active and press\n"
                                    "\n <ESC> to quit "
                                    "\n  r       toggle BGR (OpenCV) / RGB (OpenGL)"
                                    "\n  s       save OpenCV pic as 'example.jpg'"
                                    "\n  S       save OpenGL pic as 'example.jpg'";

// Both windows carry the picture's file name as their title.
inline const std::string title = "Kelpo.jpg";

// Generous: two shared cores, and other builds and tests may run meanwhile.
// All waits are scaled() under an emulator.
inline constexpr Millis appearTimeout(30000);
inline constexpr Millis changeTimeout(15000);

// Where the GL window is asked to open. Both windows carry the same title;
// with no window manager Qt puts its window at the origin, so the GL window is
// the one at this position. The two must not overlap: a covered GL window
// would get extra Expose repaints and could not be read back.
inline constexpr int glX = 600;
inline constexpr int glY = 300;

// Under a window manager, -geometry +X+Y is where the window's frame goes
// (ICCCM's default gravity): the window itself lies inside it, right of the
// frame's left border and below its title bar, by at most these (weston's
// frame: 6 and 27; labwc puts the window itself there, its frame outside).
inline constexpr int mostFrameLeft = 16;
inline constexpr int mostFrameTop = 64;

// The Windows viewer that the tests run under Wine instead of the Linux one:
// the path of viewer.exe in the environment variable E2E_WINDOWS_VIEWER, or ""
// to run the Linux viewer. CTest runs the tests both ways where the Windows
// build is there.
const std::string &windowsViewer();
inline bool underWine() {
    return !windowsViewer().empty();
}

// Where 32-bit Wine runs viewer.exe instead of this machine's Wine, in the
// i386 root: the folder of its prefixes in the environment variable
// E2E_WINE32_MACHINE (tests/wine32.sh runs programs there), or "".
const std::string &wine32Machine();
inline bool underWine32() {
    return underWine() && !wine32Machine().empty();
}

// Where that folder is the i386 virtual machine's (test-machines/i386-vm
// marks it .i386-vm) rather than the i386 root's slots.
bool underWine32InVm();

// The major version of the Wine that runs viewer.exe: this machine's
// (`wine --version`), or 8 in the i386 root, whose recipe names Debian 12's
// Wine; 0 when not under Wine or when Wine does not say.
int wineMajorVersion();

// Under Wine with no window manager, a window's client area (the X window
// the viewer draws in) lies where the window was asked to be plus the frame
// that Windows counts around it. The frame and the least width below hold
// with 18-pixel captions, Wine 8's, which tests/wine.sh gives Wine 10 too
// (the i386 root runs Wine 8).
inline constexpr int wineFrameX = 4;
inline constexpr int wineFrameY = 23;
// Windows keeps a captioned window at least this wide (measured with Wine 8
// and freeglut's window style): a narrower GL window is widened to it, with
// the picture at its lower left.
inline constexpr size_t wineLeastGlWidth = 108;

// The GL window's width for a picture (or a size asked with -geometry) of
// `width` pixels.
size_t glWidthFor(size_t width);

// The part of the GL window's pixels `window` where a picture of `size` is
// drawn: all of them, or under Wine, where a narrow window is widened, its
// lower-left part of that size.
cv::Mat glPictureArea(const cv::Mat &window, cv::Size size);

// `count` menus, each on a cleared screen, as the viewer prints them; with
// the standing notes it prints on stderr below every menu, as they appear in
// the merged output.
std::string menus(size_t count, const std::vector<std::string> &notes = {});

// How often `part` occurs in `text`, overlaps included.
size_t countOf(const std::string &text, const std::string &part);

// The pixels in which `a` and `b` differ; all of them if sizes or types differ.
size_t differingPixels(const cv::Mat &a, const cv::Mat &b);

// Whether `picture` appears unchanged somewhere in `window`. Qt's window may
// be a little larger than the picture, so its exact position is not fixed.
bool containsExactly(const cv::Mat &window, const cv::Mat &picture);

// Waits until the OpenCV window shows `picture` whole and exact; on failure
// says what it showed instead.
::testing::AssertionResult openCvWindowShows(Display *dpy, const WindowInfo &window,
                                             const cv::Mat &picture);

// What the GL window shows for a picture before any conversion: glDrawPixels
// puts the buffer's first row at the bottom and reads each pixel's bytes as
// red, green, blue, so read back top row first it is the picture upside down
// with red and blue exchanged.
cv::Mat asDrawnUnconverted(const cv::Mat &picture);

// The file `ext` names (".jpg", ".png") as OpenCV encodes `pic` into it.
std::string encode(const char *ext, const cv::Mat &pic, const std::vector<int> &params = {});

// The names of the entries of `dir`.
std::set<std::string> entriesOf(const std::filesystem::path &dir);

// The windows' sizes and positions, for failure messages.
std::string describe(const std::vector<WindowInfo> &windows);

// Why the tests cannot run a program where this machine's OpenGL is hidden
// (tests/without_opengl.sh cannot make its namespace here), or "".
std::string whyOpenGlCannotBeHidden();

// Keys are typed by their X key symbols; these give the viewer's characters.
KeySym keySymOf(char key);

// A temporary tree <root>/_Data (the pictures), <root>/a/b (the viewer's
// working directory, so ../../_Data is the data folder) and <root>/xdg, a
// private Xvfb (or a compositor's Xwayland), and the viewer started in it
// with its two windows found.
class ViewerSession : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts `program`; with `mergeStderr` both streams go to stdout.txt in
    // the order written, which shows where a report lands among the menus.
    // Under Wine it runs with the private prefix and Wine's messages off.
    void launchProgram(const std::string &program, const std::vector<std::string> &args,
                       StdinKind stdinKind = StdinKind::DevNull, bool mergeStderr = false,
                       const std::vector<std::string> &environment = {});

    // Starts the viewer: the Linux one, or viewer.exe under Wine.
    void launch(const std::vector<std::string> &args, StdinKind stdinKind = StdinKind::DevNull,
                bool mergeStderr = false);

    // The viewer's exit status once it has exited within `timeout` (viewer
    // is then -1), as waitForExit gives it; nullopt if it is still running.
    // Under Wine, where the Unix status says SIGKILL, the exit code Windows
    // had for it: Wine kills a process whose Unix side outlives its Windows
    // side by half a second, which a loaded machine's exit work can take
    // (tests/windows/exit_watch.cpp).
    std::optional<int> viewerExit(Millis timeout);

    // The options that open the GL window at (glX, glY).
    static std::vector<std::string> glPosition();

    // Waits for both windows; the GL window is the one asked to be at
    // (wantX, wantY): there, or under Wine inside the frame Windows counts,
    // or under a compositor managed and inside the frame it put there.
    void waitForWindows(int wantX, int wantY, Millis timeout = appearTimeout);

    // Starts the viewer at glPosition() on the picture in _Data, whose
    // decoded pixels are `picture`, and waits until the GL window shows it
    // unconverted and the menus of the first paints are printed. With
    // `notes`, stderr is merged and each menu must be followed by them.
    void startViewer(const cv::Mat &picture, bool mergeStderr = false,
                     const std::vector<std::string> &notes = {});

    // The pixels of `win` once they equal `expected`, or at the timeout; of
    // the GL window, those of its picture area (glPictureArea).
    cv::Mat waitForPixels(const WindowInfo &win, const cv::Mat &expected,
                          Millis timeout = changeTimeout);

    // freeglut paints once the window is mapped, and again for an Expose
    // that reaches it in a later pass of its event loop, which happens now
    // and then; each paint prints the menu (and the standing `notes` below
    // it, in merged output). Waits for the first paint's whole menu and sets
    // startMenus (1, or 2 when the second paint is there already). More
    // would be a fault.
    void settleStart(Millis timeout = changeTimeout, const std::vector<std::string> &notes = {});

    // How many menus there are once `n` more have come since the start.
    size_t afterStart(size_t n) const { return startMenus + n; }

    // Standard output once it holds afterStart(n) whole menus (with the
    // standing `notes` below each), or at the timeout: a key's menus, or
    // those of the run at its exit. The counts are exact at the next such
    // event (a late extra menu is seen by the next key's count or at the
    // exit), but for one: the second start paint comes from an Expose sent
    // before the test saw the picture, so it is printed by the end of the
    // first key's pass at the latest, yet no event marks whether it came.
    // While startMenus is 1, one menu more is taken as that paint (startMenus
    // becomes 2); the caller's counts follow afterStart().
    std::string menusAfterStart(size_t n, Millis timeout = changeTimeout,
                                const std::vector<std::string> &notes = {});

    // Whether menusAfterStart(n) is those menus and nothing else.
    ::testing::AssertionResult printedOnlyMenus(size_t n, Millis timeout = changeTimeout,
                                                const std::vector<std::string> &notes = {});

    std::string stderrText() { return readFile((root / "stderr.txt").string()); }

    // Types a key on the console of a viewer started with StdinKind::OpenPipe.
    void typeConsoleKey();
    // The bytes typed there that nobody has read yet; -1 if not known.
    int unreadConsoleBytes() const;

    // Under Wine the GL window is activated first: Wine gives keys to the
    // active window and ignores X focus changes. Under a compositor the keys
    // go where its window manager has X's focus, as a user's do: its window
    // manager holds the focus (weston's puts back any other client's change),
    // and the pointer may not be moved (see clickHere).
    void press(char key) { pressKey(x.dpy, gl, keySymOf(key), underWine(), !compositor); }

    std::filesystem::path root, dataDir, workDir;
    // The Xvfb screen (WxHxDepth) and options of its own; a fixture may set
    // others before SetUp.
    std::string screen = "1280x1024x24";
    std::vector<std::string> xvfbOptions;
    // The compositor that runs the viewer through its Xwayland instead of a
    // bare Xvfb (screen then gives its output's size); a fixture may set it
    // before SetUp, which skips the test where it is not installed.
    std::optional<Compositor> compositor;
    XServer x;
    pid_t viewer = -1;
    // Under 64-bit Wine, exit_watch.exe waiting for the viewer, or -1.
    pid_t exitWatch = -1;
    // The writing end of the viewer's standard input (StdinKind::OpenPipe), or -1.
    int viewerStdin = -1;
    // The address-space limit the viewer is started with (ChildSetup); 0 for none.
    std::uint64_t viewerAddressSpace = 0;
    // What else the viewer is started with (ChildSetup): a standard stream
    // left closed, the display (x's unless set), more environment settings.
    // KELPO_TEST_NO_OPENGL=1 among them runs viewer.exe where Wine finds no
    // OpenGL: under 64-bit Wine through tests/without_opengl.sh (see
    // whyOpenGlCannotBeHidden), under 32-bit Wine as tests/wine32.sh does it.
    int closedStream = -1;
    std::optional<std::string> viewerDisplay;
    std::vector<std::string> viewerEnvironment;
    WindowInfo gl, cvWindow;
    size_t startMenus = 1; // menus printed by the paints at start
};

} // namespace e2e
