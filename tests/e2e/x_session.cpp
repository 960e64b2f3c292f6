#include "x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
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
                  const std::string &screen, const std::vector<std::string> &options) {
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
    words.insert(words.end(), options.begin(), options.end());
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
    // Taken before the server ends: what it started would then belong to
    // another parent.
    const auto below = server->pid > 0 ? descendantsOf(server->pid)
                                       : std::vector<std::pair<pid_t, unsigned long long>>();
    stopChild(&server->pid);
    endProcesses(below);
    server->waylandDisplay.clear();
}

namespace {

struct ProcessState {
    pid_t parent = 0;
    char state = 0;
    unsigned long long started = 0; // clock ticks after boot
};

// Fields 3, 4 and 22 of /proc/PID/stat; nullopt once the process is gone.
std::optional<ProcessState> processState(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command, field 2, is in parentheses and may hold any character.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(end + 1));
    ProcessState process;
    std::string skipped;
    fields >> process.state >> process.parent;
    for (int field = 5; field < 22; ++field) {
        fields >> skipped;
    }
    fields >> process.started;
    if (!fields) {
        return std::nullopt;
    }
    return process;
}

// Whether `pid` is still the process that started at `started`, and not yet
// ended (a zombie has).
bool stillRuns(pid_t pid, unsigned long long started) {
    const std::optional<ProcessState> process = processState(pid);
    return process && process->started == started && process->state != 'Z' && process->state != 'X';
}

} // namespace

std::vector<std::pair<pid_t, unsigned long long>> descendantsOf(pid_t pid) {
    std::vector<std::pair<pid_t, pid_t>> parents; // (process, parent) of every process
    std::vector<unsigned long long> starts;
    if (DIR *proc = opendir("/proc")) {
        while (const dirent *entry = readdir(proc)) {
            const pid_t each = static_cast<pid_t>(std::atoi(entry->d_name));
            if (each <= 0) {
                continue;
            }
            if (const std::optional<ProcessState> process = processState(each)) {
                parents.emplace_back(each, process->parent);
                starts.push_back(process->started);
            }
        }
        closedir(proc);
    }
    std::vector<std::pair<pid_t, unsigned long long>> below;
    std::vector<pid_t> frontier = {pid};
    while (!frontier.empty()) {
        const pid_t parent = frontier.back();
        frontier.pop_back();
        for (size_t i = 0; i < parents.size(); ++i) {
            if (parents[i].second == parent) {
                below.emplace_back(parents[i].first, starts[i]);
                frontier.push_back(parents[i].first);
            }
        }
    }
    return below;
}

void endProcesses(const std::vector<std::pair<pid_t, unsigned long long>> &below) {
    const auto running = [&] {
        return std::any_of(below.begin(), below.end(),
                           [](const auto &p) { return stillRuns(p.first, p.second); });
    };
    for (const auto &[pid, started] : below) {
        if (stillRuns(pid, started)) {
            kill(pid, SIGTERM);
        }
    }
    if (!waitUntil([&] { return !running(); }, childStopTimeout)) {
        for (const auto &[pid, started] : below) {
            if (stillRuns(pid, started)) {
                kill(pid, SIGKILL);
            }
        }
    }
}

bool onPath(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) {
            continue;
        }
        folder += '/';
        folder += program;
        if (access(folder.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::string whyNotHere(Compositor compositor) {
    const std::string name = nameOf(compositor);
    if (!onPath(name)) {
        return name + " is not installed (no " + name + " on PATH)" +
               (compositor == Compositor::Labwc ? "; Debian packages it from Debian 13 on" : "");
    }
    if (!onPath("Xwayland")) {
        return "Xwayland is not installed (no Xwayland on PATH), which " + name +
               " runs X programs with";
    }
    return "";
}

namespace {

constexpr Millis compositorStartTimeout(30000);

// Forks and execs a compositor: its output to `logPath`, the settings of
// `environment` made (NAME=VALUE) or removed (NAME alone). It is a child
// subreaper, so what its children start and leave (a double fork) stays
// below it, where stopXServer finds it; and it dies with the test process.
pid_t startCompositorProcess(std::vector<std::string> words,
                             const std::vector<std::string> &environment,
                             const std::string &logPath) {
    std::vector<char *> argv = argvOf(words);
    const pid_t pid = fork();
    if (pid == 0) {
        dieWithParent();
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // A process group of its own: a terminal's Ctrl-C goes to CTest's.
        setpgid(0, 0);
        redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
        redirect(STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        dup2(STDOUT_FILENO, STDERR_FILENO);
        for (const std::string &setting : environment) {
            const size_t equals = setting.find('=');
            if (equals == std::string::npos) {
                unsetenv(setting.c_str());
            } else {
                setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
            }
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The last lines of a log, for a failure message.
std::string tailOf(const std::string &path) {
    const std::string text = readFile(path);
    const size_t from = text.size() > 1500 ? text.size() - 1500 : 0;
    return "\n--- " + path + " ---\n" + text.substr(from);
}

// The display weston's log says its Xwayland listens on:
// "xserver listening on display :N" (weston 10 and 14); "" until then.
std::string westonDisplay(const std::string &logPath) {
    const std::string log = readFile(logPath);
    const std::string mark = "listening on display :";
    const size_t at = log.find(mark);
    if (at == std::string::npos) {
        return "";
    }
    const size_t digits = at + mark.size();
    const size_t end = log.find_first_not_of("0123456789", digits);
    if (end == digits || end == std::string::npos) {
        return "";
    }
    return ":" + log.substr(digits, end - digits);
}

// Starts weston; its backend and renderer options are spelled
// --backend=headless --renderer=pixman from weston 12 on (Debian 13 has 14)
// and --backend=headless-backend.so --use-pixman before (Debian 12 has 10):
// the first form, and where weston refuses it the second.
bool startWeston(XServer *server, const std::string &runtimeDir, const std::string &workDir,
                 int width, int height, std::string *error) {
    // weston 10 binds Xwayland's socket in /tmp/.X11-unix, as an X server
    // does, but does not make the folder as they do (without it, weston
    // crashes): it is made as Xvfb would make it.
    if (access("/tmp/.X11-unix", F_OK) != 0 && mkdir("/tmp/.X11-unix", 01777) == 0) {
        chmod("/tmp/.X11-unix", 01777);
    }
    const std::vector<std::vector<std::string>> spellings = {
        {"--backend=headless", "--renderer=pixman"},
        {"--backend=headless-backend.so", "--use-pixman"}};
    const std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + runtimeDir, "DISPLAY",
                                                  "WAYLAND_DISPLAY", "WAYLAND_SOCKET"};
    std::string refusals;
    // weston picks Xwayland's display number itself and gives up when another
    // server started beside it took that number first: then it is started
    // again, a few times.
    int raceRetries = 5;
    size_t i = 0;
    while (i < spellings.size()) {
        const std::string log = workDir + "/weston-" + std::to_string(i) + ".log";
        const std::string output = workDir + "/weston-" + std::to_string(i) + ".out";
        std::vector<std::string> words = {"weston"};
        words.insert(words.end(), spellings[i].begin(), spellings[i].end());
        for (const std::string &option :
             {"--width=" + std::to_string(width), "--height=" + std::to_string(height),
              std::string("--xwayland"), std::string("--socket=wayland-kelpo"),
              std::string("--no-config"), "--log=" + log}) {
            words.push_back(option);
        }
        server->pid = startCompositorProcess(words, environment, output);
        if (server->pid < 0) {
            *error = "fork failed";
            return false;
        }
        std::string display;
        waitUntil(
            [&] {
                display = westonDisplay(log);
                return !display.empty() || !isRunning(server->pid);
            },
            compositorStartTimeout);
        if (!display.empty()) {
            server->display = display;
            server->waylandDisplay = "wayland-kelpo";
            return true;
        }
        if (isRunning(server->pid)) {
            *error = "weston named no Xwayland display within its start time" + tailOf(log) +
                     tailOf(output);
            return false;
        }
        stopXServer(server); // reaps it, and ends what it left
        if (readFile(log).find("Address already in use") != std::string::npos &&
            raceRetries-- > 0) {
            std::this_thread::sleep_for(Millis(50 + 100 * (getpid() % 5)));
            continue;
        }
        refusals += tailOf(log) + tailOf(output);
        ++i;
    }
    *error = "weston refused both spellings of its headless options" + refusals;
    return false;
}

// Starts labwc on wlroots' headless backend with the pixman renderer, an
// empty configuration folder of the test's (labwc's own defaults: Alt+F4
// closes a window) and a startup command that writes the DISPLAY and
// WAYLAND_DISPLAY labwc gives the programs it starts.
bool startLabwc(XServer *server, const std::string &runtimeDir, const std::string &workDir,
                std::string *error) {
    const std::string config = workDir + "/labwc-config";
    const std::string found = workDir + "/labwc-environment";
    if (mkdir(config.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + config;
        return false;
    }
    // labwc splits its startup command as a shell does, but runs no shell.
    if (found.find('\'') != std::string::npos) {
        *error = "the test folder's name holds a quote: " + workDir;
        return false;
    }
    const std::string startup =
        "sh -c 'printenv DISPLAY WAYLAND_DISPLAY >\"$0.new\" && mv \"$0.new\" \"$0\"' '" + found +
        "'";
    const std::string output = workDir + "/labwc.log";
    server->pid = startCompositorProcess({"labwc", "--config-dir", config, "--startup", startup},
                                         {"XDG_RUNTIME_DIR=" + runtimeDir,
                                          "XDG_CONFIG_HOME=" + config, "WLR_BACKENDS=headless",
                                          "WLR_RENDERER=pixman", "WLR_HEADLESS_OUTPUTS=1",
                                          "DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"},
                                         output);
    if (server->pid < 0) {
        *error = "fork failed";
        return false;
    }
    std::string lines;
    waitUntil(
        [&] {
            lines = readFile(found);
            return !lines.empty() || !isRunning(server->pid);
        },
        compositorStartTimeout);
    std::istringstream in(lines);
    std::getline(in, server->display);
    std::getline(in, server->waylandDisplay);
    if (server->display.empty() || server->waylandDisplay.empty()) {
        *error = std::string("labwc ") + (isRunning(server->pid) ? "gave" : "ended, giving") +
                 " its startup command no DISPLAY and WAYLAND_DISPLAY (got '" + lines + "')" +
                 tailOf(output);
        return false;
    }
    return true;
}

} // namespace

bool startCompositor(Compositor compositor, XServer *server, const std::string &runtimeDir,
                     const std::string &workDir, int width, int height, std::string *error) {
    const bool started = compositor == Compositor::Weston
                             ? startWeston(server, runtimeDir, workDir, width, height, error)
                             : startLabwc(server, runtimeDir, workDir, error);
    if (!started) {
        stopXServer(server);
        return false;
    }
    XSetErrorHandler(ignoreXError);
    // Both start Xwayland when its first client connects: this one.
    server->dpy = XOpenDisplay(server->display.c_str());
    if (server->dpy == nullptr) {
        *error = std::string("cannot connect to the Xwayland of ") + nameOf(compositor) + " on " +
                 server->display;
        stopXServer(server);
        return false;
    }
    return true;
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

namespace {

bool hasProperty(Display *dpy, Window win, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char *data = nullptr;
    const bool read = XGetWindowProperty(dpy, win, property, 0, 0, False, AnyPropertyType, &type,
                                         &format, &count, &left, &data) == Success;
    if (data != nullptr) {
        XFree(data);
    }
    return read && type != 0;
}

// The window at or below `win` (`depth` levels at most) that a window
// manager manages, as xprop and xwininfo find a frame's client: the first
// with WM_STATE; 0 if none.
Window managedWindowIn(Display *dpy, Window win, Atom wmState, int depth) {
    if (hasProperty(dpy, win, wmState)) {
        return win;
    }
    Window rootReturn = 0, parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    if (depth == 0 || XQueryTree(dpy, win, &rootReturn, &parent, &children, &count) == 0) {
        return 0;
    }
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        found = managedWindowIn(dpy, children[i], wmState, depth - 1);
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// The atoms of a property of type ATOM; empty if it is not there.
std::vector<Atom> atomsOf(Display *dpy, Window win, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char *data = nullptr;
    std::vector<Atom> atoms;
    if (XGetWindowProperty(dpy, win, property, 0, 64, False, XA_ATOM, &type, &format, &count, &left,
                           &data) == Success &&
        data != nullptr && format == 32) {
        // Xlib hands 32-bit items out as longs.
        const auto *items = reinterpret_cast<const unsigned long *>(data);
        atoms.assign(items, items + count);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return atoms;
}

} // namespace

std::vector<WindowInfo> findWindows(Display *dpy, const std::string &title) {
    std::vector<WindowInfo> found;
    const Window root = DefaultRootWindow(dpy);
    const Atom wmState = XInternAtom(dpy, "WM_STATE", False);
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
        // With no window manager, the top-level window is the client; a
        // manager's frame holds it (the frame may carry the title too:
        // mutter's do), or a manager that draws frames itself marks the
        // top-level window as managed.
        const Window managed = managedWindowIn(dpy, children[i], wmState, 2);
        const Window client = managed != 0 ? managed : children[i];
        if (client != children[i] &&
            (XGetWindowAttributes(dpy, client, &attrs) == 0 || attrs.map_state != IsViewable)) {
            continue;
        }
        char *name = nullptr;
        if (XFetchName(dpy, client, &name) == 0 || name == nullptr) {
            continue;
        }
        const bool match = title == name;
        XFree(name);
        WindowInfo info;
        Window child = 0;
        if (!match || !XTranslateCoordinates(dpy, client, root, 0, 0, &info.x, &info.y, &child)) {
            continue;
        }
        info.id = client;
        info.frame = children[i];
        info.managed = managed != 0;
        info.width = static_cast<size_t>(attrs.width);
        info.height = static_cast<size_t>(attrs.height);
        found.push_back(info);
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

std::vector<MadeWindow> windowsMadeSince(Display *dpy, int eventType) {
    std::vector<MadeWindow> made;
    XSync(dpy, False);
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type != eventType) {
            continue;
        }
        const Window win = eventType == MapNotify ? event.xmap.window : event.xcreatewindow.window;
        std::ostringstream text;
        text << "window 0x" << std::hex << win << std::dec;
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(dpy, win, &attrs) == 0) {
            made.push_back({text.str() + " (gone)", ""});
            continue;
        }
        char *name = nullptr;
        if (XFetchName(dpy, win, &name) != 0 && name != nullptr) {
            text << " \"" << name << '"';
            XFree(name);
        }
        XClassHint hint{};
        std::string program;
        if (XGetClassHint(dpy, win, &hint) != 0) {
            program = hint.res_name != nullptr ? hint.res_name : "";
            text << " class " << program << '/'
                 << (hint.res_class != nullptr ? hint.res_class : "");
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        text << ' ' << attrs.width << 'x' << attrs.height << '+' << attrs.x << '+' << attrs.y
             << (attrs.override_redirect ? " override-redirect" : "") << " pid "
             << windowPid(dpy, win);
        made.push_back({text.str(), program});
    }
    return made;
}

long windowPid(Display *dpy, Window win) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char *data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &left, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
        pid = *reinterpret_cast<const long *>(data);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return pid;
}

bool shownFocused(Display *dpy, Window win) {
    const std::vector<Atom> state = atomsOf(dpy, win, XInternAtom(dpy, "_NET_WM_STATE", False));
    const Atom focused = XInternAtom(dpy, "_NET_WM_STATE_FOCUSED", False);
    return std::find(state.begin(), state.end(), focused) != state.end();
}

void askToActivate(Display *dpy, Window win) {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = win;
    message.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = 2; // the request comes from a pager, as a user's click
    message.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, DefaultRootWindow(dpy), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &message);
    XSync(dpy, False);
}

void clickHere(Display *dpy) {
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
}

std::pair<int, int> pointerPosition(Display *dpy) {
    Window root = 0, child = 0;
    int x = 0, y = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &winX, &winY, &mask);
    return {x, y};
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

void pressKey(Display *dpy, const WindowInfo &win, unsigned long sym, bool activateFirst,
              bool takeFocus) {
    // With no window manager the server sends keys to the focus window; the
    // pointer goes there too so that a focus reverting to PointerRoot still
    // lands on the same window.
    if (takeFocus) {
        XTestFakeMotionEvent(dpy, -1, win.x + static_cast<int>(win.width / 2),
                             win.y + static_cast<int>(win.height / 2), CurrentTime);
    }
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
    if (takeFocus) {
        XSetInputFocus(dpy, win.id, RevertToPointerRoot, CurrentTime);
    }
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
    std::string text;
    // A file may go while it is read: /proc/PID/stat of a process that ends
    // then fails with ESRCH, which the stream throws. It reads as what came.
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure &) {
    }
    return text;
}

} // namespace e2e
