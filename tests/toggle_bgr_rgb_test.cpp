#include "toggle_bgr_rgb.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

// The POSIX calls of the out-of-memory test, which is skipped on Windows, and
// of the huge picture's large pages.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "address_space.h"
#endif

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "picture_layout.h"
#include "reverse_channels_checks.h"
#include "sanitizers.h"

namespace {

// OpenCV's answer: rows upside down, then the bytes of every pixel reversed.
cv::Mat referenceToggle(const cv::Mat &pic) {
    cv::Mat flipped;
    cv::flip(pic, flipped, 0);
    const int channels = pic.channels();
    if (channels == 1) {
        return flipped;
    }
    cv::Mat out(pic.size(), pic.type());
    if (channels == 3) {
        cv::cvtColor(flipped, out, cv::COLOR_BGR2RGB);
        return out;
    }
    std::vector<int> fromTo;
    for (int k = 0; k < channels; ++k) {
        fromTo.push_back(k);
        fromTo.push_back(channels - 1 - k);
    }
    cv::mixChannels(&flipped, 1, &out, 1, fromTo.data(), static_cast<size_t>(channels));
    return out;
}

bool sameBytes(const cv::Mat &a, const cv::Mat &b) {
    if (a.size() != b.size() || a.type() != b.type()) {
        return false;
    }
    const size_t rowBytes = static_cast<size_t>(a.cols) * a.elemSize();
    for (int y = 0; y < a.rows; ++y) {
        if (memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0) {
            return false;
        }
    }
    return true;
}

// A picture that is a view into a wider byte matrix: `lead` bytes before and
// `pad` bytes after the pixels of each row belong to the storage, not the
// picture. Everything, those bytes included, is random.
struct Geometry {
    int rows, cols, channels;
    int lead, pad;
};

std::ostream &operator<<(std::ostream &out, const Geometry &g) {
    return out << g.rows << "x" << g.cols << "x" << g.channels << " lead " << g.lead << " pad "
               << g.pad;
}

struct PaddedPicture {
    cv::Mat storage; // CV_8UC1, rows x (lead + cols * channels + pad)
    cv::Mat pic;     // the view the conversion gets
};

PaddedPicture makePaddedPicture(const Geometry &g, unsigned seed) {
    const int rowBytes = g.cols * g.channels;
    PaddedPicture p;
    p.storage = cv::Mat(g.rows, g.lead + rowBytes + g.pad, CV_8UC1);
    cv::theRNG().state = seed;
    cv::randu(p.storage, 0, 256);
    p.pic = p.storage(cv::Rect(g.lead, 0, rowBytes, g.rows)).reshape(g.channels);
    return p;
}

// Converts a padded picture of geometry `g` with `convert`: it must match
// OpenCV, stay in place, keep the bytes around the pixels and undo itself.
template <class Convert> void checkConversion(const Geometry &g, Convert convert) {
    PaddedPicture p = makePaddedPicture(g, 1234);
    ASSERT_EQ(p.pic.rows, g.rows);
    ASSERT_EQ(p.pic.cols, g.cols);
    ASSERT_EQ(p.pic.channels(), g.channels);
    const cv::Mat storageBefore = p.storage.clone();
    const cv::Mat expected = referenceToggle(p.pic);

    convert(&p.pic);
    EXPECT_TRUE(sameBytes(p.pic, expected));
    EXPECT_EQ(p.pic.data, p.storage.data + g.lead) << "converted in place";

    // Bytes outside the pixels of each row keep their values.
    const size_t first = static_cast<size_t>(g.lead);
    const size_t end = first + static_cast<size_t>(g.cols) * static_cast<size_t>(g.channels);
    const size_t step = p.storage.step[0];
    for (int y = 0; y < g.rows; ++y) {
        const unsigned char *now = p.storage.ptr(y);
        const unsigned char *before = storageBefore.ptr(y);
        EXPECT_EQ(memcmp(now, before, first), 0) << "bytes before row " << y;
        EXPECT_EQ(memcmp(now + end, before + end, step - end), 0) << "bytes after row " << y;
    }

    convert(&p.pic);
    EXPECT_TRUE(sameBytes(p.storage, storageBefore)) << "twice gives the bytes back";
}

const Geometry geometries[] = {{1, 1, 3, 0, 0},     // one pixel
                               {1, 37, 3, 0, 0},    // one row: only the middle row
                               {2, 17, 3, 0, 1},    // one row pair
                               {7, 21, 3, 0, 1},    // odd height, 63-byte rows, aligned step
                               {8, 21, 3, 0, 1},    // even height
                               {9, 35, 3, 0, 7},    // 105-byte rows, wide padding
                               {5, 67, 3, 5, 3},    // view with bytes before the pixels too
                               {6, 101, 1, 0, 3},   // one channel
                               {5, 33, 4, 0, 0},    // four channels, packed
                               {7, 29, 4, 2, 6},    // four channels, padded
                               {5, 19, 2, 0, 2},    // two channels: the plain kernel
                               {4, 23, 5, 1, 1},    // five channels
                               {33, 401, 3, 0, 1},  // several vector blocks per row
                               {11, 203, 4, 0, 4},  // the same for four channels
                               {6, 1001, 3, 3, 1},  // odd offset from the allocation
                               {9, 320, 3, 7, 57}}; // step of 1024, rows off the cache lines

class ToggleGeometry : public testing::TestWithParam<Geometry> {};

TEST_P(ToggleGeometry, MatchesOpenCvKeepsRowEndsAndUndoesItself) {
    checkConversion(GetParam(), [](cv::Mat *pic) { toggleBgrRgb(pic); });
}

INSTANTIATE_TEST_SUITE_P(Geometries, ToggleGeometry, testing::ValuesIn(geometries));

// The conversion with every kernel of the list, its functions and the
// simpler kernels' for what it has none of: what toggleBgrRgb does on a CPU
// whose fastest kernel it is.
class KernelConversion : public testing::TestWithParam<std::tuple<RowKernel, Geometry>> {};

TEST_P(KernelConversion, MatchesOpenCvKeepsRowEndsAndUndoesItself) {
    const RowKernel kernel = std::get<0>(GetParam());
    if (!cpuHas(kernel.needs)) {
        GTEST_SKIP() << doesNotRunHere(kernel);
    }
    checkConversion(std::get<1>(GetParam()),
                    [&kernel](cv::Mat *pic) { toggleBgrRgb(pic, kernel); });
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelConversion,
                         testing::Combine(testing::ValuesIn(rowKernels()),
                                          testing::ValuesIn(geometries)),
                         [](const testing::TestParamInfo<KernelConversion::ParamType> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(info.index % std::size(geometries));
                         });

TEST(ToggleBgrRgb, ViewerLayoutMatchesOpenCv) {
    cv::Mat src(13, 333, CV_8UC3);
    cv::randu(src, 0, 256);
    cv::Mat pic = copyWithAlignedRows(src);
    ASSERT_GT(pic.step[0], static_cast<size_t>(pic.cols) * 3);
    const cv::Mat expected = referenceToggle(pic);
    toggleBgrRgb(&pic);
    EXPECT_TRUE(sameBytes(pic, expected));
}

TEST(ToggleBgrRgb, EmptyPictureIsLeftAlone) {
    cv::Mat empty;
    toggleBgrRgb(&empty);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.data, nullptr);

    // Rows without pixels: nothing in the storage may change.
    cv::Mat storage(4, 8, CV_8UC1);
    cv::randu(storage, 0, 256);
    const cv::Mat before = storage.clone();
    cv::Mat noColumns = storage(cv::Rect(2, 0, 0, 4));
    toggleBgrRgb(&noColumns);
    EXPECT_TRUE(sameBytes(storage, before));
}

// The functions of the kernel the conversion selects on this CPU, for every
// channel count.
TEST(SelectedKernel, AgreesWithPlain) {
    const RowKernel &kernel = selectedRowKernel();
    SCOPED_TRACE(kernel.name);
    for (int channels = 1; channels <= 5; ++channels) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        if (kernel.reverse != nullptr) {
            checkRowKernel(kernel.reverse, channels);
        }
        if (kernel.swapReverse != nullptr) {
            checkPairKernel(kernel.swapReverse, channels);
        }
    }
}

// Out of memory. The child of the death test makes the picture, then leaves
// itself little more address space than it uses, so the scratch row (as wide
// as a picture row, hundreds of megabytes) cannot be had.
#if !defined(UNDER_ASAN) && !defined(_WIN32)
uint64_t checksum(const unsigned char *data, size_t bytes) {
    uint64_t h = 1469598103934665603ull;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t word;
        memcpy(&word, data + i, 8);
        h = (h ^ word) * 1099511628211ull;
        h ^= h >> 29;
    }
    for (; i < bytes; ++i) {
        h = (h ^ data[i]) * 1099511628211ull;
    }
    return h;
}

// What the exit handler of the child checks.
const cv::Mat *oomPicture = nullptr;
uint64_t oomChecksum = 0;

void reportPictureAtExit() {
    const size_t bytes = oomPicture->step[0] * static_cast<size_t>(oomPicture->rows);
    fputs(checksum(oomPicture->data, bytes) == oomChecksum ? "picture untouched\n"
                                                           : "picture changed\n",
          stderr);
}

void toggleWithoutMemory() {
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0) {
        fprintf(stderr, "cannot redirect stdin\n");
        exit(2);
    }
    // 2 rows of 200 MB, every byte set.
    static cv::Mat pic(2, 200 * 1000 * 1000 / 3, CV_8UC3);
    for (int y = 0; y < pic.rows; ++y) {
        unsigned char *row = pic.ptr(y);
        for (size_t x = 0; x < pic.step[0]; ++x) {
            row[x] = static_cast<unsigned char>(x * 7 + static_cast<size_t>(y) * 13 + x / 251);
        }
    }
    oomPicture = &pic;
    oomChecksum = checksum(pic.data, pic.step[0] * 2);
    atexit(reportPictureAtExit);

    leaveAddressSpace(size_t{32} << 20);
    toggleBgrRgb(&pic);
    fprintf(stderr, "the conversion returned\n");
    exit(3);
}
#endif

TEST(ToggleBgrRgbDeathTest, OutOfMemoryReportsWaitsAndExitsWithPictureUntouched) {
#if defined(_WIN32)
    GTEST_SKIP() << "setrlimit(RLIMIT_AS), /proc/self/statm and mmap, which make the scratch "
                    "row's malloc fail here, are POSIX-only; the Linux build runs this test";
#elif defined(UNDER_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow memory, so RLIMIT_AS "
                    "cannot make one malloc fail; the normal build runs this test";
#else
    const std::string unlimited = whyAddressSpaceCannotBeLimited();
    if (!unlimited.empty()) {
        GTEST_SKIP() << unlimited;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(toggleWithoutMemory(), testing::ExitedWithCode(1),
                "^Out of memory!\npicture untouched\n$");
#endif
}

// Asks for the `bytes` bytes at `data`, not yet written, to be backed by large
// pages where the system offers them (Linux's transparent huge pages): a
// buffer of gigabytes then costs a few thousand page faults instead of
// hundreds of thousands. Only the whole pages inside the buffer are
// concerned. Advice only: where it is refused or not offered, the buffer is
// backed as usual. Windows gives large pages only to programs holding the
// lock-pages privilege, which the tests do not ask for. The viewer's pictures
// do not take them (see alignedRowsLike).
void adviseLargePages(void *data, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) {
        return;
    }
    const auto page = static_cast<size_t>(pageSize);
    // The whole pages inside the buffer: from the first page boundary on, as
    // many pages as fit.
    const size_t skip = (page - reinterpret_cast<uintptr_t>(data) % page) % page;
    if (bytes > skip && (bytes - skip) / page > 0) {
        madvise(static_cast<unsigned char *>(data) + skip, (bytes - skip) / page * page,
                MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

// A picture whose buffer is over 2 GiB: offsets past 2^31 must be right.
// Rows are sampled at the start, around the middle, around the 2 GiB offset
// and at the end, each together with its mirror row. A 32-bit process holds
// no buffer of 2 GiB (malloc refuses sizes beyond PTRDIFF_MAX): there such a
// picture must be refused with an exception, not given a wrapped size, and
// the picture converted is the largest that fits under 2 GiB, its rows
// sampled around 1 GiB and up to the end.
TEST(HugePicture, ConvertsRowsBeyondTwoGigabytes) {
#ifdef UNDER_ASAN
    GTEST_SKIP() << "2.25 GB under AddressSanitizer is too slow; the normal build runs this test";
#else
    const int cols = 30000;
    const size_t rowBytes = static_cast<size_t>(cols) * 3;
    const bool wideAddresses = sizeof(void *) > 4;
    if (!wideAddresses) {
        EXPECT_THROW(cv::Mat(25001, cols, CV_8UC3), cv::Exception);
    }
    const int rows = wideAddresses ? 25001 : static_cast<int>(PTRDIFF_MAX / rowBytes);
    const size_t crossed = wideAddresses ? size_t{1} << 31 : size_t{1} << 30;
    const size_t bytes = static_cast<size_t>(rows) * rowBytes;
    ASSERT_GT(bytes, crossed);
    cv::Mat pic;
    try {
        pic.create(rows, cols, CV_8UC3);
    } catch (const cv::Exception &) {
        ASSERT_FALSE(wideAddresses) << "no memory for " << bytes << " bytes";
        GTEST_SKIP() << "no " << bytes << " bytes of contiguous address space free here";
    }
    // Large pages where the system grants them: a million page faults for
    // 4 KB pages would take longer than the conversion itself.
    adviseLargePages(pic.data, bytes);

    const int across = static_cast<int>(crossed / pic.step[0]);
    std::vector<int> sampled;
    for (int y : {0, 1, rows / 2 - 1, rows / 2, across - 1, across, across + 1, rows - 1}) {
        sampled.push_back(y);
        sampled.push_back(rows - 1 - y);
    }
    // Every sampled row gets random bytes; its converted form is what its
    // mirror row must hold afterwards.
    std::vector<cv::Mat> convertedRow(sampled.size());
    for (size_t i = 0; i < sampled.size(); ++i) {
        cv::Mat row = pic.row(sampled[i]);
        cv::randu(row, 0, 256);
    }
    for (size_t i = 0; i < sampled.size(); ++i) {
        cv::cvtColor(pic.row(sampled[i]), convertedRow[i], cv::COLOR_BGR2RGB);
    }

    toggleBgrRgb(&pic);

    for (size_t i = 0; i < sampled.size(); ++i) {
        const int target = rows - 1 - sampled[i];
        EXPECT_TRUE(sameBytes(pic.row(target), convertedRow[i])) << "row " << target;
    }
#endif
}

} // namespace
