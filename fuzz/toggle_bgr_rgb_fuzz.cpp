// Fuzzes toggleBgrRgb over picture shapes and contents taken from the input:
// width, height, channel count (1 to 5), bytes before and after the pixels of
// each row, and the bytes themselves. The result must equal the plain kernel
// applied row by row from the mirror row, with every byte outside the pixels
// unchanged, and converting twice must give back the input exactly. So it must
// with every kernel this CPU runs, whose row and row-pair functions are also
// checked on their own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "toggle_bgr_rgb.h"

namespace {

void fail(const char *what, int width, int height, int channels, size_t step) {
    fprintf(stderr, "%s: width %d, height %d, channels %d, step %zu\n", what, width, height,
            channels, step);
    abort();
}

// Every row-pair function of the kernels this CPU runs, on every pair of rows
// at once: the prefix it reports must be swapped and reversed in each pair as
// the plain kernel does it, and every other byte of the buffer left alone.
void checkPairFunction(SwapReverseChannelsFn swapReverse,
                       const std::vector<unsigned char> &original, size_t lead, size_t step,
                       int width, int height, int channels) {
    const size_t rows = static_cast<size_t>(height);
    std::vector<unsigned char> buffer = original;
    const size_t done = swapReverse(buffer.data() + lead, buffer.data() + (rows - 1) * step + lead,
                                    static_cast<size_t>(width), channels, step, rows / 2);
    if (done > static_cast<size_t>(width)) {
        fail("a row-pair kernel reports more pixels than the row has", width, height, channels,
             step);
    }
    std::vector<unsigned char> expected = original;
    for (size_t y = 0; y < rows; ++y) {
        if (2 * y + 1 != rows) {
            reverseChannelsPlain(expected.data() + y * step + lead,
                                 original.data() + (rows - 1 - y) * step + lead, done, channels);
        }
    }
    if (buffer != expected) {
        fail("a row-pair kernel differs from the plain one", width, height, channels, step);
    }
}

// Every row function of the kernels this CPU runs, on the first row: into a
// buffer of exactly one row, equal to the plain kernel's.
void checkRowFunction(ReverseChannelsFn reverse, const std::vector<unsigned char> &original,
                      size_t lead, size_t step, int width, int height, int channels) {
    const size_t pixels = static_cast<size_t>(width);
    std::vector<unsigned char> expected(pixels * static_cast<size_t>(channels));
    reverseChannelsPlain(expected.data(), original.data() + lead, pixels, channels);
    std::vector<unsigned char> row(expected.size());
    reverse(row.data(), original.data() + lead, pixels, channels);
    if (row != expected) {
        fail("a row kernel differs from the plain one", width, height, channels, step);
    }
}

// The whole conversion with `kernel`: equal to the plain conversion, and
// twice gives the input back.
void checkConversion(const RowKernel &kernel, const std::vector<unsigned char> &original,
                     const std::vector<unsigned char> &expected, size_t lead, size_t step,
                     int width, int height, int channels) {
    std::vector<unsigned char> buffer = original;
    cv::Mat pic(height, width, CV_8UC(channels), buffer.data() + lead, step);
    toggleBgrRgb(&pic, kernel);
    if (buffer != expected) {
        fail("differs from the plain conversion", width, height, channels, step);
    }
    toggleBgrRgb(&pic, kernel);
    if (buffer != original) {
        fail("twice does not give the input back", width, height, channels, step);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t header = 6;
    if (size < header) {
        return 0;
    }
    // Up to 600 pixels: several wide vector blocks, their leftovers and the
    // short-row paths; up to 12 rows: odd and even heights, with and without
    // the prefetch of a later pair.
    const int width = 1 + (data[0] | data[1] << 8) % 600;
    const int height = 1 + data[2] % 12;
    const int channels = 1 + data[3] % 5;
    const size_t lead = data[4] % 5;
    const size_t pad = data[5] % 9;
    const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
    const size_t step = lead + rowBytes + pad;
    const size_t rows = static_cast<size_t>(height);

    // Exactly as large as the picture reaches, so the sanitizer sees any
    // access past the last row's padding. The bytes repeat the input's tail.
    std::vector<unsigned char> original(rows * step);
    const uint8_t *bytes = data + header;
    const size_t count = size - header;
    for (size_t i = 0; i < original.size(); ++i) {
        original[i] = count == 0 ? static_cast<unsigned char>(i * 131) : bytes[i % count];
    }

    std::vector<unsigned char> expected = original;
    for (size_t y = 0; y < rows; ++y) {
        reverseChannelsPlain(expected.data() + y * step + lead,
                             original.data() + (rows - 1 - y) * step + lead,
                             static_cast<size_t>(width), channels);
    }

    for (const RowKernel &kernel : rowKernels()) {
        if (!cpuHas(kernel.needs)) {
            continue;
        }
        if (kernel.reverse != nullptr) {
            checkRowFunction(kernel.reverse, original, lead, step, width, height, channels);
        }
        if (kernel.swapReverse != nullptr && height >= 2) {
            checkPairFunction(kernel.swapReverse, original, lead, step, width, height, channels);
        }
        checkConversion(kernel, original, expected, lead, step, width, height, channels);
    }

    // What the viewer runs: the selected kernel.
    std::vector<unsigned char> buffer = original;
    cv::Mat pic(height, width, CV_8UC(channels), buffer.data() + lead, step);
    toggleBgrRgb(&pic);
    if (buffer != expected) {
        fail("differs from the plain conversion", width, height, channels, step);
    }
    return 0;
}
