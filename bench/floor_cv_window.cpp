// The least a program must do to show the picture in an OpenCV window: read
// it, open the window, show it and serve the window's events until it is
// killed. The felt benchmark times the viewer's OpenCV window against this.
// Once the picture is read it prints when (read_at_ns, CLOCK_MONOTONIC), so
// that the benchmark knows what the start and imread cost.
#include <time.h>

#include <cstdio>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

int main() {
    const cv::Mat pic = cv::imread("../../_Data/Kelpo.jpg", cv::IMREAD_COLOR);
    if (pic.empty()) {
        return 1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("read_at_ns %lld\n", static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec);
    fflush(stdout);
    cv::namedWindow("Kelpo.jpg", cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    cv::imshow("Kelpo.jpg", pic);
    for (;;) {
        cv::waitKey(1);
    }
}
