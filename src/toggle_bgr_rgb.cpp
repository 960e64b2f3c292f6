// The conversion: the walk over row pairs with the kernels this CPU runs.
#include "toggle_bgr_rgb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

// The functions a conversion with `last` uses: walking the list from the
// portable kernel up to `last`, the last of each kind among the kernels this
// CPU runs. Kernels are compared by name: the tests hold copies of them.
struct KernelFunctions {
    ReverseChannelsFn reverse;
    SwapReverseChannelsFn swapReverse;
};

KernelFunctions functionsUpTo(const RowKernel &last) {
    KernelFunctions functions{reverseChannelsPortable, nullptr};
    for (const RowKernel &kernel : rowKernels()) {
        if (cpuHas(kernel.needs)) {
            if (kernel.reverse != nullptr) {
                functions.reverse = kernel.reverse;
            }
            if (kernel.swapReverse != nullptr) {
                functions.swapReverse = kernel.swapReverse;
            }
        }
        if (strcmp(kernel.name, last.name) == 0) {
            break;
        }
    }
    return functions;
}

} // namespace

void toggleBgrRgb(cv::Mat *pic) {
    toggleBgrRgb(pic, selectedRowKernel());
}

// Swaps rows i and h-1-i pairwise, reversing the channels on the way. Where a
// row-pair function exists it does the bulk of every pair in registers in one
// call; the pixels it leaves, all pixels of other channel counts and the
// middle row of an odd height go through one row of scratch. The scratch row
// is taken before anything is changed, so running out of memory leaves the
// picture as it was.
void toggleBgrRgb(cv::Mat *pic, const RowKernel &kernel) {
    const size_t height = static_cast<size_t>(pic->rows);
    const size_t width = static_cast<size_t>(pic->cols);
    const int channels = pic->channels();
    const size_t pixelBytes = static_cast<size_t>(channels);
    const size_t rowBytes = width * pixelBytes;
    const size_t step = pic->step[0];
    if (height == 0 || rowBytes == 0) {
        return;
    }

    unsigned char *scratch = static_cast<unsigned char *>(malloc(rowBytes));
    if (scratch == nullptr) {
        fprintf(stderr, "Out of memory!\n");
        waitForConsoleKey();
        exit(1);
    }

    const KernelFunctions functions = functionsUpTo(kernel);
    unsigned char *data = pic->data;
    const size_t pairs = height / 2;
    size_t done = 0;
    if (functions.swapReverse != nullptr && pairs > 0) {
        done =
            functions.swapReverse(data, data + (height - 1) * step, width, channels, step, pairs);
    }

    // What the row-pair function left of each pair.
    const size_t offset = done * pixelBytes;
    for (size_t top = 0; done < width && top < pairs; ++top) {
        unsigned char *topRow = data + top * step + offset;
        unsigned char *bottomRow = data + (height - 1 - top) * step + offset;
        memcpy(scratch, topRow, rowBytes - offset);
        functions.reverse(topRow, bottomRow, width - done, channels);
        functions.reverse(bottomRow, scratch, width - done, channels);
    }
    // The middle row of an odd height keeps its place.
    if (height % 2 == 1) {
        unsigned char *middle = data + pairs * step;
        memcpy(scratch, middle, rowBytes);
        functions.reverse(middle, scratch, width, channels);
    }
    free(scratch);
}
