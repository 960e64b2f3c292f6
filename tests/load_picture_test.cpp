#include "load_picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "address_space.h"
#include "picture_streams.h"
#include "platform.h"
#include "sanitizers.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

const std::string endsEarly = "the file ends early (a truncated copy?)";

cv::Mat testPicture(int rows = 23, int cols = 37) {
    cv::Mat pic(rows, cols, CV_8UC3);
    cv::randu(pic, 0, 256);
    cv::rectangle(pic, cv::Rect(2, 3, 10, 6), cv::Scalar(0, 0, 255), cv::FILLED);
    return pic;
}

Bytes encode(const char *ext, const cv::Mat &pic, const std::vector<int> &params = {}) {
    Bytes bytes;
    EXPECT_TRUE(cv::imencode(ext, pic, bytes, params));
    return bytes;
}

Bytes prefix(const Bytes &bytes, size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

// cv::imread of the file, without the decoder's warnings on the test's output.
cv::Mat imreadQuietly(const std::string &path) {
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
    cv::Mat pic = cv::imread(path, cv::IMREAD_COLOR);
    dup2(saved, STDERR_FILENO);
    close(saved);
    return pic;
}

// Where each scan header (SOS marker) of a JPEG stream starts.
std::vector<size_t> scanStarts(const Bytes &jpeg) {
    std::vector<size_t> starts;
    for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            starts.push_back(i);
        }
    }
    return starts;
}

// The JPEG with its frame header claiming `rows` x `cols` pixels.
Bytes withFrameSize(Bytes jpeg, unsigned rows, unsigned cols) {
    for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<unsigned char>(rows >> 8);
            jpeg[i + 6] = static_cast<unsigned char>(rows);
            jpeg[i + 7] = static_cast<unsigned char>(cols >> 8);
            jpeg[i + 8] = static_cast<unsigned char>(cols);
            break;
        }
    }
    return jpeg;
}

// The JPEG with an Exif segment whose orientation tag asks for a turn by 90
// degrees clockwise, which cv::imread applies.
Bytes withExifOrientationRight(const Bytes &jpeg) {
    const Bytes exif = {0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0x00, 0x00, // APP1, "Exif"
                        'I',  'I',  0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,             // TIFF header
                        0x01, 0x00,                                                 // one IFD entry
                        0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, // orientation, 1 short
                        0x06, 0x00, 0x00, 0x00,                         // 6: turn right
                        0x00, 0x00, 0x00, 0x00};                        // no further IFD
    Bytes turned(jpeg.begin(), jpeg.begin() + 2);
    turned.insert(turned.end(), exif.begin(), exif.end());
    turned.insert(turned.end(), jpeg.begin() + 2, jpeg.end());
    return turned;
}

class LoadPicture : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "load_picture_XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        path = (dir / "Kelpo.jpg").string();
    }
    void TearDown() override {
        fs::remove_all(dir);
        unsetenv("OPENCV_TEMP_PATH");
    }

    void write(const Bytes &bytes) const {
        fs::remove_all(path);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    fs::path dir;
    std::string path;
};

// Every file the viewer must refuse: an empty result and the reason to print.
TEST_F(LoadPicture, RefusesWhatIsNoPicture) {
    const Bytes jpeg = encode(".jpg", testPicture());
    const Bytes png = encode(".png", testPicture());
    // Claim 65500 x 65500 pixels in the frame header: OpenCV's pixel limit
    // must refuse it before anything that size is allocated.
    const Bytes bomb = withFrameSize(jpeg, 65500, 65500);
    Bytes noise(4096);
    cv::randu(noise, 0, 256);
    noise[0] = 'x';

    const struct {
        const char *name;
        Bytes bytes;
        std::string reason;
    } cases[] = {
        {"empty file", {}, "the file is empty"},
        {"random bytes", noise, "not a picture OpenCV can decode"},
        {"JPEG header only", prefix(jpeg, 200), endsEarly},
        {"truncated PNG", prefix(png, png.size() / 2), endsEarly},
        {"decompression bomb", bomb, "OpenCV refused the picture (too large?)"},
    };
    for (const auto &c : cases) {
        write(c.bytes);
        std::string reason, warning;
        EXPECT_TRUE(loadPicture(path.c_str(), &reason, &warning).empty()) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
        EXPECT_EQ(warning, "") << c.name;
    }

    // Sparse files: a picture followed by a hole up to 100 GiB, and 4 GiB
    // that start with noise. Neither is read whole.
    write(jpeg);
    ASSERT_EQ(truncate(path.c_str(), 100LL << 30), 0);
    std::string reason, warning;
    EXPECT_TRUE(loadPicture(path.c_str(), &reason, &warning).empty());
    EXPECT_EQ(reason, "the file is too large (100.0 GiB; the viewer reads at most 2.0 GiB)");
    // A 32-bit OpenCV may not open a file of 2 GiB or more to read its
    // signature: there the size alone refuses it.
    write(noise);
    ASSERT_EQ(truncate(path.c_str(), 4LL << 30), 0);
    reason.clear();
    EXPECT_TRUE(loadPicture(path.c_str(), &reason, &warning).empty());
    EXPECT_EQ(reason, sizeof(void *) > 4
                          ? "not a picture OpenCV can decode"
                          : "the file is too large (4.0 GiB; the viewer reads at most 2.0 GiB)");

    fs::remove(path);
    reason.clear();
    EXPECT_TRUE(loadPicture(path.c_str(), &reason, &warning).empty());
    EXPECT_EQ(reason, "No such file or directory");

    fs::create_directory(path);
    reason.clear();
    EXPECT_TRUE(loadPicture(path.c_str(), &reason, &warning).empty());
    EXPECT_EQ(reason, "not a regular file");

    // Opening a pipe without a writer would block.
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    reason.clear();
    EXPECT_TRUE(loadPicture(path.c_str(), &reason, &warning).empty());
    EXPECT_EQ(reason, "not a regular file");
    EXPECT_EQ(warning, "");
}

#ifndef UNDER_ASAN
// Loads the file with 64 MB of address space left, in the death test's
// child, and prints whether it was refused and why.
void loadWithLittleAddressSpace(const std::string &path) {
    leaveAddressSpace(size_t{64} << 20);
    std::string reason, warning;
    const bool empty = loadPicture(path.c_str(), &reason, &warning).empty();
    fprintf(stderr, "%s: %s\n", empty ? "refused" : "loaded", reason.c_str());
    exit(0);
}
#endif

// Pictures that do not fit in the address space left (a 32-bit process has
// at most 3 GB, and no buffer of 2 GiB): refused with one reason, never
// decoded or read whole.
TEST_F(LoadPicture, RefusesAPictureLargerThanTheAddressSpaceHolds) {
#ifdef UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow memory, so RLIMIT_AS "
                    "cannot make one allocation fail; the normal build runs this test";
#else
    const std::string unlimited = whyAddressSpaceCannotBeLimited();
    if (!unlimited.empty()) {
        GTEST_SKIP() << unlimited;
    }
    const Bytes jpeg = encode(".jpg", testPicture());
    const struct {
        const char *name;
        Bytes bytes;
        std::uint64_t fileSize; // made sparse up to this size, if larger
        std::string reason;
    } cases[] = {
        // Within OpenCV's pixel limit: its allocation fails before decoding.
        {"25000x30000 pixels, 2.25 GB decoded", withFrameSize(jpeg, 25000, 30000), 0,
         "not enough memory for the picture"},
        // The picture fits (48 MB), but not beside every coefficient of the
        // frame (48 MB more), which the decoder keeps for a progressive JPEG.
        {"a progressive JPEG of 4000x4000 pixels",
         withFrameSize(encode(".jpg", testPicture(), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 4000,
                       4000),
         0, "not enough memory for the picture"},
        // The file's bytes, read before decoding, do not fit.
        {"a 1 GiB file", jpeg, std::uint64_t{1} << 30, "not enough memory for the picture"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto &c : cases) {
        write(c.bytes);
        if (c.fileSize > c.bytes.size()) {
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.fileSize)), 0);
        }
        EXPECT_EXIT(loadWithLittleAddressSpace(path), testing::ExitedWithCode(0),
                    "^refused: " + c.reason + "\n$")
            << c.name;
    }
#endif
}

// Every kind of file the viewer shows becomes 8-bit BGR with aligned rows,
// equal to what OpenCV itself reads from the file in colour. No format goes
// through a temporary file: OpenCV's temporary folder does not exist here.
// (cv::imdecode writes one for the formats whose decoders read only files:
// PFM, Radiance HDR and Sun raster.)
TEST_F(LoadPicture, AcceptsEveryFormatAsEightBitColour) {
    const cv::Mat colour = testPicture();
    cv::Mat grey, deep;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    colour.convertTo(deep, CV_16UC3, 257.0);
    Bytes trailed = encode(".jpg", colour);
    trailed.insert(trailed.end(), {0x00, 0x12, 0xFF});

    const struct {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"baseline JPEG", encode(".jpg", colour)},
        {"progressive JPEG", encode(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"grey JPEG", encode(".jpg", grey)},
        {"JPEG turned by its Exif orientation", withExifOrientationRight(encode(".jpg", colour))},
        {"JPEG with bytes after its end", trailed},
        {"PNG", encode(".png", colour)},
        {"16-bit PNG", encode(".png", deep)},
        {"BMP", encode(".bmp", colour)},
        {"PPM", encode(".ppm", colour)},
        {"PFM", encode(".pfm", colour)},
        {"Radiance HDR", encode(".hdr", colour)},
        {"Sun raster", encode(".ras", colour)},
    };
    ASSERT_EQ(setenv("OPENCV_TEMP_PATH", (dir / "nonexistent").c_str(), 1), 0);
    for (const auto &c : cases) {
        write(c.bytes);
        std::string reason, warning;
        const cv::Mat loaded = loadPicture(path.c_str(), &reason, &warning);
        ASSERT_FALSE(loaded.empty()) << c.name << ": " << reason;
        EXPECT_EQ(loaded.type(), CV_8UC3) << c.name;
        EXPECT_EQ(loaded.step[0] % 4, 0u) << c.name;
        const cv::Mat expected = imreadQuietly(path);
        ASSERT_EQ(loaded.size(), expected.size()) << c.name;
        EXPECT_EQ(cv::norm(loaded, expected, cv::NORM_INF), 0.0) << c.name;
        EXPECT_EQ(warning, "") << c.name;
    }
}

// A JPEG cut anywhere is shown exactly as cv::imread reads the file, or
// refused where imread gives nothing. Only a cut that takes no more than the
// end-of-image marker is shown without a warning.
TEST_F(LoadPicture, ShowsAJpegThatEndsEarlyAsImreadDoes) {
    const cv::Mat pic = testPicture(48, 67);
    const struct {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"baseline JPEG", encode(".jpg", pic)},
        {"progressive JPEG", encode(".jpg", pic, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"JPEG with restart markers", encode(".jpg", pic, {cv::IMWRITE_JPEG_RST_INTERVAL, 2})},
    };
    for (const auto &c : cases) {
        size_t shown = 0, refused = 0;
        // Shorter files lack even the 3-byte signature OpenCV recognises.
        for (size_t cut = c.bytes.size() - 1; cut >= 3; --cut) {
            write(prefix(c.bytes, cut));
            std::string reason, warning;
            const cv::Mat loaded = loadPicture(path.c_str(), &reason, &warning);
            const cv::Mat expected = imreadQuietly(path);
            ASSERT_EQ(loaded.empty(), expected.empty()) << c.name << " cut at " << cut;
            if (loaded.empty()) {
                ++refused;
                ASSERT_EQ(reason, endsEarly) << c.name << " cut at " << cut;
                continue;
            }
            ++shown;
            ASSERT_EQ(cv::norm(loaded, expected, cv::NORM_INF), 0.0) << c.name << " cut at " << cut;
            const bool onlyEoiMissing = cut >= c.bytes.size() - 2;
            ASSERT_EQ(warning.empty(), onlyEoiMissing)
                << c.name << " cut at " << cut << " of " << c.bytes.size() << ": " << warning;
            if (!onlyEoiMissing) {
                ASSERT_EQ(warning, endsEarly + "; the missing part is shown grey");
            }
        }
        EXPECT_GT(shown, c.bytes.size() / 2) << c.name;
        EXPECT_GT(refused, 0u) << c.name;
    }
}

// A progressive JPEG cut just before one of its later scans holds only whole
// scans, so the decoder finds nothing amiss; it still lacks the detail of
// the scans after the cut, and is reported.
TEST_F(LoadPicture, WarnsOfAProgressiveJpegCutBetweenScans) {
    const Bytes jpeg = encode(".jpg", testPicture(48, 67), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const std::vector<size_t> starts = scanStarts(jpeg);
    ASSERT_GT(starts.size(), 2u);
    for (size_t i = 1; i < starts.size(); ++i) {
        write(prefix(jpeg, starts[i]));
        std::string reason, warning;
        const cv::Mat loaded = loadPicture(path.c_str(), &reason, &warning);
        ASSERT_FALSE(loaded.empty()) << "cut before scan " << i << ": " << reason;
        EXPECT_EQ(cv::norm(loaded, imreadQuietly(path), cv::NORM_INF), 0.0);
        EXPECT_EQ(warning, endsEarly + "; the missing part is shown grey") << "before scan " << i;
    }
}

void cutTo4KiB(const char *path) {
    ASSERT_EQ(truncate(path, 4096), 0);
}

void cutToNothing(const char *path) {
    ASSERT_EQ(truncate(path, 0), 0);
}

void appendBytes(const char *path) {
    std::ofstream(path, std::ios::binary | std::ios::app) << "appended";
}

// The file changes after the loader opened it and took its size, before it
// reads the bytes (`cp` onto the file, or an editor saving in place, while
// the viewer starts). The bytes are read once, so none the file no longer has
// is ever touched: a file cut short is refused; one that grew is shown as it
// was when opened, judged by the bytes decoded.
TEST_F(LoadPicture, JudgesTheBytesItReadWhileTheFileChanges) {
    // Noise: a JPEG of some hundred KB, so a cut leaves many pages behind.
    const Bytes jpeg = encode(".jpg", testPicture(400, 600));
    const cv::Mat whole = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    const struct {
        const char *name;
        void (*change)(const char *path);
        std::string reason; // "" where the picture is shown
    } cases[] = {
        {"cut to 4 KiB", cutTo4KiB, "the file changed while it was read"},
        {"cut to nothing", cutToNothing, "the file changed while it was read"},
        {"grown", appendBytes, ""},
    };
    for (const auto &c : cases) {
        write(jpeg);
        std::string reason, warning;
        const cv::Mat loaded = loadPicture(path.c_str(), &reason, &warning, c.change);
        EXPECT_EQ(reason, c.reason) << c.name;
        EXPECT_EQ(warning, "") << c.name;
        if (c.reason.empty()) {
            ASSERT_EQ(loaded.size(), whole.size()) << c.name;
            EXPECT_EQ(cv::norm(loaded, whole, cv::NORM_INF), 0.0) << c.name;
        } else {
            EXPECT_TRUE(loaded.empty()) << c.name;
        }
    }
}

// The open file passes whole from one PictureFile to another: the one moved
// from closes nothing when it goes, the last holder reads and closes it.
TEST_F(LoadPicture, PictureFileMovesHandOverTheOpenFile) {
    const Bytes jpeg = encode(".jpg", testPicture());
    write(jpeg);
    PictureFile holder;
    int fd = -1;
    {
        PictureFile opened;
        std::string reason;
        ASSERT_TRUE(openPictureFile(path.c_str(), &opened, &reason)) << reason;
        fd = static_cast<int>(opened.handle);
        PictureFile moved(std::move(opened));
        holder = std::move(moved);
    }
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "closed by a PictureFile moved from";
    ASSERT_EQ(holder.size, jpeg.size());
    Bytes read(jpeg.size());
    size_t got = 0;
    std::string reason;
    ASSERT_TRUE(readPictureFile(holder, read.data(), read.size(), &got, &reason)) << reason;
    EXPECT_EQ(got, jpeg.size());
    EXPECT_EQ(read, jpeg);
    holder = PictureFile();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "still open after its last holder went";
}

// What is written to stderr during a capture is kept from it and seen by
// silent(); stderr is the same file afterwards.
TEST(StderrCapture, KeepsWhatIsWrittenAndRestoresStderr) {
    struct stat before = {};
    ASSERT_EQ(fstat(STDERR_FILENO, &before), 0);
    {
        const StderrCapture capture;
        EXPECT_TRUE(capture.silent());
        fputs("a decoder's warning\n", stderr);
        EXPECT_FALSE(capture.silent());
    }
    struct stat after = {};
    ASSERT_EQ(fstat(STDERR_FILENO, &after), 0);
    EXPECT_EQ(after.st_dev, before.st_dev);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// The structure walks behind the loader's checks: every cut of a stream is
// incomplete, the whole stream and one with bytes after its end are complete,
// and a stream of the other format is not judged at all.
TEST(PictureStreams, EveryCutIsIncompleteAndTheWholeIsComplete) {
    const cv::Mat pic = testPicture();
    const Bytes png = encode(".png", pic);
    for (const Bytes &jpeg :
         {encode(".jpg", pic), encode(".jpg", pic, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})}) {
        const JpegShape whole = walkJpeg(jpeg.data(), jpeg.size());
        EXPECT_TRUE(whole.isJpeg && whole.endsWithEoi && whole.scansSendEverything);
        EXPECT_FALSE(whole.endsWhereEoiCanFollow);
        const size_t firstScan = scanStarts(jpeg).front();
        for (size_t cut = 2; cut < jpeg.size(); ++cut) {
            const JpegShape shape = walkJpeg(jpeg.data(), cut);
            ASSERT_TRUE(shape.isJpeg) << cut;
            ASSERT_FALSE(shape.endsWithEoi) << "cut at " << cut << " of " << jpeg.size();
            if (cut <= firstScan) {
                ASSERT_FALSE(shape.scansSendEverything) << "cut at " << cut;
            }
        }
        // Only the marker missing, or its second byte.
        for (const size_t cut : {jpeg.size() - 2, jpeg.size() - 1}) {
            const JpegShape shape = walkJpeg(jpeg.data(), cut);
            EXPECT_TRUE(shape.endsWhereEoiCanFollow && shape.scansSendEverything) << cut;
        }
        // Cut inside the frame header's segment: no EOI can follow there.
        EXPECT_FALSE(walkJpeg(jpeg.data(), 25).endsWhereEoiCanFollow);
        Bytes trailed = jpeg;
        trailed.insert(trailed.end(), {0x00, 0x12, 0xFF});
        EXPECT_TRUE(walkJpeg(trailed.data(), trailed.size()).endsWithEoi);
        EXPECT_TRUE(pngIsComplete(jpeg.data(), jpeg.size()));
        EXPECT_FALSE(isPng(jpeg.data(), jpeg.size()));
    }

    EXPECT_TRUE(pngIsComplete(png.data(), png.size()));
    EXPECT_TRUE(isPng(png.data(), png.size()));
    for (size_t cut = 8; cut < png.size(); ++cut) {
        ASSERT_FALSE(pngIsComplete(png.data(), cut)) << "cut at " << cut << " of " << png.size();
    }
    Bytes trailed = png;
    trailed.insert(trailed.end(), {0x00, 0x12, 0xFF});
    EXPECT_TRUE(pngIsComplete(trailed.data(), trailed.size()));
    EXPECT_FALSE(walkJpeg(png.data(), png.size()).isJpeg);
}

} // namespace
