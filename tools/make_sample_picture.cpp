// Draws the viewer's sample picture: every transformation the viewer makes
// changes how it looks. Corners in four distinct colours, an upright title
// and an arrow show a row flip; swatches labelled R, G and B show a red/blue
// exchange. The width is odd, so 3 x width is not a multiple of 4 and the
// rows carry alignment bytes once loaded.
//
// Usage: make_sample_picture OUTPUT.jpg
#include <cstdio>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

const cv::Scalar red(40, 40, 230); // OpenCV colours are blue, green, red
const cv::Scalar green(60, 190, 40);
const cv::Scalar blue(220, 90, 30);
const cv::Scalar yellow(30, 215, 245);
const cv::Scalar white(245, 245, 245);
const cv::Scalar ink(40, 30, 25);

void label(cv::Mat &pic, const char *text, cv::Point bottomLeft, double scale,
           const cv::Scalar &colour, int thickness) {
    cv::putText(pic, text, bottomLeft, cv::FONT_HERSHEY_SIMPLEX, scale, colour, thickness,
                cv::LINE_AA);
}

void swatch(cv::Mat &pic, int x, const cv::Scalar &colour, const char *name) {
    const cv::Rect box(x, 180, 70, 70);
    cv::rectangle(pic, box, colour, cv::FILLED);
    cv::rectangle(pic, box, ink, 2);
    label(pic, name, cv::Point(x + 22, 268 + 20), 0.8, ink, 2);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT.jpg\n", argv[0]);
        return 2;
    }
    cv::Mat pic(301, 401, CV_8UC3);
    // A soft vertical wash from light sand at the top to pale grey below.
    for (int y = 0; y < pic.rows; ++y) {
        const double t = static_cast<double>(y) / (pic.rows - 1);
        pic.row(y).setTo(cv::Scalar(200 + 30 * t, 225 + 5 * t, 240 - 10 * t));
    }

    const int corner = 56;
    cv::rectangle(pic, cv::Rect(0, 0, corner, corner), red, cv::FILLED);
    cv::rectangle(pic, cv::Rect(pic.cols - corner, 0, corner, corner), green, cv::FILLED);
    cv::rectangle(pic, cv::Rect(0, pic.rows - corner, corner, corner), blue, cv::FILLED);
    cv::rectangle(pic, cv::Rect(pic.cols - corner, pic.rows - corner, corner, corner), yellow,
                  cv::FILLED);

    label(pic, "Kelpo", cv::Point(112, 95), 2.0, ink, 4);
    // An arrow pointing to the top edge, with the word "top" beside it.
    cv::arrowedLine(pic, cv::Point(200, 160), cv::Point(200, 110), ink, 3, cv::LINE_AA, 0, 0.3);
    label(pic, "top", cv::Point(212, 150), 0.7, ink, 2);

    swatch(pic, 95, red, "R");
    swatch(pic, 167, green, "G");
    swatch(pic, 239, blue, "B");
    cv::rectangle(pic, cv::Rect(0, 0, pic.cols, pic.rows), white, 1);

    if (!cv::imwrite(argv[1], pic, {cv::IMWRITE_JPEG_QUALITY, 95})) {
        fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
