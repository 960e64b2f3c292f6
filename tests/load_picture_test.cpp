#include "load_picture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

cv::Mat testPicture() {
    cv::Mat pic(23, 37, CV_8UC3);
    cv::randu(pic, 0, 256);
    cv::rectangle(pic, cv::Rect(2, 3, 10, 6), cv::Scalar(0, 0, 255), cv::FILLED);
    return pic;
}

Bytes encode(const char *ext, const cv::Mat &pic, const std::vector<int> &params = {}) {
    Bytes bytes;
    EXPECT_TRUE(cv::imencode(ext, pic, bytes, params));
    return bytes;
}

class LoadPicture : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "load_picture_XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        path = (dir / "Kelpo.jpg").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const Bytes &bytes) const {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    fs::path dir;
    std::string path;
};

// Every file the viewer must refuse: an empty result and a reason to print.
TEST_F(LoadPicture, RefusesWhatIsNotAWholePicture) {
    const Bytes jpeg = encode(".jpg", testPicture());
    Bytes bomb = jpeg;
    // Claim 65500 x 65500 pixels in the frame header: OpenCV's pixel limit
    // must refuse it before anything that size is allocated.
    for (size_t i = 0; i + 8 < bomb.size(); ++i) {
        if (bomb[i] == 0xFF && bomb[i + 1] == 0xC0) {
            bomb[i + 5] = bomb[i + 7] = 0xFF;
            bomb[i + 6] = bomb[i + 8] = 0xDC;
            break;
        }
    }
    Bytes noise(4096);
    cv::randu(noise, 0, 256);
    noise[0] = 'x';

    const struct {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"empty file", {}},
        {"random bytes", noise},
        {"truncated JPEG", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() * 2 / 3)},
        {"JPEG header only", Bytes(jpeg.begin(), jpeg.begin() + 200)},
        {"decompression bomb", bomb},
    };
    for (const auto &c : cases) {
        write(c.bytes);
        std::string reason;
        EXPECT_TRUE(loadPicture(path.c_str(), &reason).empty()) << c.name;
        EXPECT_FALSE(reason.empty()) << c.name;
    }

    fs::remove(path);
    std::string reason;
    EXPECT_TRUE(loadPicture(path.c_str(), &reason).empty());
    EXPECT_FALSE(reason.empty()) << "missing file";

    fs::create_directory(path);
    reason.clear();
    EXPECT_TRUE(loadPicture(path.c_str(), &reason).empty());
    EXPECT_FALSE(reason.empty()) << "directory";
}

// Every kind of file the viewer shows becomes 8-bit BGR with aligned rows,
// equal to what OpenCV itself decodes in colour.
TEST_F(LoadPicture, AcceptsEveryFormatAsEightBitColour) {
    const cv::Mat colour = testPicture();
    cv::Mat grey, deep;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    colour.convertTo(deep, CV_16UC3, 257.0);

    const struct {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"baseline JPEG", encode(".jpg", colour)},
        {"progressive JPEG", encode(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"grey JPEG", encode(".jpg", grey)},
        {"PNG", encode(".png", colour)},
        {"16-bit PNG", encode(".png", deep)},
    };
    for (const auto &c : cases) {
        write(c.bytes);
        std::string reason;
        const cv::Mat loaded = loadPicture(path.c_str(), &reason);
        ASSERT_FALSE(loaded.empty()) << c.name << ": " << reason;
        EXPECT_EQ(loaded.type(), CV_8UC3) << c.name;
        EXPECT_EQ(loaded.step[0] % 4, 0u) << c.name;
        const cv::Mat expected = cv::imdecode(c.bytes, cv::IMREAD_COLOR);
        EXPECT_EQ(cv::norm(loaded, expected, cv::NORM_INF), 0.0) << c.name;
    }
}

TEST(JpegIsComplete, EveryCutOfAJpegIsIncompleteAndTheWholeIsComplete) {
    for (const bool progressive : {false, true}) {
        const Bytes jpeg =
            encode(".jpg", testPicture(), {cv::IMWRITE_JPEG_PROGRESSIVE, progressive});
        EXPECT_TRUE(jpegIsComplete(jpeg));
        for (size_t cut = 2; cut < jpeg.size(); ++cut) {
            ASSERT_FALSE(jpegIsComplete(Bytes(jpeg.begin(), jpeg.begin() + cut)))
                << "cut at " << cut << " of " << jpeg.size() << ", progressive " << progressive;
        }
        // Bytes after the end-of-image marker (camera trailers) are fine.
        Bytes trailed = jpeg;
        trailed.insert(trailed.end(), {0x00, 0x12, 0xFF});
        EXPECT_TRUE(jpegIsComplete(trailed));
    }
    EXPECT_TRUE(jpegIsComplete(encode(".png", testPicture()))) << "not a JPEG stream";
}

} // namespace
