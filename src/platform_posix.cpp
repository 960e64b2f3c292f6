// The POSIX half of platform.h: Linux and other Unix systems with X11.
#include "platform.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::string systemError(const char *what) {
    return std::string(what) + ": " + strerror(errno);
}

bool writeAll(int fd, const unsigned char *bytes, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Flushes the folder holding `path` to disk, and with it the names in it.
// The file itself is in place and on disk already, so this is done as far as
// it can be: a folder that cannot be opened, or a file system that does not
// flush folders (EINVAL, ENOTSUP, ...), leaves nothing to do. Only an I/O
// error, after which a crash may lose the new name, is told.
std::string flushFolderOf(const char *path) {
    const char *slash = strrchr(path, '/');
    const std::string folder = slash == nullptr ? "." : std::string(path, slash + 1);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string problem;
    if (fsync(fd) != 0 && (errno == EIO || errno == ENOSPC || errno == EDQUOT)) {
        problem = systemError("flushing its folder to disk failed");
    }
    close(fd);
    return problem;
}

} // namespace

// ---- Console ----

// open() takes the lowest free number, so the streams are taken in order.
void openClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        }
    }
}

// POSIX streams never translate line ends.
void useBinaryConsoleOutput() {
}

void clearConsole() {
    fputs("\033[2J\033[H", stdout);
    fflush(stdout);
}

// A terminal whose foreground process group is another one stops a process
// of a background group that changes its settings (SIGTTOU) or reads it
// (SIGTTIN). tcgetpgrp fails on a terminal that is not the process's own
// controlling terminal, which stops nobody.
void waitForConsoleKey() {
    fflush(stdout);
    unsigned char key = 0;
    termios saved{};
    if (isatty(STDIN_FILENO)) {
        const pid_t foreground = tcgetpgrp(STDIN_FILENO);
        if (foreground != -1 && foreground != getpgrp()) {
            return;
        }
    }
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        (void)!read(STDIN_FILENO, &key, 1);
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        return;
    }
    (void)!read(STDIN_FILENO, &key, 1);
}

// ---- Window system ----

void prepareWindowSystem() {
}

// Xlib, under Qt and freeglut alike, takes the display from DISPLAY.
bool useDisplay(const char *name) {
    setenv("DISPLAY", name, 1);
    return true;
}

// ---- The picture file ----

PictureFile::~PictureFile() {
    if (handle >= 0) {
        close(static_cast<int>(handle));
    }
}

bool openPictureFile(const char *path, PictureFile *file, std::string *reason) {
    *file = PictureFile();
    // Non-blocking, so that opening a named pipe does not wait for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *reason = strerror(errno);
        return false;
    }
    struct stat info = {};
    if (fstat(fd, &info) != 0) {
        *reason = strerror(errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *reason = "not a regular file";
        close(fd);
        return false;
    }
    file->handle = fd;
    file->size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

// /proc/self/fd/N opens the file behind the descriptor; the path itself where
// /proc is missing.
std::string nameOfOpenFile(const PictureFile &file, const char *path) {
    const std::string name = "/proc/self/fd/" + std::to_string(file.handle);
    return access(name.c_str(), R_OK) == 0 ? name : std::string(path);
}

bool readPictureFile(const PictureFile &file, unsigned char *bytes, size_t size, size_t *got,
                     std::string *reason) {
    *got = 0;
    while (*got < size) {
        const ssize_t read = pread(static_cast<int>(file.handle), bytes + *got, size - *got,
                                   static_cast<off_t>(*got));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            *reason = strerror(errno);
            return false;
        }
        if (read == 0) {
            break;
        }
        *got += static_cast<size_t>(read);
    }
    return true;
}

// ---- Capturing stderr ----

// File descriptor 2 is pointed at an anonymous temporary file.
StderrCapture::StderrCapture() {
    fflush(stderr);
    savedStderr = dup(STDERR_FILENO);
    file = tmpfile();
    if (savedStderr >= 0 && file != nullptr) {
        dup2(fileno(file), STDERR_FILENO);
    }
}

bool StderrCapture::silent() const {
    fflush(stderr);
    struct stat info = {};
    return savedStderr >= 0 && file != nullptr && fstat(fileno(file), &info) == 0 &&
           info.st_size == 0;
}

StderrCapture::~StderrCapture() {
    fflush(stderr);
    if (savedStderr >= 0) {
        dup2(savedStderr, STDERR_FILENO);
        close(savedStderr);
    }
    if (file != nullptr) {
        fclose(file);
    }
}

// ---- Replacing a file ----

// A new file beside `path`, made with mode 0666 so that the system takes
// away what the umask (or the folder's default ACL) says, as for any new
// file; written and fsync'ed, then rename()d over `path`, which replaces it
// atomically; then the folder is fsync'ed, which puts the rename on disk.
std::string replaceFileWith(const char *path, const std::vector<unsigned char> &bytes,
                            std::string *warning) {
    std::string tempPath;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tempPath = std::string(path) + "." + std::to_string(getpid()) + "-" +
                   std::to_string(attempt) + ".tmp";
        fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return systemError("cannot create a temporary file");
    }
    std::string error;
    if (!writeAll(fd, bytes.data(), bytes.size())) {
        error = systemError("cannot write");
    } else if (fsync(fd) != 0) {
        error = systemError("cannot flush to disk");
    }
    if (close(fd) != 0 && error.empty()) {
        error = systemError("cannot write");
    }
    if (error.empty() && rename(tempPath.c_str(), path) != 0) {
        error = systemError("cannot replace the file");
    }
    if (!error.empty()) {
        unlink(tempPath.c_str());
        return error;
    }
    *warning = flushFolderOf(path);
    return "";
}
