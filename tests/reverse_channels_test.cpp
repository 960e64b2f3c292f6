// The row kernels against the plain one, every kernel of the list, and the
// choice among them. No image library is needed, so the same tests also run
// cross-compiled for aarch64 under emulation.
#include "reverse_channels.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reverse_channels_checks.h"

namespace {

std::vector<unsigned char> randomBytes(size_t n, std::mt19937 &rng) {
    std::vector<unsigned char> bytes(n);
    for (unsigned char &b : bytes) {
        b = static_cast<unsigned char>(rng());
    }
    return bytes;
}

} // namespace

void checkRowKernel(ReverseChannelsFn kernel, int channels) {
    std::vector<size_t> widths;
    for (size_t w = 1; w <= 64; ++w) {
        widths.push_back(w);
    }
    for (size_t w : {95, 96, 97, 1000, 1920, 4001}) {
        widths.push_back(w);
    }
    constexpr size_t guard = 64;
    std::mt19937 rng(99);
    for (size_t width : widths) {
        // The destination sits at an odd offset between guard bytes.
        const size_t bytes = width * static_cast<size_t>(channels);
        const std::vector<unsigned char> src = randomBytes(bytes, rng);
        std::vector<unsigned char> expected(bytes);
        reverseChannelsPlain(expected.data(), src.data(), width, channels);

        std::vector<unsigned char> dst(guard + 1 + bytes + guard, 0xA5);
        kernel(dst.data() + guard + 1, src.data(), width, channels);

        SCOPED_TRACE(testing::Message() << channels << " channels, " << width << " pixels");
        EXPECT_EQ(memcmp(dst.data() + guard + 1, expected.data(), bytes), 0);
        for (size_t i = 0; i < guard + 1; ++i) {
            ASSERT_EQ(dst[i], 0xA5) << "written before the row at " << i;
        }
        for (size_t i = guard + 1 + bytes; i < dst.size(); ++i) {
            ASSERT_EQ(dst[i], 0xA5) << "written past the row at " << i;
        }
    }
}

namespace {

// A row of `bytes` bytes starting `misalignment` bytes past a 64-byte
// boundary, between guard bytes.
struct PlacedRow {
    std::vector<unsigned char> storage;
    size_t start;

    PlacedRow(const std::vector<unsigned char> &row, size_t misalignment)
        : storage(64 + misalignment + row.size() + 64, 0xA5) {
        const size_t base = reinterpret_cast<uintptr_t>(storage.data()) % 64;
        start = (64 - base) % 64 + misalignment;
        memcpy(storage.data() + start, row.data(), row.size());
    }
    unsigned char *data() { return storage.data() + start; }
    std::vector<unsigned char> row(size_t bytes) const {
        return {storage.begin() + static_cast<ptrdiff_t>(start),
                storage.begin() + static_cast<ptrdiff_t>(start + bytes)};
    }
    bool guardsIntact(size_t bytes) const {
        for (size_t i = 0; i < storage.size(); ++i) {
            if ((i < start || i >= start + bytes) && storage[i] != 0xA5) {
                return false;
            }
        }
        return true;
    }
};

} // namespace

void checkPairKernel(SwapReverseChannelsFn kernel, int channels) {
    std::vector<size_t> widths;
    for (size_t w = 1; w <= 100; ++w) {
        widths.push_back(w);
    }
    for (size_t w : {127, 128, 129, 1000, 1920, 4001}) {
        widths.push_back(w);
    }
    // Where the two rows start relative to a cache line: kernels align their
    // work to one of them, and the other may then start a line too or not.
    const struct {
        size_t top, bottom;
    } placements[] = {{0, 0}, {1, 7}, {16, 48}, {60, 4}, {33, 0}, {20, 20}, {63, 1}};
    std::mt19937 rng(7);
    const size_t pixelBytes = static_cast<size_t>(channels);
    for (size_t width : widths) {
        SCOPED_TRACE(testing::Message() << channels << " channels, " << width << " pixels");
        const size_t bytes = width * pixelBytes;
        const std::vector<unsigned char> topBefore = randomBytes(bytes, rng);
        const std::vector<unsigned char> bottomBefore = randomBytes(bytes, rng);

        // Each row a buffer of its own and exactly one row long, so a
        // sanitizer build catches any access past it.
        std::vector<unsigned char> top = topBefore;
        std::vector<unsigned char> bottom = bottomBefore;
        const size_t done = kernel(top.data(), bottom.data(), width, channels, 0, 1);
        ASSERT_LE(done, width);
        if ((channels == 3 || channels == 4) && width >= 64) {
            EXPECT_GT(done, 0u) << "a vectorised channel count is left to the caller";
        }
        const size_t split = done * pixelBytes;
        std::vector<unsigned char> expectedTop = topBefore;
        std::vector<unsigned char> expectedBottom = bottomBefore;
        reverseChannelsPlain(expectedTop.data(), bottomBefore.data(), done, channels);
        reverseChannelsPlain(expectedBottom.data(), topBefore.data(), done, channels);
        ASSERT_EQ(top, expectedTop) << "swapped prefix of " << split << " bytes";
        ASSERT_EQ(bottom, expectedBottom) << "swapped prefix of " << split << " bytes";

        // The same rows at other places: the same prefix is swapped the same
        // way and nothing around either row is written.
        for (const auto &place : placements) {
            SCOPED_TRACE(testing::Message() << "rows " << place.top << " and " << place.bottom
                                            << " bytes past a cache line");
            PlacedRow placedTop(topBefore, place.top);
            PlacedRow placedBottom(bottomBefore, place.bottom);
            const size_t placedDone =
                kernel(placedTop.data(), placedBottom.data(), width, channels, 0, 1);
            std::vector<unsigned char> placedExpectedTop = topBefore;
            std::vector<unsigned char> placedExpectedBottom = bottomBefore;
            reverseChannelsPlain(placedExpectedTop.data(), bottomBefore.data(), placedDone,
                                 channels);
            reverseChannelsPlain(placedExpectedBottom.data(), topBefore.data(), placedDone,
                                 channels);
            ASSERT_EQ(placedTop.row(bytes), placedExpectedTop);
            ASSERT_EQ(placedBottom.row(bytes), placedExpectedBottom);
            ASSERT_TRUE(placedTop.guardsIntact(bytes)) << "written outside the top row";
            ASSERT_TRUE(placedBottom.guardsIntact(bytes)) << "written outside the bottom row";
        }

        // A picture of five rows with three padding bytes each, in a buffer
        // exactly that large: one call swaps the same prefix of rows 0 and 4
        // and of rows 1 and 3, and leaves the middle row and the padding.
        const size_t step = bytes + 3;
        const size_t rows = 5;
        const std::vector<unsigned char> pictureBefore = randomBytes(rows * step, rng);
        std::vector<unsigned char> picture = pictureBefore;
        const size_t pictureDone = kernel(picture.data(), picture.data() + (rows - 1) * step, width,
                                          channels, step, rows / 2);
        ASSERT_EQ(pictureDone, done) << "the prefix depends on the width alone";
        std::vector<unsigned char> expectedPicture = pictureBefore;
        for (size_t y = 0; y < rows; ++y) {
            if (2 * y + 1 != rows) {
                reverseChannelsPlain(expectedPicture.data() + y * step,
                                     pictureBefore.data() + (rows - 1 - y) * step, done, channels);
            }
        }
        ASSERT_EQ(picture, expectedPicture) << "two pairs, prefix of " << split << " bytes";
    }
}

namespace {

// The kernels of the list that have a function of the kind `member` points
// to; each kernel's test is named after it, and one this CPU does not run is
// reported as skipped.
template <class Fn> std::vector<RowKernel> kernelsWith(Fn RowKernel::*member) {
    std::vector<RowKernel> kernels;
    for (const RowKernel &kernel : rowKernels()) {
        if (kernel.*member != nullptr) {
            kernels.push_back(kernel);
        }
    }
    return kernels;
}

std::string kernelName(const testing::TestParamInfo<RowKernel> &info) {
    return info.param.name;
}

class RowFunction : public testing::TestWithParam<RowKernel> {};

TEST_P(RowFunction, AgreesWithPlainAndStaysInsideTheRow) {
    if (!cpuHas(GetParam().needs)) {
        GTEST_SKIP() << doesNotRunHere(GetParam());
    }
    for (int channels = 1; channels <= 5; ++channels) {
        checkRowKernel(GetParam().reverse, channels);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, RowFunction, testing::ValuesIn(kernelsWith(&RowKernel::reverse)),
                         kernelName);

class RowPairFunction : public testing::TestWithParam<RowKernel> {};

TEST_P(RowPairFunction, SwapsAReportedPrefixLikePlainAndLeavesTheRest) {
    if (!cpuHas(GetParam().needs)) {
        GTEST_SKIP() << doesNotRunHere(GetParam());
    }
    for (int channels = 1; channels <= 5; ++channels) {
        checkPairKernel(GetParam().swapReverse, channels);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, RowPairFunction,
                         testing::ValuesIn(kernelsWith(&RowKernel::swapReverse)), kernelName);

// The kernels this CPU runs, by name, simplest first.
std::string kernelsThisCpuRuns() {
    std::string names;
    for (const RowKernel &kernel : rowKernels()) {
        if (cpuHas(kernel.needs)) {
            names += names.empty() ? "" : " ";
            names += kernel.name;
        }
    }
    return names;
}

// Prints the kernel the conversion selects here, so a test log shows which one
// ran. Where KELPO_EXPECTED_KERNELS names the kernels this CPU must run, they
// are exactly those: CTest sets it with every switch set ("portable"), for
// aarch64 ("portable neon") and for the Windows build under Wine (what the
// Linux build's own CPU query says of this CPU).
TEST(SelectedKernel, IsTheFastestThisCpuRuns) {
    const std::string runs = kernelsThisCpuRuns();
    const char *const selected = selectedRowKernel().name;
    printf("Selected kernel: %s (this CPU runs: %s)\n", selected, runs.c_str());
    ASSERT_TRUE(cpuHas(selectedRowKernel().needs));
    EXPECT_EQ(runs.substr(runs.rfind(' ') + 1), selected);
    const char *const expected = getenv("KELPO_EXPECTED_KERNELS");
    if (expected != nullptr) {
        EXPECT_EQ(runs, expected) << "the kernels this CPU runs";
    }
}

TEST(SelectedKernel, PortableIsFirstAndRunsEverywhere) {
    ASSERT_FALSE(rowKernels().empty());
    EXPECT_STREQ(rowKernels().front().name, "portable");
    EXPECT_NE(rowKernels().front().reverse, nullptr)
        << "the row function every kernel falls back on";
    EXPECT_TRUE(cpuHas(rowKernels().front().needs));
}

TEST(RowFunction, PlainReversesEveryPixel) {
    const unsigned char src[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    unsigned char dst[12] = {};
    reverseChannelsPlain(dst, src, 4, 3);
    const unsigned char three[] = {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10};
    EXPECT_EQ(memcmp(dst, three, sizeof dst), 0);
    reverseChannelsPlain(dst, src, 3, 4);
    const unsigned char four[] = {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9};
    EXPECT_EQ(memcmp(dst, four, sizeof dst), 0);
}

} // namespace
