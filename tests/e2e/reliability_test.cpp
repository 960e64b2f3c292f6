// End-to-end tests of the viewer's behaviour off the happy path: pictures it
// must refuse or must still show correctly, saves that fail, command-line
// options, its idle CPU use and a memcheck session under valgrind. Each test
// runs the real binary on a private Xvfb and checks real pixels and files.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "../address_space.h"
#include "viewer_session.h"

#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace e2e {
namespace {

const std::string loadError = "Could not load the picture ../../_Data/Kelpo.jpg: ";
const std::string saveError = "Could not save ../../_Data/example.jpg";
const char *const endsEarly = "the file ends early (a truncated copy?)";
const char *const notAPicture = "not a picture OpenCV can decode";
const char *const notEnoughMemory = "not enough memory for the picture";
// Printed below every menu for a picture shown although its file ends early.
const std::string incompleteNote = "The picture ../../_Data/Kelpo.jpg is incomplete: the file "
                                   "ends early (a truncated copy?); the missing part is shown "
                                   "grey";

// Generous, like the shared timeouts: refused starts and bad options end
// within it even on a busy machine.
constexpr Millis exitTimeout(30000);
// Under valgrind start-up alone takes about 40 s on a busy machine.
constexpr Millis valgrindTimeout(300000);

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

bool isGrey(const cv::Mat &bgr) {
    std::vector<cv::Mat> planes;
    cv::split(bgr, planes);
    return planes.size() == 3 && cv::countNonZero(planes[0] != planes[1]) == 0 &&
           cv::countNonZero(planes[1] != planes[2]) == 0;
}

void writeBytes(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Odd width, so 3-byte rows need alignment bytes; no symmetry, so a flipped
// or mirrored picture or swapped channels differ from it everywhere.
cv::Mat makePicture() {
    cv::Mat pic(67, 101, CV_8UC3);
    for (int y = 0; y < pic.rows; ++y) {
        for (int x = 0; x < pic.cols; ++x) {
            pic.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(x * 255 / 100), static_cast<uchar>(y * 255 / 66),
                          static_cast<uchar>((x * y) % 256));
        }
    }
    cv::rectangle(pic, cv::Point(4, 6), cv::Point(30, 20), cv::Scalar(255, 255, 255), cv::FILLED);
    return pic;
}

// Noise: its JPEG stays large, whatever the quality.
cv::Mat makeNoise(int rows, int cols) {
    cv::Mat pic(rows, cols, CV_8UC3);
    cv::RNG rng(20240601);
    rng.fill(pic, cv::RNG::UNIFORM, 0, 256);
    return pic;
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

// Kernel ticks of user and system time of a process, all threads together.
std::optional<unsigned long long> cpuTicks(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    // After the command name: state is field 3, utime 14 and stime 15.
    std::istringstream fields(stat.substr(end + 2));
    std::vector<std::string> words;
    for (std::string word; fields >> word && words.size() < 13;) {
        words.push_back(word);
    }
    if (words.size() < 13) {
        return std::nullopt;
    }
    return std::stoull(words[11]) + std::stoull(words[12]);
}

// The full path of a program found on PATH, or "".
std::string findOnPath(const std::string &name) {
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

class Reliability : public ViewerSession {
protected:
    // A tmpfs mounted on _Data goes before the tree is removed.
    void TearDown() override {
        stopChild(&viewer);
        if (mounted && umount(dataDir.c_str()) != 0) {
            umount2(dataDir.c_str(), MNT_DETACH);
        }
        ViewerSession::TearDown();
    }

    // Waits for the child to exit while watching for any window of the
    // viewer's; returns its exit status.
    std::optional<int> exitStatusWithoutWindow(size_t *windowsSeen) {
        std::optional<int> status;
        waitUntil(
            [&] {
                *windowsSeen = std::max(*windowsSeen, findWindows(x.dpy, title).size());
                status = waitForExit(&viewer, Millis(0));
                return status.has_value();
            },
            exitTimeout);
        return status;
    }

    // Waits until the OpenCV window shows `picture` whole and exact; `shown`
    // gets the last capture. Qt settles the window's size after mapping it,
    // so the window is looked up again each time.
    bool openCvWindowShows(const cv::Mat &picture, cv::Mat *shown) {
        return waitUntil(
            [&] {
                for (const WindowInfo &w : findWindows(x.dpy, title)) {
                    if (w.id == cvWindow.id) {
                        *shown = grabWindow(x.dpy, w);
                    }
                }
                return containsExactly(*shown, picture);
            },
            changeTimeout);
    }

    bool mounted = false;
};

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
// on a 32-bit system, or viewer.exe in the emulated i386 machine.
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
    if (c.onlyWithTheLimit && viewerIs32Bit()) {
        GTEST_SKIP() << "a 32-bit viewer may hold every copy of this picture; one whose "
                        "copies it cannot hold is 2 GB decoded and takes 20 s to decode under "
                        "qemu for each kind of input, too long for this table";
    }
    ASSERT_NO_FATAL_FAILURE(c.make(dataDir / "Kelpo.jpg"));
    // A window created and destroyed between two polls is still reported here.
    XSelectInput(x.dpy, DefaultRootWindow(x.dpy), SubstructureNotifyMask);
    XSync(x.dpy, False);
    viewerAddressSpace = limited ? c.addressSpace : 0;
    ASSERT_NO_FATAL_FAILURE(launch(glPosition(), std::get<1>(GetParam())));
    size_t windowsSeen = 0;
    if (std::get<1>(GetParam()) == StdinKind::OpenPipe) {
        const bool lineOut = waitUntil(
            [&] {
                windowsSeen = std::max(windowsSeen, findWindows(x.dpy, title).size());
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
    XSync(x.dpy, False);
    // Wine makes hidden 1x1 X windows of its own in every Windows process
    // (input method, clipboard) and never maps them: there only a mapped
    // window counts.
    const int windowMade = underWine() ? MapNotify : CreateNotify;
    size_t created = 0;
    while (XPending(x.dpy) > 0) {
        XEvent event;
        XNextEvent(x.dpy, &event);
        created += event.type == windowMade ? 1 : 0;
    }
    EXPECT_EQ(created, 0u);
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
    EXPECT_EQ(settledStdout(afterStart(2)), menus(afterStart(2), {incompleteNote}));
    press(27);
    EXPECT_EQ(waitForExit(&viewer, exitTimeout), std::optional<int>(0));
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

    const std::string output = settledStdout(1);
    const std::string lead = "\nThe OpenGL window shows only the lower-left ";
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
    EXPECT_EQ(settledStdout(afterStart(2)), menus(afterStart(2), {note}));

    cv::Mat shown;
    EXPECT_TRUE(openCvWindowShows(decoded, &shown))
        << "the OpenCV window (" << shown.cols << "x" << shown.rows
        << ") does not show the whole picture";
}

// ---------------------------------------------------------------------------
// Saves that fail.

// The report after the `n`th menu in the merged output: "" if the text after
// it is not exactly one line of its own.
std::string reportAfterMenu(const std::string &output, size_t n) {
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        at = output.find(clearScreen + menuText, at);
        if (at == std::string::npos) {
            return "";
        }
        at += clearScreen.size() + menuText.size();
    }
    const size_t next = output.find(clearScreen, at);
    const std::string tail = output.substr(at, next == std::string::npos ? next : next - at);
    if (tail.size() < 2 || tail.front() != '\n' || tail.back() != '\n' ||
        countOf(tail, "\n") != 2) {
        return "";
    }
    return tail.substr(1, tail.size() - 2);
}

// example.jpg is a directory: renaming over it fails. Each failed save prints
// one line after its menu (so clearing the screen does not wipe it) and the
// viewer goes on. 'S' converts the GL copy before saving even so: the 'r'
// after it converts the copy back, and the repaint shows the start state.
TEST_F(Reliability, SaveOverADirectoryFailsAndTheViewerGoesOn) {
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    const cv::Mat decoded = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
    fs::create_directory(dataDir / "example.jpg");
    writeBytes(dataDir / "example.jpg" / "keep", "kept");
    ASSERT_NO_FATAL_FAILURE(startViewer(decoded, true));

    press('s');
    std::string output = settledStdout(afterStart(1));
    EXPECT_EQ(output.rfind(menus(afterStart(1)), 0), 0u) << output;
    EXPECT_EQ(reportAfterMenu(output, afterStart(1)).rfind(saveError, 0), 0u) << output;

    press('S');
    output = settledStdout(afterStart(2));
    EXPECT_EQ(countOf(output, clearScreen), afterStart(2)) << output;
    EXPECT_EQ(reportAfterMenu(output, afterStart(2)).rfind(saveError, 0), 0u) << output;
    EXPECT_EQ(countOf(output, "\n" + saveError), 2u) << output;

    // The repaint's menu is printed after the picture is drawn.
    press('r');
    output = settledStdout(afterStart(4));
    EXPECT_EQ(countOf(output, clearScreen), afterStart(4)) << output;
    EXPECT_TRUE(output.size() > menus(2).size() &&
                output.substr(output.size() - menus(2).size()) == menus(2))
        << "nothing but the two menus after 'r': " << output;
    const cv::Mat startState = asDrawnUnconverted(decoded);
    ASSERT_GT(differingPixels(startState, decoded), 0u);
    EXPECT_EQ(differingPixels(glPictureArea(grabWindow(x.dpy, gl), startState.size()), startState),
              0u)
        << "after S then r the GL copy should be back in its start state";

    EXPECT_TRUE(isRunning(viewer));
    EXPECT_TRUE(fs::is_directory(dataDir / "example.jpg"));
    EXPECT_EQ(entriesOf(dataDir / "example.jpg"), std::set<std::string>{"keep"});
    EXPECT_EQ(readFile((dataDir / "example.jpg" / "keep").string()), "kept");
    EXPECT_EQ(entriesOf(dataDir), (std::set<std::string>{"Kelpo.jpg", "example.jpg"}));
    EXPECT_EQ(readFile((root / "stderr.txt").string()), "");
}

// _Data is a tiny tmpfs with a noise picture whose JPEG cannot fit in the
// space left: the save fails while writing, the previous example.jpg stays
// byte for byte, no temporary file is left and the viewer goes on.
TEST_F(Reliability, SaveOntoAFullDiskKeepsThePreviousFile) {
    const std::string kelpo = encode(".jpg", makeNoise(201, 301), {cv::IMWRITE_JPEG_QUALITY, 95});
    const std::string previous = encode(".jpg", makePicture());
    const size_t page = 4096;
    const size_t roundUp = page - 1;
    const size_t size = (kelpo.size() + roundUp) / page * page +
                        (previous.size() + roundUp) / page * page + 2 * page;
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (mount("tmpfs", dataDir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs on " << dataDir << " (" << strerror(errno)
                     << "); this test needs root or CAP_SYS_ADMIN";
    }
    mounted = true;
    writeBytes(dataDir / "Kelpo.jpg", kelpo);
    writeBytes(dataDir / "example.jpg", previous);
    ASSERT_EQ(readFile((dataDir / "Kelpo.jpg").string()), kelpo);
    ASSERT_EQ(readFile((dataDir / "example.jpg").string()), previous);
    const cv::Mat decoded = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
    struct statvfs space = {};
    ASSERT_EQ(statvfs(dataDir.c_str(), &space), 0);
    const size_t freeBytes = static_cast<size_t>(space.f_bavail) * space.f_frsize;
    ASSERT_GT(encode(".jpg", decoded).size(), freeBytes) << "the save would fit";

    ASSERT_NO_FATAL_FAILURE(startViewer(decoded));
    press('s');
    EXPECT_EQ(settledStdout(afterStart(1)), menus(afterStart(1)));
    press('S');
    EXPECT_EQ(settledStdout(afterStart(2)), menus(afterStart(2)));
    const std::vector<std::string> lines = linesOf(stderrText());
    ASSERT_EQ(lines.size(), 2u) << stderrText();
    for (const std::string &line : lines) {
        EXPECT_EQ(line.rfind(saveError, 0), 0u) << line;
    }
    press('x');
    EXPECT_EQ(settledStdout(afterStart(3)), menus(afterStart(3)))
        << "the viewer no longer answers keys";
    EXPECT_TRUE(isRunning(viewer));
    EXPECT_TRUE(readFile((dataDir / "example.jpg").string()) == previous)
        << "the previous example.jpg was changed";
    EXPECT_EQ(entriesOf(dataDir), (std::set<std::string>{"Kelpo.jpg", "example.jpg"}));
    ASSERT_EQ(statvfs(dataDir.c_str(), &space), 0);
    EXPECT_EQ(static_cast<size_t>(space.f_bavail) * space.f_frsize, freeBytes)
        << "space is still taken";
}

// ---------------------------------------------------------------------------
// Command-line options, which GLUT parses.

struct GeometryCase {
    const char *name;
    const char *geometry;
    int x, y;
    size_t width, height; // 0: the picture's size
};

// Printed by its name in test output, not as raw bytes.
void PrintTo(const GeometryCase &c, std::ostream *out) {
    *out << c.name;
}

class GoodGeometry : public Reliability, public testing::WithParamInterface<GeometryCase> {};

TEST_P(GoodGeometry, OpensTheGlWindowThere) {
    const GeometryCase &c = GetParam();
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    const cv::Mat decoded = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
    ASSERT_NO_FATAL_FAILURE(launch({"-geometry", c.geometry}));
    ASSERT_NO_FATAL_FAILURE(waitForWindows(c.x, c.y));
    const bool pictureSize = c.width == 0;
    EXPECT_EQ(gl.width, glWidthFor(pictureSize ? static_cast<size_t>(decoded.cols) : c.width));
    EXPECT_EQ(gl.height, pictureSize ? static_cast<size_t>(decoded.rows) : c.height);
    if (pictureSize) {
        const cv::Mat expected = asDrawnUnconverted(decoded);
        EXPECT_EQ(differingPixels(waitForPixels(gl, expected), expected), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(settleStart());
}

INSTANTIATE_TEST_SUITE_P(
    Options, GoodGeometry,
    testing::Values(GeometryCase{"PositionOnly", "+640+320", 640, 320, 0, 0},
                    GeometryCase{"PositionFromTheLeftEdge", "+1+500", 1, 500, 0, 0},
                    GeometryCase{"LargerSize", "260x150+500+200", 500, 200, 260, 150},
                    GeometryCase{"SmallerSize", "40x30+700+100", 700, 100, 40, 30}),
    [](const testing::TestParamInfo<GeometryCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The GL window's area beyond the picture, where the window is larger.

// Whether `window` (the GL window's pixels, top row first) shows as much of
// `drawn` as fits at its lower-left corner, `drawn` being the picture as the
// GL window draws it at its own size, and black everywhere else.
bool showsThePictureOnBlack(const cv::Mat &window, const cv::Mat &drawn) {
    if (window.empty()) {
        return false;
    }
    const int width = std::min(window.cols, drawn.cols);
    const int height = std::min(window.rows, drawn.rows);
    const cv::Rect shown(0, window.rows - height, width, height);
    if (differingPixels(window(shown), drawn(cv::Rect(0, drawn.rows - height, width, height))) !=
        0) {
        return false;
    }
    cv::Mat margin = window.clone();
    margin(shown).setTo(cv::Scalar::all(0));
    return cv::countNonZero(margin.reshape(1)) == 0;
}

struct MarginCase {
    const char *name;
    const char *geometry;
    std::vector<cv::Size> resizes; // the GL window's sizes, one after another
};

// Printed by its name in test output, not as raw bytes.
void PrintTo(const MarginCase &c, std::ostream *out) {
    *out << c.name;
}

class GlWindowMargin : public Reliability, public testing::WithParamInterface<MarginCase> {};

// OpenGL leaves a window's pixels undefined until they are drawn. Mesa's
// llvmpipe happens to show black where nothing was drawn; its softpipe shows
// what the window showed before, such as the picture drawn at an earlier
// size: the viewer runs on softpipe here. After every repaint the area
// outside the picture must be black.
TEST_P(GlWindowMargin, IsBlackAfterEveryRepaint) {
    const MarginCase &c = GetParam();
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    const cv::Mat drawn =
        asDrawnUnconverted(cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR));
    viewerEnvironment = {"GALLIUM_DRIVER=softpipe"};
    ASSERT_NO_FATAL_FAILURE(launch({"-geometry", c.geometry}));
    ASSERT_NO_FATAL_FAILURE(waitForWindows(glX, glY));
    const auto check = [&](const cv::Size &size) {
        cv::Mat seen;
        const bool shown = waitUntil(
            [&] {
                seen = grabWindow(x.dpy, gl);
                return seen.size() == size && showsThePictureOnBlack(seen, drawn);
            },
            changeTimeout);
        EXPECT_TRUE(shown) << "at " << size << ": the " << seen.size()
                           << " GL window does not show the picture at its lower left on black";
    };
    check(cv::Size(static_cast<int>(gl.width), static_cast<int>(gl.height)));
    for (const cv::Size &size : c.resizes) {
        XResizeWindow(x.dpy, gl.id, static_cast<unsigned>(size.width),
                      static_cast<unsigned>(size.height));
        XSync(x.dpy, False);
        check(size);
    }
    EXPECT_TRUE(isRunning(viewer));
    EXPECT_EQ(stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GlWindowMargin,
    testing::Values(MarginCase{"LargerGeometry", "260x150+600+300", {}},
                    MarginCase{"ShrunkThenEnlarged", "+600+300", {{60, 40}, {260, 150}}},
                    MarginCase{"EnlargedThenShrunk", "+600+300", {{300, 200}, {120, 80}}}),
    [](const testing::TestParamInfo<MarginCase> &info) { return std::string(info.param.name); });

struct BadOptionCase {
    const char *name;
    std::vector<std::string> args;
};

// Printed by its name in test output, not as raw bytes.
void PrintTo(const BadOptionCase &c, std::ostream *out) {
    *out << c.name;
}

class BadOptions : public Reliability, public testing::WithParamInterface<BadOptionCase> {};

// freeglut refuses these itself: its own one-line message and status 1.
TEST_P(BadOptions, EndAtOnceWithGlutsMessage) {
    const BadOptionCase &c = GetParam();
    if (underWine() && c.name == std::string("UnreachableDisplay")) {
        GTEST_SKIP() << "the Windows viewer ignores -display NAME (its windows open on the "
                        "Windows desktop), so no display can be unreachable there; "
                        "GoodDisplay.OpensBothWindowsThere/DisplaySame checks that it says "
                        "nothing";
    }
    if (std::find(c.args.begin(), c.args.end(), ":999") != c.args.end() &&
        fs::exists("/tmp/.X11-unix/X999")) {
        GTEST_SKIP() << "an X server runs on :999 here, so it is not unreachable";
    }
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), makePicture()));
    ASSERT_NO_FATAL_FAILURE(launch(c.args));
    EXPECT_EQ(waitForExit(&viewer, exitTimeout), std::optional<int>(1))
        << "stderr: " << stderrText();
    const std::vector<std::string> lines = linesOf(stderrText());
    ASSERT_EQ(lines.size(), 1u) << stderrText();
    EXPECT_EQ(lines[0].rfind("freeglut", 0), 0u) << lines[0];
    EXPECT_EQ(readFile((root / "stdout.txt").string()), "");
}

INSTANTIATE_TEST_SUITE_P(Options, BadOptions,
                         testing::Values(BadOptionCase{"GeometryWithoutValue", {"-geometry"}},
                                         BadOptionCase{"DisplayWithoutValue", {"-display"}},
                                         BadOptionCase{"UnreachableDisplay", {"-display", ":999"}}),
                         [](const testing::TestParamInfo<BadOptionCase> &info) {
                             return std::string(info.param.name);
                         });

// What DISPLAY names when -display names the test's X server.
enum class DisplayVariable { Unset, Elsewhere, Same };

struct DisplayCase {
    const char *name;
    DisplayVariable display;
};

// Printed by its name in test output, not as raw bytes.
void PrintTo(const DisplayCase &c, std::ostream *out) {
    *out << c.name;
}

class GoodDisplay : public Reliability, public testing::WithParamInterface<DisplayCase> {};

// -display names the test's X server; the environment's DISPLAY names
// another one, none, or the same. Both windows open on the named display and
// show the picture, nothing opens on the other one, and nothing is printed.
// The Windows viewer ignores the option quietly: its windows open on the
// desktop, which Wine shows on the X server DISPLAY names.
TEST_P(GoodDisplay, OpensBothWindowsThere) {
    const DisplayCase &c = GetParam();
    if (underWine() && c.display != DisplayVariable::Same) {
        GTEST_SKIP() << "the Windows viewer ignores -display NAME (its windows open on the "
                        "Windows desktop), and Wine finds its X server through DISPLAY alone: "
                        "under Wine only the case where both name the same X server runs";
    }
    const bool elsewhere = c.display == DisplayVariable::Elsewhere;
    XServer other;
    if (elsewhere) {
        std::string error;
        ASSERT_TRUE(startXServer(&other, (root / "xvfb-other.log").string(), &error)) << error;
    }
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    const cv::Mat decoded = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
    if (c.display != DisplayVariable::Same) {
        viewerDisplay = elsewhere ? other.display : "";
    }
    std::vector<std::string> args = {"-display", x.display};
    const std::vector<std::string> position = glPosition();
    args.insert(args.end(), position.begin(), position.end());
    ASSERT_NO_FATAL_FAILURE(launch(args));
    ASSERT_NO_FATAL_FAILURE(waitForWindows(glX, glY));
    const cv::Mat expected = asDrawnUnconverted(decoded);
    EXPECT_EQ(differingPixels(waitForPixels(gl, expected), expected), 0u);
    cv::Mat shown;
    EXPECT_TRUE(openCvWindowShows(decoded, &shown)) << "the OpenCV window shows no picture";
    ASSERT_NO_FATAL_FAILURE(settleStart());
    if (elsewhere) {
        EXPECT_EQ(findWindows(other.dpy, title).size(), 0u) << "a window opened on DISPLAY";
    }
    EXPECT_EQ(stderrText(), "");
    stopChild(&viewer);
    stopXServer(&other);
}

INSTANTIATE_TEST_SUITE_P(
    Options, GoodDisplay,
    testing::Values(DisplayCase{"DisplayUnset", DisplayVariable::Unset},
                    DisplayCase{"DisplayElsewhere", DisplayVariable::Elsewhere},
                    DisplayCase{"DisplaySame", DisplayVariable::Same}),
    [](const testing::TestParamInfo<DisplayCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Standard streams closed at start, as some launchers and services start
// programs.

class ClosedStream : public Reliability, public testing::WithParamInterface<int> {};

// The viewer works as usual: both windows show the picture, 'r' converts,
// 's' saves and ESC ends it; the streams left open carry what they do.
TEST_P(ClosedStream, TheViewerWorksAsUsual) {
    const int stream = GetParam();
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    const cv::Mat decoded = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
    closedStream = stream;
    ASSERT_NO_FATAL_FAILURE(launch(glPosition()));
    ASSERT_NO_FATAL_FAILURE(waitForWindows(glX, glY));
    const cv::Mat expected = asDrawnUnconverted(decoded);
    EXPECT_EQ(differingPixels(waitForPixels(gl, expected), expected), 0u);
    cv::Mat shown;
    EXPECT_TRUE(openCvWindowShows(decoded, &shown)) << "the OpenCV window shows no picture";
    press('r');
    EXPECT_EQ(differingPixels(waitForPixels(gl, decoded), decoded), 0u) << "after r";
    press('s');
    const std::string saved = encode(".jpg", decoded);
    EXPECT_TRUE(waitUntil([&] { return readFile((dataDir / "example.jpg").string()) == saved; },
                          changeTimeout))
        << "example.jpg is not the picture as loaded";
    press(27);
    EXPECT_EQ(waitForExit(&viewer, exitTimeout), std::optional<int>(0))
        << "stderr: " << stderrText();
    const std::string output = readFile((root / "stdout.txt").string());
    if (stream != STDOUT_FILENO) {
        EXPECT_GE(countOf(output, clearScreen), 3u) << output;
        EXPECT_EQ(output, menus(countOf(output, clearScreen)));
    }
    if (stream != STDERR_FILENO) {
        EXPECT_EQ(stderrText(), "");
    }
}

std::string streamName(const testing::TestParamInfo<int> &info) {
    return info.param == STDIN_FILENO ? "Stdin" : info.param == STDOUT_FILENO ? "Stdout" : "Stderr";
}

INSTANTIATE_TEST_SUITE_P(Start, ClosedStream,
                         testing::Values(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO), streamName);

// ---------------------------------------------------------------------------
// Resources.

// Once painted, the viewer only serves a 25 ms timer: idle, it must not spin.
TEST_F(Reliability, IdleViewerUsesLittleCpu) {
    if (underWine32()) {
        GTEST_SKIP() << "the viewer runs in the emulated machine, where this machine cannot "
                        "count its CPU time; the 64-bit Windows viewer under Wine runs this case";
    }
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    ASSERT_NO_FATAL_FAILURE(
        startViewer(cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR)));
    const std::optional<unsigned long long> before = cpuTicks(viewer);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4)); // the measured idle interval
    const std::optional<unsigned long long> after = cpuTicks(viewer);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(before && after);
    const double share =
        static_cast<double>(*after - *before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    RecordProperty("idle_cpu_percent", std::to_string(share * 100));
    EXPECT_LT(share, 0.05) << "idle CPU use " << share * 100 << "% of one core";
    EXPECT_TRUE(isRunning(viewer));
}

class Valgrind : public Reliability {};

// A whole session under memcheck: no invalid access, no definite leak
// outside the suppressed system libraries, and a clean exit.
TEST_F(Valgrind, SessionIsMemcheckClean) {
    if (underWine()) {
        GTEST_SKIP() << "valgrind runs Linux programs: under Wine it would check Wine's loader "
                        "and libraries, not the Windows viewer's code";
    }
    const std::string valgrind = findOnPath("valgrind");
    if (valgrind.empty()) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    const cv::Mat decoded = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
    const std::string log = (root / "valgrind.log").string();
    std::vector<std::string> args = {"--error-exitcode=99",
                                     "--leak-check=full",
                                     "--show-leak-kinds=definite",
                                     "--errors-for-leak-kinds=definite",
                                     "--suppressions=" VALGRIND_SUPPRESSIONS,
                                     "--log-file=" + log,
                                     VIEWER_BINARY};
    const std::vector<std::string> position = glPosition();
    args.insert(args.end(), position.begin(), position.end());
    ASSERT_NO_FATAL_FAILURE(launchProgram(valgrind, args));
    ASSERT_NO_FATAL_FAILURE(waitForWindows(glX, glY, valgrindTimeout));
    const cv::Mat start = asDrawnUnconverted(decoded);
    ASSERT_EQ(differingPixels(waitForPixels(gl, start, valgrindTimeout), start), 0u);
    ASSERT_NO_FATAL_FAILURE(settleStart(valgrindTimeout));

    press('r');
    EXPECT_EQ(differingPixels(waitForPixels(gl, decoded, valgrindTimeout), decoded), 0u);
    EXPECT_EQ(settledStdout(afterStart(2), valgrindTimeout), menus(afterStart(2)));
    const std::string saved = encode(".jpg", decoded);
    press('s');
    EXPECT_EQ(settledStdout(afterStart(3), valgrindTimeout), menus(afterStart(3)));
    EXPECT_TRUE(readFile((dataDir / "example.jpg").string()) == saved) << "after s";
    fs::remove(dataDir / "example.jpg");
    // After 'r' the next conversion brings the copy back to the loaded order.
    press('S');
    EXPECT_EQ(settledStdout(afterStart(4), valgrindTimeout), menus(afterStart(4)));
    EXPECT_TRUE(readFile((dataDir / "example.jpg").string()) == saved) << "after S";
    press(27);
    const std::optional<int> status = waitForExit(&viewer, valgrindTimeout);
    const std::string report = readFile(log);
    EXPECT_EQ(status, std::optional<int>(0)) << report;
    EXPECT_EQ(report.find("Invalid read"), std::string::npos) << report;
    EXPECT_EQ(report.find("Invalid write"), std::string::npos) << report;
    // A helper process that a library forks writes its own
    // summary to the same log: every summary must be clean.
    size_t summaries = 0;
    for (const std::string &line : linesOf(report)) {
        if (line.find("ERROR SUMMARY: ") != std::string::npos) {
            ++summaries;
            EXPECT_NE(line.find("ERROR SUMMARY: 0 errors"), std::string::npos) << line;
        }
        if (line.find("definitely lost: ") != std::string::npos) {
            EXPECT_NE(line.find("definitely lost: 0 bytes"), std::string::npos) << line;
        }
    }
    EXPECT_GE(summaries, 1u) << report;
    EXPECT_EQ(stderrText(), "");
}

} // namespace
} // namespace e2e
