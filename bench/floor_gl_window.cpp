// The least a program must do to show the picture in a GLUT window: read it,
// open a bare window at its size (colour, single buffer, nothing else) and
// draw it once with glDrawPixels. Once it is drawn the program prints its
// peak resident memory, makes the converted picture (upright, red and blue
// exchanged) in a buffer of its own and prints "ready"; the key `r` then only
// repaints, with that buffer: the least a conversion key can cost. The felt
// benchmark times the viewer's GL window and its `r` against this. Once the
// picture is read it prints when (read_at_ns, CLOCK_MONOTONIC), so that the
// benchmark knows what the start and imread cost.
#include <time.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include <GL/freeglut.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// The picture as read, and converted for `r`. The benchmark's pictures have
// rows of a multiple of 4 bytes, so OpenGL's default unpack alignment fits.
cv::Mat pic;
cv::Mat converted;
bool showConverted = false;

long peakKb() {
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            sscanf(line + 6, "%ld", &kb);
        }
    }
    fclose(status);
    return kb;
}

void display() {
    const cv::Mat &shown = showConverted ? converted : pic;
    glDrawPixels(shown.cols, shown.rows, GL_RGB, GL_UNSIGNED_BYTE, shown.data);
    glFinish();
    if (converted.empty()) {
        printf("peak_kB %ld\n", peakKb());
        cv::flip(pic, converted, 0);
        cv::cvtColor(converted, converted, cv::COLOR_BGR2RGB);
        printf("ready\n");
        fflush(stdout);
    }
}

void keyboard(unsigned char key, int, int) {
    if (key == 'r') {
        showConverted = true;
        glutPostRedisplay();
    }
}

} // namespace

int main(int argc, char **argv) {
    pic = cv::imread("../../_Data/Kelpo.jpg", cv::IMREAD_COLOR);
    if (pic.empty() || static_cast<size_t>(pic.cols) * 3 % 4 != 0) {
        return 1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("read_at_ns %lld\n", static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec);
    fflush(stdout);
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGBA | GLUT_SINGLE);
    glutInitWindowSize(pic.cols, pic.rows);
    glutCreateWindow("Kelpo.jpg");
    glutDisplayFunc(display);
    glutKeyboardFunc(keyboard);
    glutMainLoop();
    return 0;
}
