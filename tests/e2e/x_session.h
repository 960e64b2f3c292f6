// A small harness for driving the real viewer: a private Xvfb, or a headless
// desktop compositor serving Xwayland, the viewer as a child process, the
// top-level windows (framed or not), real key events and window pixels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <opencv2/core.hpp>

namespace e2e {

using Millis = std::chrono::milliseconds;

// The factor by which the waits are longer on a slow machine: the
// environment variable KELPO_TEST_TIME_SCALE, which CTest sets under an
// emulator (qemu-user runs every instruction several times slower); 1 if unset.
int timeScale();

// `period` times timeScale().
Millis scaled(Millis period);

// Calls `done` every few milliseconds until it returns true or `timeout`,
// scaled(), has passed; returns the last result.
bool waitUntil(const std::function<bool()> &done, Millis timeout);

struct XServer {
    pid_t pid = -1;      // Xvfb's, or the compositor's that serves Xwayland
    std::string display; // ":N"
    Display *dpy = nullptr;
    // The compositor's Wayland socket (a name in its XDG_RUNTIME_DIR); empty on Xvfb.
    std::string waylandDisplay;
};

// Starts Xvfb on a free display (it reports the number through -displayfd)
// with a screen of `screen` (WxHxDepth) and `options` of its own (such as
// "-extension", "GLX") and connects to it. Xvfb's own messages go to
// `logPath`.
bool startXServer(XServer *server, const std::string &logPath, std::string *error,
                  const std::string &screen = "1280x1024x24",
                  const std::vector<std::string> &options = {});
// Disconnects and ends the server with every process it started (a
// compositor's Xwayland and helpers).
void stopXServer(XServer *server);

// The desktop compositors the viewer is tried under, through Xwayland:
// weston (Debian 12 and 13) and labwc (Debian 13, Raspberry Pi OS's desktop).
enum class Compositor { Weston, Labwc };

inline const char *nameOf(Compositor compositor) {
    return compositor == Compositor::Weston ? "weston" : "labwc";
}

inline void PrintTo(Compositor compositor, std::ostream *out) {
    *out << nameOf(compositor);
}

// Whether a program of that name is in a folder of PATH and can be run.
bool onPath(const std::string &program);

// Why `compositor` cannot run here, naming the program missing from PATH; ""
// when it can.
std::string whyNotHere(Compositor compositor);

// Starts `compositor` headless (no input devices, pixman rendering) with
// Xwayland, its Wayland socket in `runtimeDir` (private: mode 0700), its
// configuration and logs in `workDir`, with an output of `width` x `height`
// where the compositor lets the size be chosen (labwc's headless output is
// 1280x720); reads the X display it serves from it (weston's log, the
// environment labwc gives the programs it starts) and connects there.
// server->pid is the compositor's: stopXServer() ends it by it, with all it
// started.
bool startCompositor(Compositor compositor, XServer *server, const std::string &runtimeDir,
                     const std::string &workDir, int width, int height, std::string *error);

// The processes below `pid` (its children, theirs, ...) as the kernel shows
// them now, each with its start time.
std::vector<std::pair<pid_t, unsigned long long>> descendantsOf(pid_t pid);

// Ends each of `processes` (SIGTERM, then SIGKILL for those still running
// after a while) by its id, only while that id is still the same process.
void endProcesses(const std::vector<std::pair<pid_t, unsigned long long>> &processes);

// What the child's standard input is. BackgroundTerminal: a pseudo-terminal
// that is the child's controlling terminal, with the child in a background
// process group of it, as a shell's `program &` runs it. The pid startChild
// returns is then that of the session's leader, which stays in the
// foreground and ends as the child does: with its exit status, or, where job
// control stopped the child (killed then), with 128 + the stopping signal.
// OpenPipe: a pipe whose writing end the test holds (startChild hands it
// out), so that it types a key on the console by writing a byte.
enum class StdinKind { DevNull, ClosedPipe, BackgroundTerminal, OpenPipe };

inline void PrintTo(StdinKind kind, std::ostream *out) {
    *out << (kind == StdinKind::DevNull              ? "stdin from /dev/null"
             : kind == StdinKind::ClosedPipe         ? "stdin a closed pipe"
             : kind == StdinKind::BackgroundTerminal ? "stdin a terminal, in its background"
                                                     : "stdin a pipe the test writes to");
}

struct ChildSetup {
    std::string program;
    std::vector<std::string> args; // without the program name
    std::string workDir;
    std::string display;    // DISPLAY; unset if empty
    std::string runtimeDir; // XDG_RUNTIME_DIR, private to the child
    std::string stdoutPath;
    std::string stderrPath;
    StdinKind stdinKind = StdinKind::DevNull;
    // A standard descriptor (0, 1 or 2) the child starts with closed; -1 for none.
    int closedStream = -1;
    std::vector<std::string> environment; // more NAME=VALUE settings
    // The child's address-space limit (RLIMIT_AS, soft and hard: Wine raises
    // a soft limit to the hard one) in bytes; 0 for none.
    std::uint64_t addressSpace = 0;
};

// Forks and execs the program (found on PATH if `program` has no slash); it
// is killed if the test process dies. For StdinKind::OpenPipe, `stdinWriter`
// gets the pipe's writing end, which the caller closes.
pid_t startChild(const ChildSetup &setup, int *stdinWriter = nullptr);

// The exit status once the child has exited normally within `timeout`
// (pid is then set to -1); nullopt if it is still running or was killed.
std::optional<int> waitForExit(pid_t *pid, Millis timeout);

// Terminates a still running child and reaps it; no-op for pid -1.
void stopChild(pid_t *pid);

bool isRunning(pid_t pid);

struct WindowInfo {
    Window id = 0;
    int x = 0; // position of the client area on the root window
    int y = 0;
    size_t width = 0;
    size_t height = 0;
    // The top-level window that holds it: a window manager's frame, or the
    // window itself where none reparents it (no manager, or one that draws
    // its frames outside X, as a Wayland compositor may).
    Window frame = 0;
    // Whether a window manager manages it (it set the window's WM_STATE).
    bool managed = false;
};

// The mapped client windows whose title is `title`: the top-level windows,
// or where a window manager runs, the windows it manages (ICCCM's WM_STATE),
// whether it put them in frames or not, and whatever title a frame carries.
std::vector<WindowInfo> findWindows(Display *dpy, const std::string &title);

// A window the X server reported made: its title, class, size and process
// in words, and the program its class names ("" where it has none or is gone).
struct MadeWindow {
    std::string description;
    std::string program;
};

// Takes the root's pending events and describes each window that one of
// type `eventType` (CreateNotify, MapNotify) names, while it may still
// exist. Needs SubstructureNotifyMask selected on the root.
std::vector<MadeWindow> windowsMadeSince(Display *dpy, int eventType);

// The process id a window carries (_NET_WM_PID), 0 if none.
long windowPid(Display *dpy, Window win);

// Whether the window manager shows `win` as the focused one
// (_NET_WM_STATE_FOCUSED, which labwc and mutter set).
bool shownFocused(Display *dpy, Window win);

// Asks the window manager to activate `win` (_NET_ACTIVE_WINDOW, as a pager
// does), which gives it the compositor's keyboard.
void askToActivate(Display *dpy, Window win);

// Clicks button 1 of the real pointer (XTest) where the pointer is, without
// moving it: under weston headless, which has no pointer device, Xwayland 22
// crashes on the first XTest motion or XWarpPointer.
void clickHere(Display *dpy);

// The area of window `win` at (x, y) as 8-bit BGR, top row first; empty if
// it cannot be read (the window is gone or not yet mapped).
cv::Mat readWindowArea(Display *dpy, Window win, int x, int y, int width, int height);

// The window's pixels at its current size as 8-bit BGR, top row first; empty
// if it cannot be read.
cv::Mat grabWindow(Display *dpy, const WindowInfo &win);

// Moves the pointer over `win`, gives it the focus and types `sym` on the
// real keyboard (with Shift where the key symbol needs it); with
// `takeFocus` false it only types, to the window a window manager focused
// (or with X's focus PointerRoot, the one under the pointer). With `activateFirst` it first sends
// the window the WM_TAKE_FOCUS message with which a window manager activates a window, for programs
// that give keys to the window they hold active and ignore plain X focus changes (Wine's).
void pressKey(Display *dpy, const WindowInfo &win, unsigned long sym, bool activateFirst = false,
              bool takeFocus = true);

// Where the pointer is on the root window.
std::pair<int, int> pointerPosition(Display *dpy);

std::string readFile(const std::string &path);

} // namespace e2e
