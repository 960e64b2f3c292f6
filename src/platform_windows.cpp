// The Windows half of platform.h, for the MinGW-w64 build.
#include "platform.h"

#include <cstdlib>

#include <conio.h>
#include <fcntl.h>
#include <io.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// The system's text for the last error, without its closing period and line
// break ("Access is denied").
std::string lastErrorText() {
    const DWORD code = GetLastError();
    char *text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string result =
        length > 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(code);
    LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == '.' || result.back() == ' ')) {
        result.pop_back();
    }
    return result;
}

std::string systemError(const char *what) {
    return std::string(what) + ": " + lastErrorText();
}

// Paths are narrow strings in the ANSI code page, as the C library takes them.
std::wstring widePath(const char *path) {
    const int length = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (length <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path, -1, &wide[0], length);
    wide.resize(static_cast<size_t>(length) - 1);
    return wide;
}

// The Windows handle that openPictureFile keeps in the file's integer.
HANDLE handleOf(const PictureFile &file) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the pointer kept, given back as it was
    return reinterpret_cast<HANDLE>(file.handle);
}

// Whether the standard handle is a console (GetConsoleMode fails on files,
// pipes and the NUL device).
bool isConsole(DWORD standardHandle) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(standardHandle), &mode) != 0;
}

bool writeAll(HANDLE file, const unsigned char *bytes, size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, bytes, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

} // namespace

// ---- Console ----

// The picture is read through a Windows handle, which takes no C library
// descriptor's number: a stream closed at start changes nothing the viewer
// reads, and stays closed.
void openClosedStandardStreams() {
}

void useBinaryConsoleOutput() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

// A console is cleared through the console API, which needs no shell; other
// output gets the same bytes as on any other system.
void clearConsole() {
    fflush(stdout);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!isConsole(STD_OUTPUT_HANDLE) || !GetConsoleScreenBufferInfo(out, &info)) {
        fputs("\033[2J\033[H", stdout);
        fflush(stdout);
        return;
    }
    const COORD home = {0, 0};
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD done = 0;
    FillConsoleOutputCharacterA(out, ' ', cells, home, &done);
    FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(out, home);
}

void waitForConsoleKey() {
    fflush(stdout);
    if (isConsole(STD_INPUT_HANDLE)) {
        _getch();
        return;
    }
    unsigned char key = 0;
    (void)!_read(_fileno(stdin), &key, 1);
}

// ---- Window system ----

// GLUT's Windows code takes a DISPLAY variable (set by X11-minded shells,
// such as Cygwin's, and by Wine) as the name of a display device, which it
// then fails to open, printing a warning at every start. A Windows program
// has no use for the variable.
void prepareWindowSystem() {
    _putenv("DISPLAY=");
}

// Windows' windows go to its desktop, whatever -display names. freeglut for
// Windows would take the name for a display device (CreateDC) and warn twice
// at start where it is none: the viewer takes the option out of the command
// line before GLUT reads it.
bool useDisplay(const char *) {
    return false;
}

// ---- The picture file ----

PictureFile::~PictureFile() {
    if (handle != -1) {
        CloseHandle(handleOf(*this));
    }
}

bool openPictureFile(const char *path, PictureFile *file, std::string *reason) {
    *file = PictureFile();
    // Backup semantics let a directory open too, so it is refused below with
    // the same reason as on other systems rather than "Access is denied".
    // Not shared for deletion: nobody can rename or delete the file while it
    // is open.
    const HANDLE handle = CreateFileW(widePath(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *reason = lastErrorText();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool isDisk = GetFileType(handle) == FILE_TYPE_DISK;
    if (!isDisk || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *reason = "not a regular file";
        CloseHandle(handle);
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) {
        *reason = lastErrorText();
        CloseHandle(handle);
        return false;
    }
    file->handle = reinterpret_cast<std::intptr_t>(handle);
    file->size = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

// The open file cannot be renamed or deleted (see openPictureFile), so its
// path still names it.
std::string nameOfOpenFile(const PictureFile &, const char *path) {
    return path;
}

// From the start of the file, where the handle is put first (an earlier read
// moved it); in pieces of at most 1 GiB, as ReadFile counts in a DWORD.
bool readPictureFile(const PictureFile &file, unsigned char *bytes, size_t size, size_t *got,
                     std::string *reason) {
    *got = 0;
    LARGE_INTEGER start;
    start.QuadPart = 0;
    if (!SetFilePointerEx(handleOf(file), start, nullptr, FILE_BEGIN)) {
        *reason = lastErrorText();
        return false;
    }
    while (*got < size) {
        const size_t left = size - *got;
        const DWORD piece = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD read = 0;
        if (!ReadFile(handleOf(file), bytes + *got, piece, &read, nullptr)) {
            *reason = lastErrorText();
            return false;
        }
        if (read == 0) {
            break;
        }
        *got += read;
    }
    return true;
}

// ---- Capturing stderr ----

// The C library's stderr (descriptor 2) is pointed at a file in the user's
// temporary folder, deleted when closed. (tmpfile() of the system's C library
// makes its file in the root of the current drive, where users often may not
// write.)
StderrCapture::StderrCapture() {
    fflush(stderr);
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"kel", 0, name) == 0) {
        return;
    }
    const HANDLE handle = CreateFileW(
        name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
        CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DeleteFileW(name);
        return;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return;
    }
    file = _fdopen(fd, "w+b");
    if (file == nullptr) {
        _close(fd);
        return;
    }
    savedStderr = _dup(_fileno(stderr));
    if (savedStderr >= 0) {
        _dup2(fd, _fileno(stderr));
    }
}

bool StderrCapture::silent() const {
    fflush(stderr);
    return savedStderr >= 0 && file != nullptr && _filelengthi64(_fileno(file)) == 0;
}

StderrCapture::~StderrCapture() {
    fflush(stderr);
    if (savedStderr >= 0) {
        _dup2(savedStderr, _fileno(stderr));
        _close(savedStderr);
    }
    if (file != nullptr) {
        fclose(file);
    }
}

// ---- Replacing a file ----

// A new file beside `path`, written and flushed to disk, then moved over
// `path` with MoveFileExW: unlike rename(), it replaces an existing file, and
// write-through returns only once the move is on disk, so nothing is left
// for `warning`.
std::string replaceFileWith(const char *path, const std::vector<unsigned char> &bytes,
                            std::string *) {
    const std::wstring target = widePath(path);
    if (target.empty()) {
        return "cannot use the file name";
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    std::wstring tempPath;
    for (unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        tempPath = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::to_wstring(GetTickCount() + attempt) + L".tmp";
        file = CreateFileW(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        return systemError("cannot create a temporary file");
    }
    std::string error;
    if (!writeAll(file, bytes.data(), bytes.size())) {
        error = systemError("cannot write");
    } else if (!FlushFileBuffers(file)) {
        error = systemError("cannot flush to disk");
    }
    if (!CloseHandle(file) && error.empty()) {
        error = systemError("cannot write");
    }
    if (error.empty() && !MoveFileExW(tempPath.c_str(), target.c_str(),
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = systemError("cannot replace the file");
    }
    if (!error.empty()) {
        DeleteFileW(tempPath.c_str());
    }
    return error;
}
