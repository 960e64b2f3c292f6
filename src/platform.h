// What differs between operating systems: the console, reading the picture
// file, capturing what libraries print on stderr, replacing a file whole and
// the window system's start. One implementation per system sits beside this
// header (platform_posix.cpp, platform_windows.cpp); the build takes one, and
// the rest of the program calls only what is declared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// ---- Console ----

// Opens on the null device whichever of standard input, output and error is
// closed, so that no file the program opens takes its number (and with it
// what is written to that stream, or what a library captures there).
void openClosedStandardStreams();

// Standard output and error carry the bytes as written: no line-end
// translation, so the menu is the same bytes on every system.
void useBinaryConsoleOutput();

// Clears the console and puts the cursor at its top. Where output is not a
// console that can be cleared directly, writes the ANSI erase-display and
// cursor-home sequence instead. Flushes standard output.
void clearConsole();

// Waits for one key press on the console before the program ends on a fatal
// condition: without echo when the console is the input; otherwise it reads
// at most one byte, so a pipeline or a closed stdin never hangs the program.
// A program in the background of its terminal (a shell's `viewer &`) cannot
// read it: it does not wait, rather than being stopped for trying.
void waitForConsoleKey();

// ---- Window system ----

// Readies the process for GLUT's initialisation.
void prepareWindowSystem();

// Makes `name` the X display that every window of the process opens on, the
// OpenCV window's too (it takes it from the environment), and returns true.
// Where windows do not go to an X display (Windows: they go to its desktop),
// the name has no use: returns false.
bool useDisplay(const char *name);

// ---- The picture file ----

// A picture file opened for reading. It is closed when it goes; a move hands
// the open file over.
struct PictureFile {
    std::intptr_t handle = -1; // the system's handle of the open file
    std::uint64_t size = 0;    // in bytes when opened, 64-bit on every system

    PictureFile() = default;
    ~PictureFile();
    PictureFile(PictureFile &&other) noexcept { swap(other); }
    PictureFile &operator=(PictureFile &&other) noexcept {
        swap(other);
        return *this;
    }
    PictureFile(const PictureFile &) = delete;
    PictureFile &operator=(const PictureFile &) = delete;

    // What a move does: the other then holds what this held, and closes it.
    void swap(PictureFile &other) noexcept {
        std::swap(handle, other.handle);
        std::swap(size, other.size);
    }
};

// Opens `path` for reading without waiting on anything (a named pipe has no
// writer) and refuses what is not a regular file. On failure returns false
// with `reason` set, and `file` holds nothing.
bool openPictureFile(const char *path, PictureFile *file, std::string *reason);

// A name under which a library opens the very file that `file` holds open,
// so that no other file put at `path` meanwhile is read.
std::string nameOfOpenFile(const PictureFile &file, const char *path);

// Reads the first `size` bytes of an open file into `bytes` and sets `got`
// to the count read: fewer where the file now ends before (it was cut short
// since it was opened). On a read error returns false with `reason` set.
bool readPictureFile(const PictureFile &file, unsigned char *bytes, size_t size, size_t *got,
                     std::string *reason);

// ---- Capturing stderr ----

// While it lives, whatever is written to stderr goes to a temporary file
// instead, so that the decoders' own warnings and errors do not reach the
// console. It begins when made and restores stderr when it goes.
struct StderrCapture {
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Whether nothing was written since the capture began; false when the
    // capture could not be set up, as then it is not known.
    bool silent() const;

    int savedStderr = -1;      // the original stderr, to restore
    std::FILE *file = nullptr; // where stderr goes meanwhile
};

// ---- Replacing a file ----

// Writes `bytes` to a new file beside `path`, which gets the mode and
// permissions any new file gets there, flushes it to disk and puts it in the
// place of `path` in one step, so that `path` always holds either its
// previous content or the new bytes, whole. Returns an empty string once
// `path` holds the new bytes, which are then on disk. Otherwise returns a
// short reason: the bytes could not be written or put in place, `path` is
// untouched and no temporary file is left.
// Where the system leaves it to the program to put the new name on disk
// (POSIX), the folder is flushed too, as far as it can be: a folder the
// program cannot open (no read permission) or a file system that does not
// flush folders (EINVAL and the like) leaves that step undone, and the save
// is done all the same. Only an I/O error from that flush sets `warning` to a
// short text: `path` holds the new bytes, which a crash may still undo.
std::string replaceFileWith(const char *path, const std::vector<unsigned char> &bytes,
                            std::string *warning);
