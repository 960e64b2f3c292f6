// The least a program must do to show the picture in a GLUT window: read it,
// open a bare window at its size (colour, single buffer, nothing else) and
// draw it once with glDrawPixels. Once it is drawn the program converts the
// picture in place (upright, red and blue exchanged) and prints "ready"; the
// key `r` then only repaints: the least a conversion key can cost, holding
// one picture as the viewer's GL window does. The felt benchmark times the
// viewer's GL window and its `r` against this. Once the picture is read it
// prints when (read_at_ns, CLOCK_MONOTONIC), so that the benchmark knows
// what the start and imread cost.
#include <time.h>

#include <cstddef>
#include <cstdio>

#include <GL/freeglut.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// The benchmark's pictures have rows of a multiple of 4 bytes, so OpenGL's
// default unpack alignment fits.
cv::Mat pic;
bool converted = false;
bool rPressed = false;
bool readyPrinted = false;

// flip works in place; cvtColor in place copies its source first, so it
// goes a row at a time: no second picture.
void convertInPlace() {
    cv::flip(pic, pic, 0);
    for (int y = 0; y < pic.rows; ++y) {
        cv::Mat row = pic.row(y);
        cv::cvtColor(row, row, cv::COLOR_BGR2RGB);
    }
}

// A repaint before `r` (an event that comes late under load) must still
// show the picture as read: the conversion is its own inverse.
void display() {
    if (converted && !rPressed) {
        convertInPlace();
        converted = false;
    }
    glDrawPixels(pic.cols, pic.rows, GL_RGB, GL_UNSIGNED_BYTE, pic.data);
    glFinish();
    if (!converted && !rPressed) {
        convertInPlace();
        converted = true;
    }
    if (!readyPrinted) {
        readyPrinted = true;
        printf("ready\n");
        fflush(stdout);
    }
}

void keyboard(unsigned char key, int, int) {
    if (key == 'r') {
        rPressed = true;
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
