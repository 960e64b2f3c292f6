// The least a program must do to show the picture in an OpenCV window: read
// it, open the window, show it and serve the window's events until it is
// killed. The felt benchmark times the viewer's OpenCV window against this.
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

int main() {
    const cv::Mat pic = cv::imread("../../_Data/Kelpo.jpg", cv::IMREAD_COLOR);
    if (pic.empty()) {
        return 1;
    }
    cv::namedWindow("Kelpo.jpg", cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    cv::imshow("Kelpo.jpg", pic);
    for (;;) {
        cv::waitKey(1);
    }
}
