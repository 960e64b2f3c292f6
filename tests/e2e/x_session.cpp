#include "x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace e2e {

namespace {

constexpr Millis pollPeriod(20);
constexpr Millis serverStartTimeout(30000);
constexpr Millis childStopTimeout(5000);

// Windows come and go under the test (the viewer quits, say); a request on a
// vanished window must fail quietly instead of ending the test process.
int ignoreXError(Display *, XErrorEvent *) {
    return 0;
}

// Run in a forked child: it dies with the test process, so a crashed or
// killed test never leaves an X server or a viewer behind.
void dieWithParent() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) {
        _exit(127);
    }
}

void redirect(int fd, const char *path, int flags) {
    const int opened = open(path, flags, 0644);
    if (opened < 0) {
        _exit(126);
    }
    dup2(opened, fd);
    close(opened);
}

// Run in a forked child: makes it the leader of a new session whose
// controlling terminal is a new pseudo-terminal, and returns in a child of
// it in a process group of its own, the terminal's background, with the
// terminal as standard input. The leader, in the foreground, only waits for
// that child and ends as it does (see StdinKind::BackgroundTerminal).
void continueInTheBackgroundOfATerminal() {
    int master = -1;
    int terminal = -1;
    if (setsid() < 0 || openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0 ||
        ioctl(terminal, TIOCSCTTY, 0) != 0) {
        _exit(125);
    }
    const pid_t child = fork();
    if (child < 0) {
        _exit(125);
    }
    if (child == 0) {
        dieWithParent();
        setpgid(0, 0);
        dup2(terminal, STDIN_FILENO);
        close(terminal);
        close(master);
        return;
    }
    close(terminal);
    int status = 0;
    if (waitpid(child, &status, WUNTRACED) != child) {
        _exit(125);
    }
    if (WIFSTOPPED(status)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        _exit(128 + WSTOPSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

std::vector<char *> argvOf(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    return argv;
}

// Reads the line Xvfb writes to its -displayfd pipe.
std::string readDisplayNumber(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + scaled(serverStartTimeout);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(pollPeriod.count())) <= 0) {
            continue;
        }
        char c = 0;
        if (read(fd, &c, 1) != 1) {
            break; // Xvfb exited without reporting a display
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    return "";
}

unsigned shiftOf(unsigned long mask) {
    unsigned shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

} // namespace

int timeScale() {
    static const int scale = [] {
        const char *setting = std::getenv("KELPO_TEST_TIME_SCALE");
        const int value = setting == nullptr ? 1 : std::atoi(setting);
        return value >= 1 ? value : 1;
    }();
    return scale;
}

Millis scaled(Millis period) {
    return period * timeScale();
}

bool waitUntil(const std::function<bool()> &done, Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(pollPeriod);
    }
    return true;
}

bool startXServer(XServer *server, const std::string &logPath, std::string *error,
                  const std::string &screen) {
    int fds[2];
    if (pipe(fds) != 0) {
        *error = "pipe failed";
        return false;
    }
    // -noreset: by default the server resets whenever its last client leaves,
    // and a client connecting during the reset is refused.
    std::vector<std::string> words = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                      "-screen",   "0",          screen,
                                      "-nolisten", "tcp",        "-noreset"};
    std::vector<char *> argv = argvOf(words);
    const pid_t pid = fork();
    if (pid == 0) {
        dieWithParent();
        close(fds[0]);
        redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
        redirect(STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        dup2(STDOUT_FILENO, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        *error = "fork failed";
        return false;
    }
    server->pid = pid;
    const std::string number = readDisplayNumber(fds[0]);
    close(fds[0]);
    if (number.empty()) {
        *error = "Xvfb reported no display (is it installed?), see " + logPath;
        stopXServer(server);
        return false;
    }
    server->display = ":" + number;
    XSetErrorHandler(ignoreXError);
    server->dpy = XOpenDisplay(server->display.c_str());
    if (server->dpy == nullptr) {
        *error = "cannot connect to Xvfb on " + server->display;
        stopXServer(server);
        return false;
    }
    return true;
}

void stopXServer(XServer *server) {
    if (server->dpy != nullptr) {
        XCloseDisplay(server->dpy);
        server->dpy = nullptr;
    }
    stopChild(&server->pid);
}

pid_t startChild(const ChildSetup &setup, int *stdinWriter) {
    std::vector<std::string> words = {setup.program};
    words.insert(words.end(), setup.args.begin(), setup.args.end());
    std::vector<char *> argv = argvOf(words);
    int stdinPipe[2] = {-1, -1};
    const bool stdinIsPipe =
        setup.stdinKind == StdinKind::ClosedPipe || setup.stdinKind == StdinKind::OpenPipe;
    // Close-on-exec, so that no other child holds the writing end open.
    if (stdinIsPipe && pipe2(stdinPipe, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dieWithParent();
        if (stdinIsPipe) {
            dup2(stdinPipe[0], STDIN_FILENO);
            close(stdinPipe[0]);
            close(stdinPipe[1]);
        } else if (setup.stdinKind == StdinKind::BackgroundTerminal) {
            continueInTheBackgroundOfATerminal();
        } else {
            redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
        }
        redirect(STDOUT_FILENO, setup.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        redirect(STDERR_FILENO, setup.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        if (setup.closedStream >= 0) {
            close(setup.closedStream);
        }
        if (chdir(setup.workDir.c_str()) != 0) {
            _exit(126);
        }
        if (setup.display.empty()) {
            unsetenv("DISPLAY");
        } else {
            setenv("DISPLAY", setup.display.c_str(), 1);
        }
        setenv("XDG_RUNTIME_DIR", setup.runtimeDir.c_str(), 1);
        // Mesa's shader cache goes to the test's folder, not the user's home.
        setenv("XDG_CACHE_HOME", setup.runtimeDir.c_str(), 1);
        // The viewer's Qt window must go to the same X server as its GL window.
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("WAYLAND_DISPLAY");
        for (const std::string &setting : setup.environment) {
            const size_t equals = setting.find('=');
            setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
        if (setup.addressSpace != 0) {
            const rlimit limit{static_cast<rlim_t>(setup.addressSpace),
                               static_cast<rlim_t>(setup.addressSpace)};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                _exit(126);
            }
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (stdinIsPipe) {
        close(stdinPipe[0]);
    }
    if (setup.stdinKind == StdinKind::OpenPipe && stdinWriter != nullptr) {
        *stdinWriter = stdinPipe[1];
    } else if (stdinIsPipe) {
        // Closing the write end at once: the child sees end of file.
        close(stdinPipe[1]);
    }
    return pid;
}

std::optional<int> waitForExit(pid_t *pid, Millis timeout) {
    if (*pid <= 0) {
        return std::nullopt;
    }
    int status = 0;
    pid_t reaped = 0;
    waitUntil([&] { return (reaped = waitpid(*pid, &status, WNOHANG)) != 0; }, timeout);
    if (reaped != *pid) {
        return std::nullopt;
    }
    *pid = -1;
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // Killed by a signal: report it the way a shell does, e.g. 139 for SIGSEGV.
    return 128 + WTERMSIG(status);
}

void stopChild(pid_t *pid) {
    if (*pid <= 0) {
        return;
    }
    kill(*pid, SIGTERM);
    if (!waitForExit(pid, childStopTimeout) && *pid > 0) {
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
    }
    *pid = -1;
}

bool isRunning(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    // WNOWAIT leaves an exited child to be reaped by waitForExit().
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

std::vector<WindowInfo> findWindows(Display *dpy, const std::string &title) {
    std::vector<WindowInfo> found;
    const Window root = DefaultRootWindow(dpy);
    Window rootReturn = 0, parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy, root, &rootReturn, &parent, &children, &count) == 0) {
        return found;
    }
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(dpy, children[i], &attrs) == 0 || attrs.map_state != IsViewable) {
            continue;
        }
        char *name = nullptr;
        if (XFetchName(dpy, children[i], &name) == 0 || name == nullptr) {
            continue;
        }
        const bool match = title == name;
        XFree(name);
        WindowInfo info;
        Window child = 0;
        if (!match ||
            !XTranslateCoordinates(dpy, children[i], root, 0, 0, &info.x, &info.y, &child)) {
            continue;
        }
        info.id = children[i];
        info.width = static_cast<size_t>(attrs.width);
        info.height = static_cast<size_t>(attrs.height);
        found.push_back(info);
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

cv::Mat readWindowArea(Display *dpy, Window win, int x, int y, int width, int height) {
    XImage *image = XGetImage(dpy, win, x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return cv::Mat();
    }
    const unsigned redShift = shiftOf(image->red_mask);
    const unsigned greenShift = shiftOf(image->green_mask);
    const unsigned blueShift = shiftOf(image->blue_mask);
    cv::Mat pixels(height, width, CV_8UC3);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const unsigned long p = XGetPixel(image, col, row);
            pixels.at<cv::Vec3b>(row, col) =
                cv::Vec3b(static_cast<uchar>((p & image->blue_mask) >> blueShift),
                          static_cast<uchar>((p & image->green_mask) >> greenShift),
                          static_cast<uchar>((p & image->red_mask) >> redShift));
        }
    }
    XDestroyImage(image);
    return pixels;
}

cv::Mat grabWindow(Display *dpy, const WindowInfo &win) {
    // The window's size now: Qt resizes its window after showing it.
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(dpy, win.id, &attrs) == 0) {
        return cv::Mat();
    }
    return readWindowArea(dpy, win.id, 0, 0, attrs.width, attrs.height);
}

void pressKey(Display *dpy, const WindowInfo &win, unsigned long sym, bool activateFirst) {
    // With no window manager the server sends keys to the focus window; the
    // pointer goes there too so that a focus reverting to PointerRoot still
    // lands on the same window.
    XTestFakeMotionEvent(dpy, -1, win.x + static_cast<int>(win.width / 2),
                         win.y + static_cast<int>(win.height / 2), CurrentTime);
    if (activateFirst) {
        // Sent before the key events, so the window handles it first. A click
        // would activate the window too, but makes it repaint.
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = win.id;
        message.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        message.xclient.format = 32;
        message.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_TAKE_FOCUS", False));
        message.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, win.id, False, NoEventMask, &message);
    }
    XSetInputFocus(dpy, win.id, RevertToPointerRoot, CurrentTime);
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    const bool shift = XkbKeycodeToKeysym(dpy, code, 0, 0) != sym;
    const KeyCode shiftCode = XKeysymToKeycode(dpy, XK_Shift_L);
    if (shift) {
        XTestFakeKeyEvent(dpy, shiftCode, True, CurrentTime);
    }
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (shift) {
        XTestFakeKeyEvent(dpy, shiftCode, False, CurrentTime);
    }
    XSync(dpy, False);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace e2e
