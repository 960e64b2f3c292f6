#include "save_jpeg.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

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

// The folder's default ACL gives new files rw for owner and group, nothing
// for others; the system applies it instead of the umask. The saved file
// must get what any new file there gets, not a mode worked out from the umask.
TEST_F(SaveJpeg, GivesTheFileTheModeANewFileGetsThere) {
    // The binary form of a POSIX ACL in its extended attribute: a version,
    // then tag, permissions and id of each entry (little-endian).
    const auto entry = [](std::uint16_t tag, std::uint16_t perm) {
        return std::vector<unsigned char>{static_cast<unsigned char>(tag),
                                          static_cast<unsigned char>(tag >> 8),
                                          static_cast<unsigned char>(perm),
                                          0,
                                          0xFF,
                                          0xFF,
                                          0xFF,
                                          0xFF};
    };
    std::vector<unsigned char> acl = {2, 0, 0, 0};
    for (const auto &e : {entry(0x01, 6), entry(0x04, 6), entry(0x20, 0)}) {
        acl.insert(acl.end(), e.begin(), e.end());
    }
    if (setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "cannot set a default ACL on " << dir << " (" << strerror(errno)
                     << "); this test needs a file system with POSIX ACLs";
    }
    const mode_t saved = umask(022);
    const int fd = open((dir / "reference").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    const std::string reason = saveJpeg(picture, target.c_str());
    umask(saved);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    ASSERT_EQ(reason, "");
    // In octal, as ls and chmod show modes.
    const auto mode = [](const fs::path &file) {
        char text[8];
        snprintf(text, sizeof text, "%03o", static_cast<unsigned>(fs::status(file).permissions()));
        return std::string(text);
    };
    ASSERT_EQ(mode(dir / "reference"), "660") << "the default ACL did not apply";
    EXPECT_EQ(mode(target), "660");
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
