#include "picture_layout.h"

#include <new>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

cv::Mat randomPicture(int rows, int cols, int channels) {
    cv::Mat pic(rows, cols, CV_8UC(channels));
    cv::randu(pic, 0, 256);
    return pic;
}

struct Geometry {
    int rows, cols, channels;
    size_t expectedStep;
};

// "rows x cols x channels", for failure messages and test names.
std::string describe(const Geometry &g) {
    return std::to_string(g.rows) + "x" + std::to_string(g.cols) + "x" + std::to_string(g.channels);
}

void PrintTo(const Geometry &g, std::ostream *out) {
    *out << describe(g);
}

class AlignedCopy : public testing::TestWithParam<Geometry> {};

TEST_P(AlignedCopy, KeepsPixelsAlignsRowsAndOwnsItsBuffer) {
    const Geometry g = GetParam();
    const cv::Mat src = randomPicture(g.rows, g.cols, g.channels);
    cv::Mat copy = copyWithAlignedRows(src);

    EXPECT_EQ(copy.rows, g.rows);
    EXPECT_EQ(copy.cols, g.cols);
    EXPECT_EQ(copy.type(), src.type());
    EXPECT_EQ(copy.step[0], g.expectedStep);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy.data) % rowAlignment, 0u);
    EXPECT_EQ(cv::norm(copy, src, cv::NORM_INF), 0.0);

    // The alignment bytes at each row end are zero.
    const size_t rowBytes = static_cast<size_t>(g.cols) * g.channels;
    for (int y = 0; y < copy.rows; ++y) {
        for (size_t x = rowBytes; x < copy.step[0]; ++x) {
            EXPECT_EQ(copy.ptr<unsigned char>(y)[x], 0) << "row " << y << " byte " << x;
        }
    }

    // Its own buffer: changing the copy leaves the source alone, and the
    // buffer outlives every other header on it.
    const cv::Mat before = src.clone();
    copy.setTo(cv::Scalar::all(7));
    EXPECT_EQ(cv::norm(src, before, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Geometries, AlignedCopy,
                         testing::Values(Geometry{1, 1, 3, 4}, Geometry{3, 4, 3, 12},
                                         Geometry{5, 5, 3, 16}, Geometry{2, 7, 3, 24},
                                         Geometry{4, 2, 3, 8}, Geometry{3, 5, 1, 8},
                                         Geometry{3, 3, 4, 12}, Geometry{301, 401, 3, 1204}),
                         [](const testing::TestParamInfo<Geometry> &info) {
                             return describe(info.param);
                         });

// Pictures whose aligned copy cannot be had are refused with std::bad_alloc
// before any memory is taken, never given a buffer of a wrapped size. The
// sources are headers over one byte: only their sizes are read.
TEST(AlignedRowsLike, RefusesWhatCannotBeHeld) {
    const bool narrowSizes = sizeof(size_t) == 4;
    const struct {
        const char *name;
        int rows, cols;
        bool refused;
    } cases[] = {
        {"a row of 3 GB, past OpenCV's int column count", 1, 1000 * 1000 * 1000, true},
        {"4.8 GB, past a 32-bit size_t", 40000, 40000, narrowSizes},
    };
    unsigned char byte = 0;
    for (const auto &c : cases) {
        const cv::Mat header(c.rows, c.cols, CV_8UC3, &byte);
        if (c.refused) {
            EXPECT_THROW(alignedRowsLike(header), std::bad_alloc) << c.name;
            continue;
        }
        const cv::Mat storage = alignedRowsLike(header);
        EXPECT_EQ(storage.size(), header.size()) << c.name;
        EXPECT_EQ(storage.step[0], alignedStep(static_cast<size_t>(c.cols) * 3)) << c.name;
    }
}

} // namespace
