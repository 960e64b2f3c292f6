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

#include "private_mounts.h"

namespace fs = std::filesystem;

namespace {

// The user and group of that name on Debian, who owns no file.
constexpr unsigned nobody = 65534;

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
    std::string warning; // saveJpeg's, which no save here may set
};

TEST_F(SaveJpeg, WritesWhatTheEncoderMakesAndReplacesTheOldFile) {
    std::ofstream(target) << "previous content";
    ASSERT_EQ(saveJpeg(picture, target.c_str(), &warning), "");

    std::vector<unsigned char> expected;
    ASSERT_TRUE(cv::imencode(".jpg", picture, expected));
    EXPECT_EQ(readFile(target), expected);
    EXPECT_EQ(entries(), std::vector<std::string>{"example.jpg"});
    EXPECT_EQ(warning, "");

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
    const std::string reason = saveJpeg(picture, target.c_str(), &warning);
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

// Runs `save` as an ordinary user: as the test's own user, or where the test
// runs as root (which passes every permission check), with the effective
// user and group nobody for the call. False where they cannot be taken.
template <typename Save> bool asOrdinaryUser(const Save &save) {
    if (geteuid() != 0) {
        save();
        return true;
    }
    const gid_t group = getegid();
    if (setegid(nobody) != 0) {
        return false;
    }
    if (seteuid(nobody) != 0) {
        (void)!setegid(group);
        return false;
    }
    save();
    // Root's saved user id lets it take its own back.
    const bool back = seteuid(0) == 0 && setegid(group) == 0;
    if (!back) {
        abort(); // the tests after this one would run as nobody
    }
    return true;
}

struct FolderCase {
    const char *name;
    fs::perms mode;
    std::string reason; // "" where the picture is saved
};

// A save as an ordinary user into folders of each mode: the folder decides
// whether the file can be written and put in place, and once it is, the save
// is done, also where the folder cannot be opened for reading to be flushed
// to disk. One that cannot be written leaves the previous file.
TEST_F(SaveJpeg, IsDoneWhereverTheFolderLetsTheFileBeWritten) {
    const FolderCase cases[] = {
        {"write, search and read (0700)", fs::perms::owner_all, ""},
        {"write and search, no read (0300)", fs::perms::owner_write | fs::perms::owner_exec, ""},
        {"read and search, no write (0500)", fs::perms::owner_read | fs::perms::owner_exec,
         "cannot create a temporary file: Permission denied"},
    };
    std::vector<unsigned char> expected;
    ASSERT_TRUE(cv::imencode(".jpg", picture, expected));
    // nobody, where the test runs as root, must reach the folders.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const FolderCase &c : cases) {
        const fs::path folder = dir / "folder";
        const fs::path file = folder / "example.jpg";
        fs::create_directory(folder);
        std::ofstream(file) << "previous content";
        const std::vector<unsigned char> previous = readFile(file);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0) << strerror(errno);
            ASSERT_EQ(chown(file.c_str(), nobody, nobody), 0) << strerror(errno);
        }
        fs::permissions(folder, c.mode);
        std::string reason;
        warning.clear();
        if (!asOrdinaryUser([&] { reason = saveJpeg(picture, file.c_str(), &warning); })) {
            GTEST_SKIP() << "cannot take the user id " << nobody << " (" << strerror(errno)
                         << "): as root without CAP_SETUID, no ordinary user's save can be tried";
        }
        fs::permissions(folder, fs::perms::owner_all);
        EXPECT_EQ(reason, c.reason) << c.name;
        EXPECT_EQ(warning, "") << c.name;
        EXPECT_EQ(readFile(file), c.reason.empty() ? expected : previous) << c.name;
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"example.jpg"}) << c.name;
        fs::remove_all(folder);
    }
}

TEST_F(SaveJpeg, FailureLeavesThePreviousFileAndNoLitter) {
    std::ofstream(target) << "previous content";
    const std::vector<unsigned char> previous = readFile(target);

    // The encoder refuses an empty picture.
    EXPECT_NE(saveJpeg(cv::Mat(), target.c_str(), &warning), "");
    EXPECT_EQ(readFile(target), previous);
    EXPECT_EQ(entries(), std::vector<std::string>{"example.jpg"});
}

TEST_F(SaveJpeg, ReportsATargetThatIsADirectory) {
    fs::create_directory(target);
    fs::path inside = target / "keep";
    std::ofstream(inside) << "x";

    const std::string reason = saveJpeg(picture, target.c_str(), &warning);
    EXPECT_NE(reason, "");
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::exists(inside));
    EXPECT_EQ(entries(), std::vector<std::string>{"example.jpg"});
}

TEST_F(SaveJpeg, ReportsAMissingDirectory) {
    const fs::path nowhere = dir / "missing" / "example.jpg";
    EXPECT_NE(saveJpeg(picture, nowhere.c_str(), &warning), "");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A disk that fills up during the write: a tiny tmpfs mounted for the test,
// in a mount namespace of its own. Mounting needs privileges the test may not
// have, and a namespace that a chroot may not give; it says so and skips.
TEST_F(SaveJpeg, FullDiskLeavesThePreviousFileWhole) {
    const fs::path disk = dir / "disk";
    fs::create_directory(disk);
    const std::string noNamespace = privateMountNamespace();
    if (!noNamespace.empty()) {
        GTEST_SKIP() << noNamespace;
    }
    if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno)
                     << "); the full-disk case needs root";
    }
    const fs::path full = disk / "example.jpg";
    ASSERT_EQ(saveJpeg(picture, full.c_str(), &warning), "");
    const std::vector<unsigned char> previous = readFile(full);

    // Noise does not compress: this JPEG is far larger than the free space.
    cv::Mat noise(400, 400, CV_8UC3);
    cv::randu(noise, 0, 256);
    const std::string reason = saveJpeg(noise, full.c_str(), &warning);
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
