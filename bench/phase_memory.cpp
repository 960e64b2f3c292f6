// Loaded into the viewer and the floors (LD_PRELOAD) by the felt benchmark:
// it notes the process's resident memory and its peak (VmRSS, VmHWM) as each
// phase of showing the picture ends, one line per phase in the file that
// FELT_PHASE_LOG names. It stands between the program and the libraries'
// own functions, which it finds with dlsym(RTLD_NEXT), and changes nothing
// they do. The phases, in the order the viewer passes them:
//   read      the file is in memory (imdecode called; the floors' imread
//             reads and decodes at once, so they have no such line)
//   decoded   imdecode or imread returned the picture
//   cv-window the OpenCV window has served its events once after imshow
//   copies    the GL window is about to be made (the viewer has written
//             its GL copy by then)
//   gl-window glutCreateWindow returned
//   frame-1   glFinish after the first glDrawPixels: the first frame
//   frame-2   glFinish after the second: the first repaint
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <opencv2/core.hpp>

namespace {

int shownFrames = 0;
bool drawnSinceFinish = false;
bool imshowCalled = false;
bool windowServed = false;
bool readNoted = false;
bool decodedNoted = false;

long statusKb(const char *text, const char *field) {
    const char *at = strstr(text, field);
    return at == nullptr ? -1 : atol(at + strlen(field));
}

void note(const char *phase) {
    const char *path = getenv("FELT_PHASE_LOG");
    if (path == nullptr) {
        return;
    }
    char text[4096] = "";
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return;
    }
    const size_t got = fread(text, 1, sizeof text - 1, status);
    text[got] = '\0';
    fclose(status);
    FILE *log = fopen(path, "a");
    if (log == nullptr) {
        return;
    }
    fprintf(log, "%s %ld %ld\n", phase, statusKb(text, "VmRSS:"), statusKb(text, "VmHWM:"));
    fclose(log);
}

template <typename Function> Function next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void afterWindowEvents() {
    if (imshowCalled && !windowServed) {
        windowServed = true;
        note("cv-window");
    }
}

} // namespace

namespace cv {

Mat imdecode(InputArray buf, int flags) {
    static const auto real =
        next<Mat (*)(const _InputArray &, int)>("_ZN2cv8imdecodeERKNS_11_InputArrayEi");
    if (!readNoted) {
        readNoted = true;
        note("read");
    }
    Mat picture = real(buf, flags);
    if (!decodedNoted) {
        decodedNoted = true;
        note("decoded");
    }
    return picture;
}

Mat imread(const String &filename, int flags) {
    static const auto real = next<Mat (*)(const String &, int)>(
        "_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi");
    Mat picture = real(filename, flags);
    if (!decodedNoted) {
        decodedNoted = true;
        note("decoded");
    }
    return picture;
}

void imshow(const String &winname, InputArray mat) {
    static const auto real = next<void (*)(const String &, const _InputArray &)>(
        "_ZN2cv6imshowERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_"
        "InputArrayE");
    real(winname, mat);
    imshowCalled = true;
}

int pollKey() {
    static const auto real = next<int (*)()>("_ZN2cv7pollKeyEv");
    const int key = real();
    afterWindowEvents();
    return key;
}

int waitKey(int delay) {
    static const auto real = next<int (*)(int)>("_ZN2cv7waitKeyEi");
    const int key = real(delay);
    afterWindowEvents();
    return key;
}

} // namespace cv

extern "C" {

int glutCreateWindow(const char *title) {
    static const auto real = next<int (*)(const char *)>("glutCreateWindow");
    note("copies");
    const int window = real(title);
    note("gl-window");
    return window;
}

// GLsizei and GLenum are int and unsigned int: without OpenGL's headers
// this library pulls no OpenGL library into the OpenCV floor.
void glDrawPixels(int width, int height, unsigned format, unsigned type, const void *pixels) {
    static const auto real =
        next<void (*)(int, int, unsigned, unsigned, const void *)>("glDrawPixels");
    real(width, height, format, type, pixels);
    drawnSinceFinish = true;
}

void glFinish() {
    static const auto real = next<void (*)()>("glFinish");
    real();
    if (drawnSinceFinish && shownFrames < 2) {
        ++shownFrames;
        note(shownFrames == 1 ? "frame-1" : "frame-2");
    }
    drawnSinceFinish = false;
}

} // extern "C"
