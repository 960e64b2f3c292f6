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
    const Bytes png = encode(".png", testPicture());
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
        {"truncated PNG", Bytes(png.begin(), png.begin() + png.size() / 2)},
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

// The structure walks behind the truncation check: every cut of a stream is
// incomplete, the whole stream and one with bytes after its end are complete,
// and a stream of the other format is not judged at all.
TEST(StreamIsComplete, EveryCutIsIncompleteAndTheWholeIsComplete) {
    const cv::Mat pic = testPicture();
    const struct {
        const char *name;
        Bytes bytes;
        bool (*isComplete)(const Bytes &);
        size_t signatureSize; // shorter cuts are not recognised as the format
        Bytes otherFormat;
    } cases[] = {
        {"baseline JPEG", encode(".jpg", pic), jpegIsComplete, 2, encode(".png", pic)},
        {"progressive JPEG", encode(".jpg", pic, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), jpegIsComplete,
         2, encode(".png", pic)},
        {"PNG", encode(".png", pic), pngIsComplete, 8, encode(".jpg", pic)},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(c.isComplete(c.bytes)) << c.name;
        for (size_t cut = c.signatureSize; cut < c.bytes.size(); ++cut) {
            ASSERT_FALSE(c.isComplete(Bytes(c.bytes.begin(), c.bytes.begin() + cut)))
                << c.name << " cut at " << cut << " of " << c.bytes.size();
        }
        // Bytes after the end marker (camera trailers, say) are fine.
        Bytes trailed = c.bytes;
        trailed.insert(trailed.end(), {0x00, 0x12, 0xFF});
        EXPECT_TRUE(c.isComplete(trailed)) << c.name;
        EXPECT_TRUE(c.isComplete(c.otherFormat)) << c.name;
    }
}

} // namespace
