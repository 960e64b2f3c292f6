// End-to-end tests of the pictures off the happy path: files the viewer
// must refuse at start with one line and no window, pictures in other
// formats that it must show like any other, half-copied pictures shown with
// a standing note, and a picture wider than OpenGL draws. Each test runs the
// real binary on a private Xvfb and checks real pixels and files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "../address_space.h"
#include "reliability.h"

#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace e2e {
namespace {

const std::string loadError = "Could not load the picture ../../_Data/Kelpo.jpg: ";
const char *const endsEarly = "the file ends early (a truncated copy?)";
const char *const notAPicture = "not a picture OpenCV can decode";
const char *const notEnoughMemory = "not enough memory for the picture";
// Printed below every menu for a picture shown although its file ends early.
const std::string incompleteNote = "The picture ../../_Data/Kelpo.jpg is incomplete: the file "
                                   "ends early (a truncated copy?); the missing part is shown "
                                   "grey";

bool isGrey(const cv::Mat &bgr) {
    std::vector<cv::Mat> planes;
    cv::split(bgr, planes);
    return planes.size() == 3 && cv::countNonZero(planes[0] != planes[1]) == 0 &&
           cv::countNonZero(planes[1] != planes[2]) == 0;
}

// The position of the first SOF0 marker segment, or npos.
size_t findSof0(const std::string &jpeg) {
    for (size_t at = 2; at + 9 < jpeg.size(); ++at) {
        if (static_cast<unsigned char>(jpeg[at]) == 0xFF &&
            static_cast<unsigned char>(jpeg[at + 1]) == 0xC0) {
            return at;
        }
    }
    return std::string::npos;
}

// The number of colour components a JPEG's frame header declares, 0 if none.
size_t jpegComponents(const std::string &jpeg) {
    for (size_t at = 2; at + 9 < jpeg.size(); ++at) {
        const unsigned char code = static_cast<unsigned char>(jpeg[at + 1]);
        if (static_cast<unsigned char>(jpeg[at]) == 0xFF && code >= 0xC0 && code <= 0xC2) {
            return static_cast<unsigned char>(jpeg[at + 9]);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Pictures the viewer must refuse at start.

void makeNothing(const fs::path &) {
}

void makeEmpty(const fs::path &file) {
    writeBytes(file, "");
}

// Cut inside the frame header, before any scan.
void makeJpegHeaderOnly(const fs::path &file) {
    writeBytes(file, encode(".jpg", makePicture()).substr(0, 200));
}

void makeTruncatedPng(const fs::path &file) {
    const std::string png = encode(".png", makeNoise(67, 101));
    writeBytes(file, png.substr(0, png.size() / 2));
}

void makeRandomBytes(const fs::path &file) {
    cv::Mat bytes(1, 4096, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(bytes, cv::RNG::UNIFORM, 0, 256);
    writeBytes(file, std::string(bytes.ptr<char>(), bytes.total()));
}

void makeDirectory(const fs::path &file) {
    fs::create_directory(file);
    writeBytes(file / "inside.jpg", encode(".jpg", makePicture()));
}

// A complete, valid JPEG whose frame header claims 65500x65500 pixels: the
// decoder would need 12 GB for it.
void makeHugeDimensions(const fs::path &file) {
    std::string jpeg = encode(".jpg", makePicture());
    const size_t sof = findSof0(jpeg);
    ASSERT_NE(sof, std::string::npos);
    // Marker, length, precision, then height and width, big-endian.
    for (const size_t at : {sof + 5, sof + 7}) {
        jpeg[at] = static_cast<char>(0xFF);
        jpeg[at + 1] = static_cast<char>(0xDC);
    }
    writeBytes(file, jpeg);
}

void makeNamedPipe(const fs::path &file) {
    ASSERT_EQ(mkfifo(file.c_str(), 0644), 0) << strerror(errno);
}

// A whole picture followed by a hole up to 100 GiB, as `truncate -s` makes it.
void makeSparseHugePicture(const fs::path &file) {
    writeBytes(file, encode(".jpg", makePicture()));
    fs::resize_file(file, std::uintmax_t{100} << 30);
}

// 4 GiB that start with noise, not a picture; sparse, so quick to make.
void makeHugeNonPicture(const fs::path &file) {
    makeRandomBytes(file);
    fs::resize_file(file, std::uintmax_t{4} << 30);
}

// A complete JPEG whose frame header claims `rows` x `cols` pixels, within
// OpenCV's pixel limit: the decoder allocates the whole picture and fills
// what the data lack.
void makeClaimedSize(const fs::path &file, int rows, int cols) {
    std::string jpeg = encode(".jpg", makePicture());
    const size_t sof = findSof0(jpeg);
    ASSERT_NE(sof, std::string::npos);
    jpeg[sof + 5] = static_cast<char>(rows >> 8);
    jpeg[sof + 6] = static_cast<char>(rows & 0xFF);
    jpeg[sof + 7] = static_cast<char>(cols >> 8);
    jpeg[sof + 8] = static_cast<char>(cols & 0xFF);
    writeBytes(file, jpeg);
}

// 25000x30000 pixels, 2.25 GB decoded: more than one buffer of a 32-bit
// process holds (malloc refuses sizes beyond PTRDIFF_MAX).
void makeOverTwoGigabytes(const fs::path &file) {
    makeClaimedSize(file, 25000, 30000);
}

// 10000x10000 pixels, 300 MB decoded, so the viewer's two copies need 600 MB
// and the OpenCV window's copy 300 MB more, besides the 220 to 260 MB of
// address space it has when it loads them (as measured with the Linux build).
void makeThreeHundredMegabytes(const fs::path &file) {
    makeClaimedSize(file, 10000, 10000);
}

constexpr bool wideAddresses = sizeof(void *) > 4;
// Whether the viewer under test is a 32-bit program: this machine's own build
// on a 32-bit system, or the 32-bit viewer.exe under 32-bit Wine.
bool viewerIs32Bit() {
    return !wideAddresses || underWine32();
}
// The least address space Wine 8 was measured to start with (with 1.6 GiB
// it stops in its own start).
constexpr std::uint64_t wineLeastAddressSpace = std::uint64_t{2} << 30;

struct BadPicture {
    const char *name;
    void (*make)(const fs::path &file);
    const char *reason; // printed after loadError
    // Where not 0, the address-space limit (RLIMIT_AS) a 64-bit viewer runs
    // with, so that it runs out of memory as a 32-bit one does.
    std::uint64_t addressSpace = 0;
    // Refused only with that limit: a 32-bit viewer may hold it.
    bool onlyWithTheLimit = false;
    // Where not null, the reason a 32-bit viewer gives instead.
    const char *reasonOf32Bit = nullptr;
};

// Printed by its name in test output, not as raw bytes.
void PrintTo(const BadPicture &c, std::ostream *out) {
    *out << c.name;
}

class BadPictures : public Reliability,
                    public testing::WithParamInterface<std::tuple<BadPicture, StdinKind>> {};

// One line on stderr naming the file and the reason, exit status 1, and no
// window ever. After its line the viewer waits for a key on the console: it
// still runs until one comes, then ends. The wait ends at end of input; a
// viewer in the background of its terminal, which cannot read it, does not
// wait (job control would stop it for trying).
TEST_P(BadPictures, AreRefusedWithOneLineAndNoWindow) {
    const BadPicture &c = std::get<0>(GetParam());
    if (std::get<1>(GetParam()) == StdinKind::BackgroundTerminal && underWine()) {
        GTEST_SKIP() << "Windows has no job control, so a Windows program cannot know that it "
                        "runs in a terminal's background; under Wine its console is that Unix "
                        "terminal, and reading it there stops Wine's process (SIGTTIN)";
    }
    const bool limited = c.addressSpace != 0 && !viewerIs32Bit();
    if (limited && c.addressSpace < wineLeastAddressSpace && underWine()) {
        GTEST_SKIP() << "Wine itself needs more address space than this case leaves (it "
                        "stops in its own start with 1.6 GiB); the Linux viewer runs this case";
    }
    if (limited) {
        const std::string unlimited = whyAddressSpaceCannotBeLimited();
        if (!unlimited.empty()) {
            GTEST_SKIP() << unlimited;
        }
    }
    if (c.onlyWithTheLimit && underWine32()) {
        GTEST_SKIP()
            << "the 32-bit viewer's 4 GiB hold every copy of this picture, and its "
               "address space cannot be limited: under any limit up to 3 GiB 32-bit "
               "Wine ends in its own start; HugePicture.TooLargeToDrawIsRefusedWithOneLine "
               "and OverTwoGigabytesDecoded refuse the pictures it cannot hold";
    }
    if (c.onlyWithTheLimit && viewerIs32Bit()) {
        GTEST_SKIP() << "a 32-bit viewer may hold every copy of this picture; one whose "
                        "copies it cannot hold is 2 GB decoded and takes 20 s to decode under "
                        "qemu for each kind of input, too long for this table";
    }
    ASSERT_NO_FATAL_FAILURE(c.make(dataDir / "Kelpo.jpg"));
    // Wine makes hidden 1x1 X windows of its own in every Windows process
    // (input method, clipboard) and never maps them: there only a mapped
    // window counts.
    watchWindowsMade(underWine() ? MapNotify : CreateNotify);
    viewerAddressSpace = limited ? c.addressSpace : 0;
    ASSERT_NO_FATAL_FAILURE(launch(glPosition(), std::get<1>(GetParam())));
    size_t windowsSeen = 0;
    if (std::get<1>(GetParam()) == StdinKind::OpenPipe) {
        const bool lineOut = waitUntil(
            [&] {
                windowsSeen = std::max(windowsSeen, findWindows(x.dpy, title).size());
                noteWindowsMade();
                const std::string err = stderrText();
                return !err.empty() && err.back() == '\n';
            },
            exitTimeout);
        ASSERT_TRUE(lineOut) << "no line on stderr; viewer running: " << isRunning(viewer);
        ASSERT_TRUE(isRunning(viewer)) << "the viewer ended before a key came";
        ASSERT_NO_FATAL_FAILURE(typeConsoleKey());
    }
    EXPECT_EQ(exitStatusWithoutWindow(&windowsSeen), std::optional<int>(1))
        << "stderr: " << stderrText();
    if (std::get<1>(GetParam()) == StdinKind::OpenPipe) {
        // A viewer that ended without waiting never read the key.
        EXPECT_EQ(unreadConsoleBytes(), 0) << "the viewer ended without reading the key";
    }
    EXPECT_EQ(windowsSeen, 0u);
    noteWindowsMade();
    EXPECT_TRUE(windowsMade.empty()) << testing::PrintToString(windowsMade);
    EXPECT_EQ(readFile((root / "stdout.txt").string()), "");
    const std::string err = stderrText();
    RecordProperty("stderr", err);
    if (underWine() && c.make == makeNothing) {
        // Windows says a file is missing in its own words, the system's text
        // for ERROR_FILE_NOT_FOUND, which differs between Windows and Wine:
        // one line naming the file, with a reason.
        EXPECT_EQ(err.rfind(loadError, 0), 0u) << err;
        EXPECT_GT(err.size(), loadError.size() + 1) << "no reason: " << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "not one line: " << err;
    } else {
        const char *reason =
            viewerIs32Bit() && c.reasonOf32Bit != nullptr ? c.reasonOf32Bit : c.reason;
        EXPECT_EQ(err, loadError + reason + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Start, BadPictures,
    testing::Combine(
        testing::Values(BadPicture{"Missing", makeNothing, "No such file or directory"},
                        BadPicture{"ZeroBytes", makeEmpty, "the file is empty"},
                        BadPicture{"JpegHeaderOnly", makeJpegHeaderOnly, endsEarly},
                        BadPicture{"TruncatedPng", makeTruncatedPng, endsEarly},
                        BadPicture{"RandomBytes", makeRandomBytes, notAPicture},
                        BadPicture{"Directory", makeDirectory, "not a regular file"},
                        BadPicture{"NamedPipe", makeNamedPipe, "not a regular file"},
                        BadPicture{"HugeDimensions", makeHugeDimensions,
                                   "OpenCV refused the picture (too large?)"},
                        BadPicture{
                            "SparseHugePicture", makeSparseHugePicture,
                            "the file is too large (100.0 GiB; the viewer reads at most 2.0 GiB)"},
                        // A 32-bit OpenCV may not open it to read its signature: there
                        // the size alone refuses it.
                        BadPicture{"HugeNonPicture", makeHugeNonPicture, notAPicture, 0, false,
                                   "the file is too large (4.0 GiB; the viewer reads at most "
                                   "2.0 GiB)"},
                        // Its decoded form does not fit: OpenCV's allocation fails.
                        BadPicture{"OverTwoGigabytesDecoded", makeOverTwoGigabytes, notEnoughMemory,
                                   std::uint64_t{2} << 30},
                        // One copy fits, the GL copy does not.
                        BadPicture{"TwoCopiesDoNotFit", makeThreeHundredMegabytes, notEnoughMemory,
                                   std::uint64_t{700} << 20, true},
                        // Two copies fit, the OpenCV window's own does not.
                        BadPicture{"ThreeCopiesDoNotFit", makeThreeHundredMegabytes,
                                   notEnoughMemory, std::uint64_t{1000} << 20, true}),
        testing::Values(StdinKind::DevNull, StdinKind::ClosedPipe, StdinKind::BackgroundTerminal,
                        StdinKind::OpenPipe)),
    [](const testing::TestParamInfo<std::tuple<BadPicture, StdinKind>> &info) {
        const StdinKind kind = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) +
               (kind == StdinKind::DevNull              ? "_StdinDevNull"
                : kind == StdinKind::ClosedPipe         ? "_StdinClosedPipe"
                : kind == StdinKind::BackgroundTerminal ? "_StdinBackgroundTerminal"
                                                        : "_StdinOpenPipe");
    });

// ---------------------------------------------------------------------------
// Pictures in other formats that the viewer must show like any other.

// Writes the picture file; sets `skip` instead when a needed tool is missing.
using PictureMaker = void (*)(const fs::path &file, std::string *skip);

void makeBaselineJpeg(const fs::path &file, std::string *) {
    writeBytes(file, encode(".jpg", makePicture()));
}

void makeProgressiveJpeg(const fs::path &file, std::string *) {
    writeBytes(file, encode(".jpg", makePicture(), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
}

void makeGreyJpeg(const fs::path &file, std::string *) {
    cv::Mat grey;
    cv::cvtColor(makePicture(), grey, cv::COLOR_BGR2GRAY);
    const std::string jpeg = encode(".jpg", grey);
    ASSERT_EQ(jpegComponents(jpeg), 1u);
    writeBytes(file, jpeg);
}

void makeCmykJpeg(const fs::path &file, std::string *skip) {
    const fs::path png = file.parent_path().parent_path() / "cmyk-source.png";
    ASSERT_TRUE(cv::imwrite(png.string(), makePicture()));
    const fs::path log = png.parent_path() / "convert.log";
    const std::string command = "convert '" + png.string() + "' -colorspace CMYK '" +
                                file.string() + "' >'" + log.string() + "' 2>&1";
    if (std::system(command.c_str()) != 0 || !fs::exists(file)) {
        *skip = "ImageMagick's convert is missing or cannot write a CMYK JPEG (install "
                "imagemagick): " +
                readFile(log.string());
        return;
    }
    ASSERT_EQ(jpegComponents(readFile(file.string())), 4u) << "convert made no CMYK JPEG";
}

void makePng(const fs::path &file, std::string *) {
    writeBytes(file, encode(".png", makePicture()));
}

// 16 bits per channel with low bytes that differ from the high ones.
void makePng16(const fs::path &file, std::string *) {
    cv::Mat wide;
    makePicture().convertTo(wide, CV_16UC3, 257.0, 0.0);
    wide += cv::Scalar(17, 99, 201);
    writeBytes(file, encode(".png", wide));
}

// Complete scan data, no end-of-image marker: as some cameras and scanners
// write them.
void makeJpegWithoutEoi(const fs::path &file, std::string *) {
    const std::string jpeg = encode(".jpg", makePicture());
    ASSERT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    writeBytes(file, jpeg.substr(0, jpeg.size() - 2));
}

void makeProgressiveJpegWithoutEoi(const fs::path &file, std::string *) {
    const std::string jpeg = encode(".jpg", makePicture(), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    ASSERT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    writeBytes(file, jpeg.substr(0, jpeg.size() - 2));
}

struct GoodPicture {
    const char *name;
    PictureMaker make;
    bool grey;
};

// Printed by its name in test output, not as raw bytes.
void PrintTo(const GoodPicture &c, std::ostream *out) {
    *out << c.name;
}

class GoodPictures : public Reliability, public testing::WithParamInterface<GoodPicture> {};

// The GL window shows exactly what OpenCV decodes from the file, drawn
// unconverted; the OpenCV window shows it upright.
TEST_P(GoodPictures, AreShownAsOpenCvDecodesThem) {
    const GoodPicture &c = GetParam();
    const fs::path file = dataDir / "Kelpo.jpg";
    std::string skip;
    ASSERT_NO_FATAL_FAILURE(c.make(file, &skip));
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    const cv::Mat decoded = cv::imread(file.string(), cv::IMREAD_COLOR);
    ASSERT_EQ(decoded.type(), CV_8UC3);
    ASSERT_EQ(isGrey(decoded), c.grey);
    ASSERT_NO_FATAL_FAILURE(startViewer(decoded));
    EXPECT_EQ(gl.width, glWidthFor(static_cast<size_t>(decoded.cols)));
    EXPECT_EQ(gl.height, static_cast<size_t>(decoded.rows));
    cv::Mat shown;
    EXPECT_TRUE(openCvWindowShows(decoded, &shown))
        << "the OpenCV window (" << shown.cols << "x" << shown.rows
        << ") does not show the picture upright";
    EXPECT_EQ(isGrey(grabWindow(x.dpy, gl)), c.grey);
    EXPECT_EQ(stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Formats, GoodPictures,
    testing::Values(GoodPicture{"BaselineJpeg", makeBaselineJpeg, false},
                    GoodPicture{"ProgressiveJpeg", makeProgressiveJpeg, false},
                    GoodPicture{"GreyJpeg", makeGreyJpeg, true},
                    GoodPicture{"CmykJpeg", makeCmykJpeg, false},
                    GoodPicture{"PngNamedJpg", makePng, false},
                    GoodPicture{"Png16BitNamedJpg", makePng16, false},
                    GoodPicture{"JpegWithoutEoi", makeJpegWithoutEoi, false},
                    GoodPicture{"ProgressiveJpegWithoutEoi", makeProgressiveJpegWithoutEoi, false}),
    [](const testing::TestParamInfo<GoodPicture> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Half-copied pictures, shown as OpenCV decodes them with a standing note.

// Cut inside the scan data: the lower part is missing.
void makeTruncatedJpeg(const fs::path &file) {
    const std::string jpeg = encode(".jpg", makePicture());
    writeBytes(file, jpeg.substr(0, jpeg.size() / 2));
}

// Cut inside a later scan: detail is missing.
void makeTruncatedProgressiveJpeg(const fs::path &file) {
    const std::string jpeg = encode(".jpg", makePicture(), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    writeBytes(file, jpeg.substr(0, jpeg.size() * 3 / 4));
}

// Cut right before its last scan: every scan it holds is whole.
void makeProgressiveJpegCutBetweenScans(const fs::path &file) {
    const std::string jpeg = encode(".jpg", makePicture(), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const size_t lastScan = jpeg.rfind("\xFF\xDA");
    ASSERT_NE(lastScan, std::string::npos);
    writeBytes(file, jpeg.substr(0, lastScan));
}

struct IncompletePicture {
    const char *name;
    void (*make)(const fs::path &file);
    bool greyBottom; // the lower rows are missing and shown mid-grey
};

// Printed by its name in test output, not as raw bytes.
void PrintTo(const IncompletePicture &c, std::ostream *out) {
    *out << c.name;
}

class IncompletePictures : public Reliability,
                           public testing::WithParamInterface<IncompletePicture> {};

// Both windows show exactly what OpenCV decodes from the file, and the note
// follows every menu, at start and after keys.
TEST_P(IncompletePictures, AreShownWithANoteBelowEveryMenu) {
    const IncompletePicture &c = GetParam();
    const fs::path file = dataDir / "Kelpo.jpg";
    ASSERT_NO_FATAL_FAILURE(c.make(file));
    const cv::Mat decoded = cv::imread(file.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(decoded.empty());
    ASSERT_EQ(decoded.size(), makePicture().size());
    if (c.greyBottom) {
        const cv::Mat bottom = decoded.row(decoded.rows - 1);
        EXPECT_EQ(cv::countNonZero(bottom.reshape(1) != 128), 0) << "the bottom row is not grey";
    }
    ASSERT_NO_FATAL_FAILURE(startViewer(decoded, true, {incompleteNote}));
    cv::Mat shown;
    EXPECT_TRUE(openCvWindowShows(decoded, &shown))
        << "the OpenCV window does not show the picture as OpenCV decodes it";
    press('r');
    EXPECT_EQ(differingPixels(waitForPixels(gl, decoded), decoded), 0u);
    EXPECT_TRUE(printedOnlyMenus(2, changeTimeout, {incompleteNote}));
    press(27);
    EXPECT_EQ(viewerExit(exitTimeout), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(
    Start, IncompletePictures,
    testing::Values(IncompletePicture{"TruncatedJpeg", makeTruncatedJpeg, true},
                    IncompletePicture{"TruncatedProgressiveJpeg", makeTruncatedProgressiveJpeg,
                                      false},
                    IncompletePicture{"ProgressiveJpegCutBetweenScans",
                                      makeProgressiveJpegCutBetweenScans, false}),
    [](const testing::TestParamInfo<IncompletePicture> &info) {
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// A picture wider than OpenGL draws (16384 pixels in Mesa's llvmpipe).

class WidePicture : public Reliability {
protected:
    // Wide enough for both windows, one above the other.
    WidePicture() { screen = "20608x1024x24"; }
};

// The OpenCV window shows all of it; the GL window shows its lower-left part,
// as large as GL draws, and a note below every menu says so.
TEST_F(WidePicture, GlWindowShowsTheLowerLeftPartAndSaysSo) {
    const cv::Mat picture = makeNoise(300, 20000);
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    const cv::Mat decoded = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
    const int glTop = 400;
    ASSERT_NO_FATAL_FAILURE(
        launch({"-geometry", "+0+" + std::to_string(glTop)}, StdinKind::DevNull, true));
    ASSERT_NO_FATAL_FAILURE(waitForWindows(0, glTop));

    // The note's whole line after the first menu.
    const std::string lead = "\nThe OpenGL window shows only the lower-left ";
    std::string output;
    waitUntil(
        [&] {
            output = readFile((root / "stdout.txt").string());
            const size_t found = output.find(lead);
            return found != std::string::npos && output.find('\n', found + 1) != std::string::npos;
        },
        changeTimeout);
    const size_t at = output.find(lead);
    ASSERT_NE(at, std::string::npos) << output;
    const std::string note = output.substr(at + 1, output.find('\n', at + 1) - at - 1);
    int width = 0, height = 0, pictureWidth = 0, pictureHeight = 0, mostWidth = 0, mostHeight = 0;
    ASSERT_EQ(sscanf(note.c_str(),
                     "The OpenGL window shows only the lower-left %dx%d pixels of the %dx%d "
                     "picture: OpenGL draws at most %dx%d here",
                     &width, &height, &pictureWidth, &pictureHeight, &mostWidth, &mostHeight),
              6)
        << note;
    EXPECT_EQ(pictureWidth, 20000);
    EXPECT_EQ(pictureHeight, 300);
    EXPECT_EQ(width, std::min(20000, mostWidth));
    EXPECT_EQ(height, std::min(300, mostHeight));
    ASSERT_LT(width, 20000) << "this OpenGL draws the whole width; nothing to check";
    ASSERT_NO_FATAL_FAILURE(settleStart(changeTimeout, {note}));

    // Top row first, so the lower-left part is the last `height` rows.
    const auto lowerLeft = [&](const cv::Mat &m) {
        return m(cv::Rect(0, m.rows - height, width, height));
    };
    const auto rightOfIt = [&](const cv::Mat &m) {
        return m(cv::Rect(width, m.rows - height, m.cols - width, height));
    };
    const auto checkGlWindow = [&](const cv::Mat &expected, const char *when) {
        cv::Mat seen;
        const bool drawn = waitUntil(
            [&] {
                seen = grabWindow(x.dpy, gl);
                return seen.size() == expected.size() &&
                       differingPixels(lowerLeft(seen), lowerLeft(expected)) == 0;
            },
            changeTimeout);
        ASSERT_TRUE(drawn) << when << ": the GL window's lower-left " << width << "x" << height
                           << " pixels are not the picture's";
        EXPECT_GT(differingPixels(rightOfIt(seen), rightOfIt(expected)), 0u)
            << when << ": the GL window shows more than the note says";
    };
    ASSERT_NO_FATAL_FAILURE(checkGlWindow(asDrawnUnconverted(decoded), "at start"));
    press('r');
    ASSERT_NO_FATAL_FAILURE(checkGlWindow(decoded, "after r"));
    EXPECT_TRUE(printedOnlyMenus(2, changeTimeout, {note}));

    cv::Mat shown;
    EXPECT_TRUE(openCvWindowShows(decoded, &shown))
        << "the OpenCV window (" << shown.cols << "x" << shown.rows
        << ") does not show the whole picture";
}

// ---------------------------------------------------------------------------
// A picture too large for a 32-bit process to draw.

// The address space of the 32-bit viewer under test: on a 32-bit system this
// process's own, which ends where its highest mapping does (the stack, or
// qemu-user's page of ARM's vectors), rounded up to a GiB; under 32-bit Wine
// on this machine's 64-bit kernel the 4 GiB that a large-address-aware
// program gets, as under 64-bit Windows; in the i386 virtual machine, whose
// kernel is 32-bit, 3 GiB.
std::uint64_t addressSpaceOf32BitViewer() {
    if (underWine32()) {
        return std::uint64_t{underWine32InVm() ? 3U : 4U} << 30;
    }
    std::uint64_t top = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t dash = line.find('-');
        if (dash != std::string::npos) {
            top = std::max<std::uint64_t>(top, std::stoull(line.substr(dash + 1), nullptr, 16));
        }
    }
    const std::uint64_t gib = std::uint64_t{1} << 30;
    return (top + gib - 1) / gib * gib;
}

// The refusals of a picture that was loaded and shown in the OpenCV window
// but that the GL window could not draw: which allocation fails first, the
// drawing's or the window's own pixels', depends on the address space left
// (in the i386 virtual machine's 3 GiB the window's did).
bool isDrawRefusal(const std::string &text) {
    const std::string line =
        "Could not draw the picture ../../_Data/Kelpo.jpg in the OpenGL window: ";
    return text == line + "OpenGL ran out of memory\n" ||
           text == line + "not enough memory for the window's own pixels\n";
}

// A square picture of one pixel for every `bytesPerPixel` bytes of that
// address space, within 16384 pixels a side, so the GL window would draw all
// of it.
int squareSide(std::uint64_t bytesPerPixel) {
    return static_cast<int>(std::sqrt(static_cast<double>(addressSpaceOf32BitViewer()) /
                                      static_cast<double>(bytesPerPixel)));
}

// One pixel for every 28 bytes (31 under 32-bit Wine, whose own mappings take
// more of it): its three copies (9 bytes a pixel) and the windows' own fit,
// but not what drawing it in the GL window takes besides (30 to 40 bytes a
// pixel in all). Far above, the GL window may stay black without a word
// (docs/troubleshooting.md): under 32-bit Wine with 4 GiB, squares of 11264
// pixels a side were shown, 11585 and 12000 refused at their first paint,
// 12385 left black.
// llvmpipe reserves address space for each of its threads, one a core: under
// 32-bit Wine the sizes above were measured on 15 cores, so the cases run
// its 15 threads on any machine (on 2 cores the picture refused on 15 was
// shown). Elsewhere the machine's own.
std::vector<std::string> llvmpipeAsMeasured() {
    if (underWine32()) {
        return {"LP_NUM_THREADS=15"};
    }
    return {};
}

int sideTooLargeToDraw() {
    return squareSide(underWine32() ? 31 : 28);
}

// A picture drawn at start whose repaint after 'r' takes the drawing's
// memory again while the first paint's is still held: one pixel for every
// 40 bytes under 32-bit Wine with 4 GiB (its largest shown after 'r' had 45,
// its largest shown at start 33), 45 with the i386 virtual machine's 3 GiB
// (there 53 and 39), 35 on armhf under qemu (there 40 and 30;
// docs/troubleshooting.md, the largest pictures measured).
int sideTooLargeToRedraw() {
    if (!underWine32()) {
        return squareSide(35);
    }
    return squareSide(addressSpaceOf32BitViewer() > (std::uint64_t{3} << 30) ? 40 : 45);
}

class HugePicture : public Reliability {
protected:
    // Room for both windows at the picture's size.
    HugePicture() {
        if (viewerIs32Bit()) {
            const std::string side = std::to_string(sideTooLargeToDraw() + 700);
            screen = side + "x" + side + "x24";
        }
    }
};

// The copies and the OpenCV window fit, drawing it in the GL window does
// not: at its first paint the viewer closes both windows and refuses the
// picture with its one line and status 1; it neither crashes nor leaves a
// window blank.
TEST_F(HugePicture, TooLargeToDrawIsRefusedWithOneLine) {
    if (!viewerIs32Bit()) {
        GTEST_SKIP() << "a 64-bit viewer's address space holds every picture OpenCV decodes; a "
                        "32-bit viewer runs this case";
    }
    const int side = sideTooLargeToDraw();
    ASSERT_LE(side, 16384);
    ASSERT_NO_FATAL_FAILURE(makeClaimedSize(dataDir / "Kelpo.jpg", side, side));
    viewerEnvironment = llvmpipeAsMeasured();
    ASSERT_NO_FATAL_FAILURE(launch(glPosition()));
    // Decoding and the windows' copies take a while under an emulator.
    EXPECT_EQ(viewerExit(Millis(90000)), std::optional<int>(1))
        << side << "x" << side << ", stderr: " << stderrText();
    EXPECT_TRUE(isDrawRefusal(stderrText())) << stderrText();
    EXPECT_EQ(readFile((root / "stdout.txt").string()), "");
}

class HugePictureRedrawn : public Reliability {
protected:
    // Both windows side by side: a GL window partly covered by the OpenCV
    // window would be repainted at start, which this picture does not survive.
    HugePictureRedrawn() {
        if (viewerIs32Bit()) {
            const int side = sideTooLargeToRedraw();
            screen =
                std::to_string(2 * side + glGap + 100) + "x" + std::to_string(side + 100) + "x24";
        }
    }
    static constexpr int glGap = 50;
};

// Shown at start, the picture is refused at the repaint after 'r' with the
// same line, below the menus printed until then.
TEST_F(HugePictureRedrawn, IsRefusedWithOneLineAfterR) {
    if (!viewerIs32Bit()) {
        GTEST_SKIP() << "a 64-bit viewer's address space holds every picture OpenCV decodes; a "
                        "32-bit viewer runs this case";
    }
    const int side = sideTooLargeToRedraw();
    ASSERT_NO_FATAL_FAILURE(makeClaimedSize(dataDir / "Kelpo.jpg", side, side));
    const int glLeft = side + glGap;
    viewerEnvironment = llvmpipeAsMeasured();
    ASSERT_NO_FATAL_FAILURE(launch({"-geometry", "+" + std::to_string(glLeft) + "+0"}));
    ASSERT_NO_FATAL_FAILURE(waitForWindows(glLeft, 0, Millis(90000)));
    ASSERT_NO_FATAL_FAILURE(settleStart(Millis(90000)));
    ASSERT_EQ(stderrText(), "") << side << "x" << side;
    press('r');
    EXPECT_EQ(viewerExit(Millis(90000)), std::optional<int>(1))
        << side << "x" << side << ", stderr: " << stderrText();
    EXPECT_TRUE(isDrawRefusal(stderrText())) << stderrText();
    EXPECT_EQ(readFile((root / "stdout.txt").string()), menus(afterStart(1)));
}

// ---------------------------------------------------------------------------
// A GL window that cannot have pixels of its own.

struct PixellessWindow {
    const char *name;
    int side; // the picture's, square
    // The GL window's size (-geometry WxH), or "" for the picture's.
    const char *windowSize;
    // The address space a 64-bit viewer runs with, so that the GL window's
    // pixels (4 bytes each) do not fit while everything before them does.
    std::uint64_t addressSpace;
};

// Printed by its name in test output, not as raw bytes.
void PrintTo(const PixellessWindow &c, std::ostream *out) {
    *out << c.name;
}

class PixellessWindows : public Reliability, public testing::WithParamInterface<PixellessWindow> {};

// Where the GL window's own pixels cannot be had, Mesa's software renderer
// draws nothing and sets no error: the window would stay black, or show what
// lay under it. The viewer refuses the picture instead, with its one line
// and status 1.
TEST_P(PixellessWindows, AreRefusedWithOneLine) {
    const PixellessWindow &c = GetParam();
    if (underWine()) {
        GTEST_SKIP() << "how Wine sizes a GL window far larger than the screen differs by "
                        "release: 64-bit Wine 8 kept -geometry 32000x32000 and the viewer "
                        "refused it under 2 GiB, while 32-bit Wine 8 and Wine 10 keep the window "
                        "within the screen (1284x1009 on a 1280x1024 screen), where it gets its "
                        "pixels; the Linux viewer runs this case";
    }
    if (!viewerIs32Bit()) {
        const std::string unlimited = whyAddressSpaceCannotBeLimited();
        if (!unlimited.empty()) {
            GTEST_SKIP() << unlimited;
        }
        viewerAddressSpace = c.addressSpace;
    }
    ASSERT_NO_FATAL_FAILURE(makeClaimedSize(dataDir / "Kelpo.jpg", c.side, c.side));
    // llvmpipe reserves address space for each of its threads, one a core:
    // one thread, so that the limit means the same on any machine.
    viewerEnvironment = {"LP_NUM_THREADS=1"};
    const std::string position = "+" + std::to_string(glX) + "+" + std::to_string(glY);
    ASSERT_NO_FATAL_FAILURE(launch({"-geometry", c.windowSize + position}));
    EXPECT_EQ(viewerExit(Millis(90000)), std::optional<int>(1)) << "stderr: " << stderrText();
    EXPECT_EQ(stderrText(),
              "Could not draw the picture ../../_Data/Kelpo.jpg in the OpenGL window: "
              "not enough memory for the window's own pixels\n");
    EXPECT_EQ(readFile((root / "stdout.txt").string()), "");
}

// The limits lie in the middle of what Debian 12 and 13 share
// (docs/troubleshooting.md, "A GL window without pixels").
INSTANTIATE_TEST_SUITE_P(Paint, PixellessWindows,
                         testing::Values(
                             // 4 GB of window pixels: more than a 32-bit process holds.
                             // A picture at its own size (10000x10000 under 3 GiB) is
                             // not a row: under Debian 13's Mesa that limit ended the
                             // viewer in Mesa (status 139) as well as in the refusal
                             // (docs/troubleshooting.md has the limits measured).
                             PixellessWindow{"WindowFarLargerThanThePicture", 1000, "32000x32000",
                                             std::uint64_t{2} << 30}),
                         [](const testing::TestParamInfo<PixellessWindow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace e2e
