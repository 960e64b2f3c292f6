#include "save_jpeg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SaveJpeg : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "save_jpeg_XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        target = dir / "example.jpg";
        picture = cv::Mat(37, 53, CV_8UC3);
        cv::randu(picture, 0, 256);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Only the target may be left in the directory: no temporary files.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fs::path dir, target;
    cv::Mat picture;
};

TEST_F(SaveJpeg, WritesWhatTheEncoderMakesAndReplacesTheOldFile) {
    std::ofstream(target) << "previous content";
    ASSERT_EQ(saveJpeg(picture, target.c_str()), "");

    std::vector<unsigned char> expected;
    ASSERT_TRUE(cv::imencode(".jpg", picture, expected));
    EXPECT_EQ(readFile(target), expected);
    EXPECT_EQ(entries(), std::vector<std::string>{"example.jpg"});

    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(SaveJpeg, FailureLeavesThePreviousFileAndNoLitter) {
    std::ofstream(target) << "previous content";
    const std::vector<unsigned char> previous = readFile(target);

    // The encoder refuses an empty picture.
    EXPECT_NE(saveJpeg(cv::Mat(), target.c_str()), "");
    EXPECT_EQ(readFile(target), previous);
    EXPECT_EQ(entries(), std::vector<std::string>{"example.jpg"});
}

TEST_F(SaveJpeg, ReportsATargetThatIsADirectory) {
    fs::create_directory(target);
    fs::path inside = target / "keep";
    std::ofstream(inside) << "x";

    const std::string reason = saveJpeg(picture, target.c_str());
    EXPECT_NE(reason, "");
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::exists(inside));
    EXPECT_EQ(entries(), std::vector<std::string>{"example.jpg"});
}

TEST_F(SaveJpeg, ReportsAMissingDirectory) {
    const fs::path nowhere = dir / "missing" / "example.jpg";
    EXPECT_NE(saveJpeg(picture, nowhere.c_str()), "");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A disk that fills up during the write: a tiny tmpfs mounted for the test.
// Mounting needs privileges the test may not have; it says so and skips.
TEST_F(SaveJpeg, FullDiskLeavesThePreviousFileWhole) {
    const fs::path disk = dir / "disk";
    fs::create_directory(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno)
                     << "); the full-disk case needs root";
    }
    const fs::path full = disk / "example.jpg";
    ASSERT_EQ(saveJpeg(picture, full.c_str()), "");
    const std::vector<unsigned char> previous = readFile(full);

    // Noise does not compress: this JPEG is far larger than the free space.
    cv::Mat noise(400, 400, CV_8UC3);
    cv::randu(noise, 0, 256);
    const std::string reason = saveJpeg(noise, full.c_str());
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(disk)) {
        left.push_back(entry.path().filename().string());
    }
    const std::vector<unsigned char> after = readFile(full);
    umount(disk.c_str());

    EXPECT_NE(reason, "");
    EXPECT_EQ(after, previous);
    EXPECT_EQ(left, std::vector<std::string>{"example.jpg"});
}

} // namespace
