/* A Windows console program that tests/wine32_test.sh runs through
 * tests/wine32.sh to check what a run passes through: its status, its
 * streams, its working directory, files, variables, and its end. */
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <GL/gl.h>

/* Copies in blocks of up to 4096 bytes until fread gives 0, which means either end of input or a
   read error; ferror tells the two apart, so empty input returns 0. The result serves directly as
   the exit status for "cat" and "read". */
static int copyFile(FILE *from, FILE *to) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, from)) > 0) {
        fwrite(buffer, 1, n, to);
    }
    return ferror(from) ? 1 : 0;
}

/* Runs on the thread where showGlWindow made the GL context current, so the GL calls need no setup
   here. BeginPaint also validates the window; without it Windows would keep sending WM_PAINT. */
static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        BeginPaint(window, &paint);
        glClear(GL_COLOR_BUFFER_BIT);
        glFinish();
        SwapBuffers(paint.hdc);
        EndPaint(window, &paint);
        return 0;
    }
    return DefWindowProcA(window, message, w, l);
}

/* A window titled "probe" at (100, 100), its inside width x height pixels,
 * that OpenGL fills with colour (red, green, blue, each 0 to 255); says
 * "drawn" after the first paint. */
static int showGlWindow(int red, int green, int blue, int width, int height) {
    WNDCLASSA windowClass;
    ZeroMemory(&windowClass, sizeof windowClass);
    /* The window keeps one device context for life, so the one painted through is the one that got
       the pixel format and the GL context. */
    windowClass.style = CS_OWNDC;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleA(NULL);
    windowClass.lpszClassName = "probe";
    RegisterClassA(&windowClass);
    RECT frame = {0, 0, width, height};
    /* Grows the rectangle outwards from the client area, so left and top can turn negative. The
       window size is therefore a difference: edges of -8 and 208 around a width of 200 give 216. */
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    HWND window =
        CreateWindowA("probe", "probe", WS_OVERLAPPEDWINDOW, 100, 100, frame.right - frame.left,
                      frame.bottom - frame.top, NULL, NULL, windowClass.hInstance, NULL);
    HDC dc = GetDC(window);
    PIXELFORMATDESCRIPTOR format;
    ZeroMemory(&format, sizeof format);
    format.nSize = sizeof format;
    format.nVersion = 1;
    format.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    format.iPixelType = PFD_TYPE_RGBA;
    format.cColorBits = 24;
    /* The order matters: a device context needs its pixel format before wglCreateContext can make
       a context for it. */
    if (!SetPixelFormat(dc, ChoosePixelFormat(dc, &format), &format) ||
        !wglMakeCurrent(dc, wglCreateContext(dc))) {
        fprintf(stderr, "no OpenGL context\n");
        return 1;
    }
    /* Scales 0 to 255 down to 0.0 to 1.0, so 51 becomes 0.2. It must come before UpdateWindow,
       whose paint clears with this colour. */
    glClearColor((GLfloat)red / 255.0f, (GLfloat)green / 255.0f, (GLfloat)blue / 255.0f, 1.0f);
    ShowWindow(window, SW_SHOW);
    /* Sends WM_PAINT straight to windowProc and returns after it, without needing the message loop
       below. */
    UpdateWindow(window);
    printf("drawn\n");
    fflush(stdout);
    MSG message;
    while (GetMessageA(&message, NULL, 0, 0) > 0) {
        DispatchMessageA(&message);
    }
    return 0;
}

/* Returns 1 on success and 0 on failure, the reverse of an exit status. The extra word "child"
   gives the copy an argc of 3, so main does not start a further child from it. */
static int startWaitingChild(void) {
    char self[MAX_PATH];
    char line[MAX_PATH + 16];
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    GetModuleFileNameA(NULL, self, sizeof self);
    /* The quotes keep a path with spaces as one argument. They, the 11 characters after them and
       the final NUL take 14 bytes, within the 16 added. */
    snprintf(line, sizeof line, "\"%s\" wait child", self);
    if (!CreateProcessA(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        fprintf(stderr, "cannot start a child\n");
        return 0;
    }
    return 1;
}

int main(int argc, char **argv) {
    /* Text mode would turn "\n" into "\r\n" on output and end input at a Ctrl-Z byte, so "cat" and
       "read" would not pass bytes unchanged. */
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const char *what = argc > 1 ? argv[1] : "";
    if (strcmp(what, "exit") == 0 && argc == 3) {
        return atoi(argv[2]);
    }
    if (strcmp(what, "streams") == 0) {
        /* Alternating, each line written out before the next. */
        for (int i = 1; i <= 3; ++i) {
            fprintf(stdout, "out %d\n", i);
            fflush(stdout);
            fprintf(stderr, "err %d\n", i);
            fflush(stderr);
        }
        return 0;
    }
    if (strcmp(what, "cat") == 0) {
        return copyFile(stdin, stdout);
    }
    if (strcmp(what, "cwd") == 0) {
        char dir[MAX_PATH];
        GetCurrentDirectoryA(sizeof dir, dir);
        printf("%s\n", dir);
        return 0;
    }
    if (strcmp(what, "read") == 0 && argc == 3) {
        FILE *file = fopen(argv[2], "rb");
        if (file == NULL) {
            perror(argv[2]);
            return 1;
        }
        const int status = copyFile(file, stdout);
        fclose(file);
        return status;
    }
    if (strcmp(what, "write") == 0 && argc == 4) {
        FILE *file = fopen(argv[2], "wb");
        /* fclose is part of the test because buffered text may reach the file only then, and a
           failure can first show there. */
        if (file == NULL || fputs(argv[3], file) < 0 || fclose(file) != 0) {
            perror(argv[2]);
            return 1;
        }
        return 0;
    }
    if (strcmp(what, "env") == 0 && argc == 3) {
        const char *value = getenv(argv[2]);
        printf("%s\n", value != NULL ? value : "(unset)");
        return 0;
    }
    if (strcmp(what, "wait") == 0 || strcmp(what, "spawn") == 0) {
        /* A second copy of itself that waits; then waits too, or exits. */
        if (argc == 2 && !startWaitingChild()) {
            return 1;
        }
        if (strcmp(what, "spawn") == 0) {
            return 0;
        }
        printf("waiting\n");
        /* Flushed because the process then sleeps forever, and a piped stdout would hold the line
           back. */
        fflush(stdout);
        Sleep(INFINITE);
    }
    if (strcmp(what, "gl") == 0 && (argc == 5 || argc == 7)) {
        const int width = argc == 7 ? atoi(argv[5]) : 200;
        const int height = argc == 7 ? atoi(argv[6]) : 150;
        return showGlWindow(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), width, height);
    }
    /* Also reached when a known word comes with the wrong number of arguments, such as "exit"
       without N. */
    fprintf(stderr, "usage: probe exit N | streams | cat | cwd | read FILE | write FILE TEXT | "
                    "env NAME | wait | spawn | gl RED GREEN BLUE [WIDTH HEIGHT]\n");
    return 2;
}
